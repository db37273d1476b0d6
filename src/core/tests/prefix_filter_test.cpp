/*
 * Cross-checks the vectorised PrefixFilter search against its portable form over random texts and
 * four tables of strings. It also checks that each occurrence of a string that starts inside the
 * searched range is reported with the bit of a group holding that string. Texts lean toward the
 * strings' own bytes and have whole strings planted in them, so hits are common.
 */
#include "core/common/framework_detection/prefix_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

namespace orvane::core {
namespace {

using Candidates = std::vector<std::pair<size_t, uint8_t>>;

// Collects every candidate position in [begin, end) with its group bits by calling next again from
// one past the last hit; a result at or beyond end stops the walk.
Candidates candidates(const PrefixFilter& filter, const std::string& text, size_t begin,
                      size_t end) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  Candidates found;
  uint8_t groups = 0;
  for (size_t at = filter.next(data, text.size(), begin, end, &groups); at < end;
       at = filter.next(data, text.size(), at + 1, end, &groups)) {
    found.emplace_back(at, groups);
  }
  return found;
}

// Text drawn partly from the strings' own bytes, so that prefixes and near
// misses come sparse or dense, with a few of the strings whole.
std::string random_text(std::mt19937& random, const std::vector<std::string>& strings,
                        size_t size) {
  std::string alphabet;
  for (const std::string& text : strings) alphabet += text;
  // A density of 0 gives purely random bytes; 15 takes about 15 of every 16 bytes from the
  // strings' alphabet.
  const unsigned density = random() % 16;  // in sixteenths
  std::string text(size, '\0');
  for (char& byte : text) {
    byte = random() % 16 < density ? alphabet[random() % alphabet.size()]
                                   : static_cast<char>(random());
  }
  for (int planted = 0; planted < 3; ++planted) {
    const std::string& whole = strings[random() % strings.size()];
    // A string longer than the text is skipped; otherwise it lands at a random start from 0 to
    // size minus its length, so it always fits.
    if (whole.size() <= size)
      text.replace(random() % (size - whole.size() + 1), whole.size(), whole);
  }
  return text;
}

// The vector search and the portable one must name the same positions with
// the same groups, and miss no position where a string's prefix starts.
TEST(PrefixFilter, VectorAndPortableSearchesAgreeAndMissNoStart) {
  const std::vector<std::vector<std::string>> tables = {
      {"ptrt+",         "onnx.",        "value*",          "axis",      "kernel_shape@",
       "strides@",      "pads@",        "dilations@",      "<mapping>", "<framework ",
       "keras_version", "input_layers", "apple.coreml",    ".source",   "TFL2",
       "TFL3",          "Converted",    "serving_default", "__torch__", "ZZZZZZZZZZZZZZ"},
      {"ab", "abc", "b\xff"},
      {"x"},
      {std::string("\0\x80\x7f", 3), std::string("\xf0\x0f\0", 3)},
  };
  // The fixed seed makes a failing round repeat the same way on every run.
  std::mt19937 random(5);
  for (const auto& strings : tables) {
    const PrefixFilter vectorised(strings), portable(strings, false);
    for (int round = 0; round < 300; ++round) {
      const std::string text = random_text(random, strings, random() % 400);
      const size_t begin = text.empty() ? 0 : random() % text.size();
      // end falls anywhere from begin up to the text's size, so empty ranges and ranges that reach
      // the very end are both drawn.
      const size_t end = begin + (text.size() == begin ? 0 : random() % (text.size() - begin + 1));
      const Candidates expected = candidates(portable, text, begin, end);
      ASSERT_EQ(candidates(vectorised, text, begin, end), expected) << strings[0] << round;

      for (size_t index = 0; index < strings.size(); ++index) {
        size_t group = 0;
        // Finds the first group whose members include this string; every string must belong to
        // some group below kGroups.
        while (std::find(portable.members(group).begin(), portable.members(group).end(), index) ==
               portable.members(group).end()) {
          ASSERT_LT(++group, PrefixFilter::kGroups);
        }
        for (size_t at = text.find(strings[index]); at != std::string::npos && at < end;
             at = text.find(strings[index], at + 1)) {
          if (at < begin) continue;
          const auto hit = std::find_if(expected.begin(), expected.end(),
                                        [&](const auto& found) { return found.first == at; });
          ASSERT_NE(hit, expected.end()) << strings[index] << " at " << at;
          EXPECT_TRUE(hit->second >> group & 1) << strings[index] << " at " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane::core
