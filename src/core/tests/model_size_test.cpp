#include "core/frameworks/base_inferencer/model_size.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/error.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::core::frameworks::directory_content_size;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "model_size_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_bytes(const fs::path& file, std::size_t count) {
  std::ofstream out(file, std::ios::binary);
  out << std::string(count, 'x');
}

TEST(DirectoryContentSize, SumsRegularFilesAtEveryDepth) {
  TempDir dir;
  write_bytes(dir.path() / "saved_model.pb", 1000);
  fs::create_directories(dir.path() / "variables" / "deeper");
  write_bytes(dir.path() / "variables" / "data", 2048);
  write_bytes(dir.path() / "variables" / "deeper" / "index", 3);
  fs::create_directory(dir.path() / "assets");  // empty folders count for nothing
  EXPECT_EQ(directory_content_size(dir.path().string()), 3051u);
}

TEST(DirectoryContentSize, SymbolicLinksAreNotFollowed) {
  TempDir dir;
  write_bytes(dir.path() / "weights", 500);
  fs::create_symlink(dir.path() / "weights", dir.path() / "alias");
  fs::create_directory_symlink(dir.path(), dir.path() / "loop");
  EXPECT_EQ(directory_content_size(dir.path().string()), 500u);
}

TEST(DirectoryContentSize, EmptyDirectoryIsZeroAndMissingOneIsAnIoError) {
  TempDir dir;
  EXPECT_EQ(directory_content_size(dir.path().string()), 0u);
  try {
    directory_content_size((dir.path() / "missing").string());
    FAIL() << "expected an error";
  } catch (const orvane::core::Error& error) {
    EXPECT_EQ(error.kind(), orvane::core::ErrorKind::Io);
  }
}

}  // namespace
