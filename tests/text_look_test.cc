// The text check of headerless inputs: text is refused, and no constant
// level or two-value square wave is ever taken for text.
#include "files/text_look.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {
namespace {

constexpr size_t kLook = 4096;

std::vector<unsigned char> samples_bytes(const std::vector<uint16_t>& values, size_t bytes) {
  std::vector<unsigned char> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const uint16_t v = values[(i / 2) % values.size()];
    out[i] = static_cast<unsigned char>(i % 2 == 0 ? v & 0xFF : v >> 8);
  }
  return out;
}

bool is_text(const std::string& s, size_t look = kLook) {
  return looks_like_text(reinterpret_cast<const unsigned char*>(s.data()), s.size(), look);
}

TEST(TextLook, NoConstantLevelIsText) {
  for (size_t bytes : {size_t{64}, size_t{65}, size_t{1000}, kLook}) {
    for (uint32_t v = 0; v < 65536; ++v) {
      const auto data = samples_bytes({static_cast<uint16_t>(v)}, bytes);
      ASSERT_FALSE(looks_like_text(data.data(), data.size(), kLook)) << v << " at " << bytes;
    }
  }
}

TEST(TextLook, NoTwoValueSquareWaveIsText) {
  // "AB" and "\n\n", "0\n" and " 1": printable pairs with line ends, in
  // periods of 2, 3 and 200 samples.
  const std::vector<std::vector<uint16_t>> periods = {
      {0x4241, 0x0A0A}, {0x0A30, 0x3120, 0x3120}, {}};
  for (auto values : periods) {
    if (values.empty()) {
      for (int k = 0; k < 200; ++k) values.push_back(k < 37 ? 0x0A0D : 0x2E2E);
    }
    for (size_t bytes : {size_t{64}, size_t{777}, kLook}) {
      const auto data = samples_bytes(values, bytes);
      EXPECT_FALSE(looks_like_text(data.data(), data.size(), kLook)) << values.size();
    }
  }
}

TEST(TextLook, TextIsText) {
  std::string csv;
  while (csv.size() < kLook) csv += "time,level\n0.00,-32.5\n";
  csv.resize(kLook);
  EXPECT_TRUE(is_text(csv));
  EXPECT_TRUE(is_text("# noise levels per frame, one value in dB on each line\n-32.5\n-31.9\n"));
  // A UTF-8 sequence cut by the end of a full look-ahead.
  std::string cut(kLook - 1, 'a');
  cut[10] = '\n';
  EXPECT_TRUE(is_text(cut + "\xC3"));
  EXPECT_FALSE(is_text(cut + "\xC3", 2 * kLook));
}

TEST(TextLook, WhatCannotBeToldFromASignalIsNotText) {
  EXPECT_FALSE(is_text(""));
  EXPECT_FALSE(is_text("x"));
  EXPECT_FALSE(is_text("# noise levels per frame\n"));     // under 64 bytes
  EXPECT_FALSE(is_text(std::string(63, 'a') + "\n"[0]));  // 64 bytes but two values
  EXPECT_FALSE(is_text("time level 0.00 -32.5 0.02 -31.9 0.04 -30.2 0.06 -29.8 0.08 -29.1"));  // no line end
  std::string with_zero(100, 'q');
  with_zero[3] = '\n';
  with_zero[50] = '\0';
  EXPECT_FALSE(is_text(with_zero));
}

}  // namespace
}  // namespace tarvik
