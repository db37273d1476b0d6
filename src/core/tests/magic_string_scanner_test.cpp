#include "core/common/framework_detection/magic_string_scanner.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace orvane::core {
namespace {

const std::vector<std::string> kPatterns = {"ptrt+", "onnx.", "value*", "axis", "ZZZZZZZZZZZZZZ"};

std::vector<bool> scan(const std::string& text,
                       const std::vector<std::string>& patterns = kPatterns) {
  MagicStringScanner scanner(patterns);
  scanner.feed(text.data(), text.size());
  return scanner.found();
}

TEST(MagicStringScanner, FindsLiteralCaseSensitiveOccurrencesOnly) {
  EXPECT_EQ(scan("xxonnx.yy"), std::vector<bool>({false, true, false, false, false}));
  EXPECT_EQ(scan("ONNX. valueee value"), std::vector<bool>(5, false));
  EXPECT_EQ(scan(std::string("on\0nx.", 6)), std::vector<bool>(5, false));
  EXPECT_EQ(scan("value*axis" + std::string(15, 'Z')),
            std::vector<bool>({false, false, true, true, true}));
}

TEST(MagicStringScanner, HandlesPatternsInsideOrOverlappingOthers) {
  // "axis" sits inside "taxis", "ab" inside "cab", "aa" overlaps itself.
  EXPECT_EQ(scan("cabaxaa", {"ab", "cab", "aa", "bax", "xab"}),
            std::vector<bool>({true, true, true, true, false}));
}

TEST(MagicStringScanner, FindsMatchesStraddlingEveryChunkBoundary) {
  char path_template[] = "/tmp/orvane_scan_XXXXXX";
  const int fd = ::mkstemp(path_template);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::mt19937 random(7);
  std::string content(1000, '\0');
  for (char& byte : content) byte = static_cast<char>('a' + random() % 3);  // no pattern inside
  content.replace(509, 5, "onnx.");
  std::ofstream(path_template, std::ios::binary) << content;

  MagicStringScanner scanner(kPatterns);
  for (size_t chunk = 1; chunk <= 16; ++chunk) {
    EXPECT_EQ(scanner.scan_file(path_template, chunk),
              std::vector<bool>({false, true, false, false, false}))
        << chunk;
  }
  ::unlink(path_template);
}

TEST(MagicStringScanner, FoldersAndMissingFilesHoldNothing) {
  MagicStringScanner scanner(kPatterns);
  EXPECT_EQ(scanner.scan_file("/tmp"), std::vector<bool>(5, false));
  EXPECT_EQ(scanner.scan_file("/nonexistent/file"), std::vector<bool>(5, false));
}

}  // namespace
}  // namespace orvane::core
