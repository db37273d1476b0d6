/*
 * Checks that directory_content_size adds up the bytes of regular files under a folder at any
 * depth and skips symbolic links to files and folders. It also checks that an empty folder gives
 * zero and a missing one throws an Error of kind Io. Each test builds its tree inside a fresh
 * TempDir.
 */
#include "core/frameworks/base_inferencer/model_size.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/error.hpp"
#include "core/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::core::frameworks::directory_content_size;

using orvane::core::testing::TempDir;

// Writes exactly count bytes of 'x', so each file's size is known in advance; the stream closes
// when out leaves scope, before any size is measured.
void write_bytes(const fs::path& file, std::size_t count) {
  std::ofstream out(file, std::ios::binary);
  out << std::string(count, 'x');
}

TEST(DirectoryContentSize, SumsRegularFilesAtEveryDepth) {
  TempDir dir("model_size");
  write_bytes(dir.path() / "saved_model.pb", 1000);
  fs::create_directories(dir.path() / "variables" / "deeper");
  write_bytes(dir.path() / "variables" / "data", 2048);
  write_bytes(dir.path() / "variables" / "deeper" / "index", 3);
  fs::create_directory(dir.path() / "assets");  // empty folders count for nothing
  // 1000 + 2048 + 3 = 3051, and the folders themselves add nothing.
  EXPECT_EQ(directory_content_size(dir.path().string()), 3051u);
}

TEST(DirectoryContentSize, SymbolicLinksAreNotFollowed) {
  TempDir dir("model_size");
  write_bytes(dir.path() / "weights", 500);
  fs::create_symlink(dir.path() / "weights", dir.path() / "alias");
  fs::create_directory_symlink(dir.path(), dir.path() / "loop");
  EXPECT_EQ(directory_content_size(dir.path().string()), 500u);
}

TEST(DirectoryContentSize, EmptyDirectoryIsZeroAndMissingOneIsAnIoError) {
  TempDir dir("model_size");
  EXPECT_EQ(directory_content_size(dir.path().string()), 0u);
  try {
    directory_content_size((dir.path() / "missing").string());
    FAIL() << "expected an error";
  } catch (const orvane::core::Error& error) {
    EXPECT_EQ(error.kind(), orvane::core::ErrorKind::Io);
  }
}

}  // namespace
