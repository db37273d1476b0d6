/*
 * Checks MagicStringScanner, which reports, in pattern order, whether each pattern appears as an
 * exact byte sequence in the data given to it. Data arrives either through feed, in pieces of any
 * size, or through scan_file, which reads a path in chunks of a chosen size. Matches must be found
 * even when they cross a piece boundary. Results are compared with std::string::find on random and
 * crafted texts. scan_file reads only regular files, and it throws ScanInterrupted when its
 * keep-going callable returns false.
 */
#include "core/common/framework_detection/magic_string_scanner.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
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
  // Results follow the order of the pattern list.
  EXPECT_EQ(scan("xxonnx.yy"), std::vector<bool>({false, true, false, false, false}));
  // Uppercase does not match, and "value" without the asterisk is not "value*".
  EXPECT_EQ(scan("ONNX. valueee value"), std::vector<bool>(5, false));
  // An embedded NUL breaks the match, so input is treated as bytes rather than as a C string.
  EXPECT_EQ(scan(std::string("on\0nx.", 6)), std::vector<bool>(5, false));
  EXPECT_EQ(scan("value*axis" + std::string(15, 'Z')),
            std::vector<bool>({false, false, true, true, true}));
}

TEST(MagicStringScanner, HandlesPatternsInsideOrOverlappingOthers) {
  // "axis" sits inside "taxis", "ab" inside "cab", "aa" overlaps itself.
  EXPECT_EQ(scan("cabaxaa", {"ab", "cab", "aa", "bax", "xab"}),
            std::vector<bool>({true, true, true, true, false}));
  // Single-byte patterns and a pattern equal to the whole text both match.
  EXPECT_EQ(scan("xyz", {"y", "q", "xyz", "yz"}), std::vector<bool>({true, false, true, true}));
}

TEST(MagicStringScanner, FindsMatchesStraddlingEveryChunkBoundary) {
  char path_template[] = "/tmp/orvane_scan_XXXXXX";
  const int fd = ::mkstemp(path_template);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::mt19937 random(7);
  std::string content(1000, '\0');
  // Every pattern holds a character outside a, b and c, so none can occur by chance.
  for (char& byte : content) byte = static_cast<char>('a' + random() % 3);  // no pattern inside
  // Places "onnx." at bytes 509 to 513, so chunk sizes 1 to 16 put seams at every point inside it.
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

// Every placement of a pattern, across chunk seams of every kind, must give
// what a plain search gives.
TEST(MagicStringScanner, AgreesWithAPlainSearchAcrossChunkSeams) {
  std::mt19937 random(11);
  const size_t size = 1 << 16;
  std::string base(size, '\0');
  for (char& byte : base) byte = static_cast<char>('a' + random() % 3);
  std::vector<size_t> positions;
  for (size_t lane = 1; lane < 4; ++lane) {
    // Starts patterns at and up to 15 bytes before each multiple of 16384, the 1 << 14 chunk size,
    // so they straddle seams.
    for (size_t offset = 0; offset < 16; ++offset) positions.push_back(lane * (size / 4) - offset);
  }
  for (int i = 0; i < 100; ++i) positions.push_back(random() % (size - 20));
  // size - 14 fits the 14-byte Z pattern flush against the end of the text.
  positions.push_back(size - 14);
  for (const size_t position : positions) {
    // The position chooses the pattern (position mod 5), spreading all patterns over the
    // placements.
    const std::string& pattern = kPatterns[position % kPatterns.size()];
    std::string text = base;
    text.replace(position, pattern.size(), pattern);
    for (const size_t chunk : {size_t{3}, size_t{5000}, size_t{1} << 14, size}) {
      MagicStringScanner scanner(kPatterns);
      for (size_t at = 0; at < text.size(); at += chunk) {
        scanner.feed(text.data() + at, std::min(chunk, text.size() - at));
      }
      std::vector<bool> expected;
      for (const auto& candidate : kPatterns) {
        expected.push_back(text.find(candidate) != std::string::npos);
      }
      ASSERT_EQ(scanner.found(), expected) << "pattern at " << position << ", chunk " << chunk;
    }
  }
}

std::vector<bool> plain_search(const std::string& text, const std::vector<std::string>& patterns) {
  std::vector<bool> found;
  for (const auto& pattern : patterns) found.push_back(text.find(pattern) != std::string::npos);
  return found;
}

// Random and crafted texts, fed whole, in random pieces, and read from a file
// in small chunks, give what a plain search gives: occurrences at either end,
// across the filter's 32- and 64-byte steps, split between reads, overlapping
// one another or themselves, and runs one byte short of a pattern.
TEST(MagicStringScanner, AgreesWithAPlainSearchOnRandomAndCraftedTexts) {
  const std::vector<std::string> table = {
      "ptrt+",         "onnx.",        "value*",          "axis",      "kernel_shape@",
      "strides@",      "pads@",        "dilations@",      "<mapping>", "<framework ",
      "keras_version", "input_layers", "apple.coreml",    ".source",   "TFL2",
      "TFL3",          "Converted",    "serving_default", "__torch__", "ZZZZZZZZZZZZZZ"};
  const std::vector<std::vector<std::string>> pattern_sets = {
      table, {"aaaa", "aab", "ab", "b", "ab"}, {std::string("\0\xff", 2), "\xff\xfe\xfd"}};
  std::mt19937 random(13);
  std::vector<std::pair<std::string, const std::vector<std::string>*>> cases;
  for (const auto& patterns : pattern_sets) {
    std::string alphabet;
    // Building text from the patterns' own characters makes near-matches and partial matches
    // common.
    for (const auto& pattern : patterns) alphabet += pattern;
    for (int round = 0; round < 60; ++round) {
      std::string text(random() % 2000, '\0');
      for (char& byte : text) byte = alphabet[random() % alphabet.size()];
      for (int planted = random() % 3; planted > 0; --planted) {
        const std::string& pattern = patterns[random() % patterns.size()];
        if (pattern.size() <= text.size()) {
          // The start is at most size - pattern size, so the pattern always fits.
          text.replace(random() % (text.size() - pattern.size() + 1), pattern.size(), pattern);
        }
      }
      cases.emplace_back(text, &patterns);
    }
    for (const auto& pattern : patterns) {
      // Offsets sit on and beside 32 and 64 (and 97 near 96), per the steps named above.
      for (const size_t at : {size_t{0}, size_t{29}, size_t{31}, size_t{32}, size_t{33}, size_t{62},
                              size_t{63}, size_t{64}, size_t{65}, size_t{97}}) {
        std::string text(130, '.');
        text.replace(at, pattern.size(), pattern);
        cases.emplace_back(text, &patterns);
        cases.emplace_back(text.substr(0, at + pattern.size()), &patterns);  // at the very end
      }
    }
  }
  // 13 Z's are one short of the 14-Z pattern, 14 match exactly, and 27 hold it twice over; "TFL"
  // alone matches neither TFL2 nor TFL3.
  for (const size_t run : {13, 14, 27}) cases.emplace_back(std::string(run, 'Z') + "TFL", &table);

  char path[] = "/tmp/scanner_compare_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (size_t number = 0; number < cases.size(); ++number) {
    const auto& [text, patterns] = cases[number];
    const std::vector<bool> expected = plain_search(text, *patterns);
    MagicStringScanner whole(*patterns), pieces(*patterns);
    whole.feed(text.data(), text.size());
    for (size_t at = 0; at < text.size();) {
      // Pieces are 1 to 80 bytes, and the last piece is cut to what remains.
      const size_t piece = std::min<size_t>(1 + random() % 80, text.size() - at);
      pieces.feed(text.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(whole.found(), expected) << "case " << number;
    ASSERT_EQ(pieces.found(), expected) << "case " << number;
    // Every tenth case is also written to the file, truncating the last one, and scanned in chunks
    // of 1 to 70 bytes.
    if (number % 10 == 0) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      ASSERT_EQ(MagicStringScanner(*patterns).scan_file(path, 1 + random() % 70), expected)
          << "case " << number;
    }
  }
  ::unlink(path);
}

TEST(MagicStringScanner, OnlyRegularFilesAreRead) {
  char fifo[] = "/tmp/scanner_fifo_XXXXXX";
  ASSERT_NE(::mkdtemp(fifo), nullptr);
  const std::string fifo_path = std::string(fifo) + "/pipe";
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  MagicStringScanner scanner(kPatterns);
  // A FIFO without a writer and an endless device return at once.
  for (const char* path : {"/tmp", "/nonexistent/file", "/dev/zero", fifo_path.c_str()}) {
    EXPECT_EQ(scanner.scan_file(path), std::vector<bool>(5, false)) << path;
  }
  ::unlink(fifo_path.c_str());
  ::rmdir(fifo);
}

TEST(MagicStringScanner, KeepGoingStopsAScan) {
  char path_template[] = "/tmp/scanner_stop_XXXXXX";
  const int fd = ::mkstemp(path_template);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xxxx", 4), 4);
  ::close(fd);
  MagicStringScanner scanner(kPatterns);
  // With a one-byte chunk, the keep-going check is reached at once; a false return throws
  // ScanInterrupted.
  EXPECT_THROW(scanner.scan_file(path_template, 1, [] { return false; }), ScanInterrupted);
  ::unlink(path_template);
}

}  // namespace
}  // namespace orvane::core
