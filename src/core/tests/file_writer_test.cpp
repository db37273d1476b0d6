/*
 * Checks write_file_atomically and write_new_uuid_file in a private folder made fresh for each
 * test and removed afterwards. Contents are replaced whole and the mode bits are kept, and writing
 * through a symlink replaces its target. Errors arrive as SystemError carrying errno and the
 * target path. After a failed write the old contents remain, and no temporary file is left behind.
 * Generated file names are version-4 UUIDs.
 */
#include "core/common/data_interface/file_writer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/common/data_interface/directory_tree.hpp"
#include "core/common/system_error.hpp"

namespace orvane::core {
namespace {

class FileWriterTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, so the entries() checks see only that test's files.
  void SetUp() override { folder_ = make_private_directory("/tmp", "orvane_writer_"); }
  void TearDown() override { remove_tree_quietly(folder_); }

  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  std::vector<std::string> entries() { return list_directory(folder_); }

  std::string folder_;
};

TEST_F(FileWriterTest, ReplacesWholeFilesKeepingTheirPermissions) {
  const std::string path = folder_ + "/model.xml";
  // A longer first version shows that the shorter replacement leaves no tail behind.
  write_file_atomically(path, "a much longer first version");
  ::chmod(path.c_str(), 0640);
  write_file_atomically(path, "short");
  EXPECT_EQ(read(path), "short");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Empty content is a valid replacement.
  write_file_atomically(path, "");
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"model.xml"});  // no temporary left
}

TEST_F(FileWriterTest, WritesThroughALinkToTheFileItNames) {
  write_file_atomically(folder_ + "/real", "old");
  ASSERT_EQ(::symlink("real", (folder_ + "/link").c_str()), 0);
  write_file_atomically(folder_ + "/link", "new");
  EXPECT_EQ(read(folder_ + "/real"), "new");
  // The link itself survives as a link; only its target was replaced.
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ + "/link"));
}

TEST_F(FileWriterTest, FailuresLeaveTheTargetAndNoTemporaryBehind) {
  try {
    write_file_atomically(folder_ + "/missing/file", "x");
    FAIL();
  } catch (const SystemError& error) {
    EXPECT_EQ(error.code(), ENOENT);
    // The error reports the path the caller asked for.
    EXPECT_EQ(error.path(), folder_ + "/missing/file");
  }
  ASSERT_EQ(::mkdir((folder_ + "/sub").c_str(), 0700), 0);
  try {
    // Writing onto a directory fails with EISDIR.
    write_file_atomically(folder_ + "/sub", "x");
    FAIL();
  } catch (const SystemError& error) {
    EXPECT_EQ(error.code(), EISDIR);
  }
  if (::geteuid() != 0) {  // root writes into read-only folders regardless
    write_file_atomically(folder_ + "/sub/kept", "kept");
    ::chmod((folder_ + "/sub").c_str(), 0500);
    EXPECT_THROW(write_file_atomically(folder_ + "/sub/kept", "lost"), SystemError);
    ::chmod((folder_ + "/sub").c_str(), 0700);
    EXPECT_EQ(read(folder_ + "/sub/kept"), "kept");
  }
  // Only "sub" remains, so none of the failed writes left a temporary here.
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

TEST_F(FileWriterTest, GeneratedNamesAreFreshVersion4Uuids) {
  // Lowercase hex, version digit 4, and variant digit 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = write_new_uuid_file(folder_, "one");
  const std::string second = write_new_uuid_file(folder_, "two");
  EXPECT_NE(first, second);
  for (const auto& path : {first, second}) {
    const std::string name = std::filesystem::path(path).filename();
    EXPECT_TRUE(std::regex_match(name, uuid)) << name;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), folder_);
  }
  EXPECT_EQ(read(first), "one");
  EXPECT_EQ(read(second), "two");
  EXPECT_EQ(entries().size(), 2u);
}

}  // namespace
}  // namespace orvane::core
