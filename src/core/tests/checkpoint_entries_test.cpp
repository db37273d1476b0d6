/*
 * Checks require_readable_checkpoint, which throws an Error of class FailedToLoadCheckpointError
 * for paths that the given CheckpointShape does not allow. It also checks require_parts_inside,
 * which throws when a relative part path resolves outside a root. The tests build real trees of
 * files, folders, symlinks and FIFOs in a TempDir. refusal turns each outcome into a string so
 * expectations compare class names. The default shape accepts only a single file. {true} also
 * accepts a folder, and {true, true} also refuses links that lead out of that folder.
 */
#include "core/frameworks/base_inferencer/checkpoint_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/error.hpp"
#include "core/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::core::Error;
using orvane::core::frameworks::CheckpointShape;
using orvane::core::frameworks::require_parts_inside;
using orvane::core::frameworks::require_readable_checkpoint;

using orvane::core::testing::TempDir;

void touch(const fs::path& file) {
  // Writes one byte, making a non-empty regular file.
  std::ofstream(file) << "x";
}

// The load error's class, or "" when the path is taken.
std::string refusal(const fs::path& path, CheckpointShape shape) {
  try {
    require_readable_checkpoint(path.string(), shape);
    return "";
  } catch (const Error& error) {
    return error.package_class();
  }
}

TEST(RequireReadableCheckpoint, TakesFilesAndFoldersOfFilesAsTheShapeSays) {
  TempDir dir("checkpoint_entries");
  touch(dir.path() / "model");
  fs::create_directories(dir.path() / "saved" / "variables");
  touch(dir.path() / "saved" / "variables" / "data");
  // A symlink to a regular file is accepted like the file itself.
  fs::create_symlink(dir.path() / "model", dir.path() / "link");
  const CheckpointShape file{}, folder{true};
  EXPECT_EQ(refusal(dir.path() / "model", file), "");
  EXPECT_EQ(refusal(dir.path() / "link", file), "");
  EXPECT_EQ(refusal(dir.path() / "missing", file), "");  // the framework's to report
  EXPECT_EQ(refusal(dir.path() / "saved", folder), "");
  // The same folder is refused when the shape allows only a file.
  EXPECT_EQ(refusal(dir.path() / "saved", file), "FailedToLoadCheckpointError");
}

TEST(RequireReadableCheckpoint, RefusesFifosAndDevicesAtAnyDepth) {
  TempDir dir("checkpoint_entries");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "package" / "Data");
  ASSERT_EQ(mkfifo((dir.path() / "package" / "Data" / "model").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "linked");
  // A link inside a folder pointing at a device is followed and judged by its target.
  fs::create_symlink("/dev/zero", dir.path() / "linked" / "weights");
  // At the top level, FIFOs and devices are refused whichever shape is given.
  for (const CheckpointShape shape : {CheckpointShape{}, CheckpointShape{true}}) {
    EXPECT_EQ(refusal(dir.path() / "fifo", shape), "FailedToLoadCheckpointError");
    EXPECT_EQ(refusal("/dev/zero", shape), "FailedToLoadCheckpointError");
  }
  // The FIFO sits two levels down, so entries are checked recursively.
  EXPECT_EQ(refusal(dir.path() / "package", {true}), "FailedToLoadCheckpointError");
  EXPECT_EQ(refusal(dir.path() / "linked", {true}), "FailedToLoadCheckpointError");
}

TEST(RequireReadableCheckpoint, LinksLeavingASelfContainedFolderAreRefused) {
  TempDir dir("checkpoint_entries");
  touch(dir.path() / "outside");
  fs::create_directories(dir.path() / "package");
  touch(dir.path() / "package" / "inside");
  fs::create_symlink(dir.path() / "package" / "inside", dir.path() / "package" / "near");
  // A link whose target stays inside the package passes even the strict shape.
  EXPECT_EQ(refusal(dir.path() / "package", {true, true}), "");
  fs::create_symlink(dir.path() / "outside", dir.path() / "package" / "far");
  // Without the second flag, a link leaving the folder is accepted.
  EXPECT_EQ(refusal(dir.path() / "package", {true}), "");
  EXPECT_EQ(refusal(dir.path() / "package", {true, true}), "FailedToLoadCheckpointError");
}

TEST(RequirePartsInside, PartsMustResolveInsideTheRoot) {
  TempDir dir("checkpoint_entries");
  const fs::path package = dir.path() / "model.mlpackage";
  fs::create_directories(package / "Data" / "com.apple.CoreML");
  touch(package / "Data" / "com.apple.CoreML" / "model.mlmodel");
  touch(dir.path() / "elsewhere.mlmodel");
  fs::create_symlink(dir.path() / "elsewhere.mlmodel", package / "Data" / "link.mlmodel");
  const std::string root = package.string(), base = (package / "Data").string();
  EXPECT_NO_THROW(require_parts_inside(
      root, base, {"com.apple.CoreML/model.mlmodel", "com.apple.CoreML/../com.apple.CoreML"}));
  // Three ways out: a relative climb past the root, an absolute path, and a symlink under base
  // whose target lies outside.
  const std::string outside[] = {"../../elsewhere.mlmodel",
                                 (dir.path() / "elsewhere.mlmodel").string(), "link.mlmodel"};
  for (const std::string& part : outside) {
    EXPECT_THROW(require_parts_inside(root, base, {part}), Error) << part;
  }
}

}  // namespace
