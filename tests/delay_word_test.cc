// --delay's value: "auto", or a whole number of samples with an optional
// sign, at most 10^9 either way; every digit, 0 to 9, in every place.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "files/alignment.h"

namespace tarvik {
namespace {

TEST(DelayWord, WholeNumbersAreTakenWithEveryDigit) {
  const struct {
    const char* word;
    // A value of -1 marks a word that must be refused, so no row here can expect a real delay of
    // -1; 1234567890 is the one row that uses it.
    int64_t samples;
  } cases[] = {
      {"0", 0},           {"9", 9},           {"-9", -9},       {"+9", 9},
      {"19", 19},         {"90", 90},         {"-99", -99},     {"0009", 9},
      {"1234567890", -1}, {"987654321", 987654321},             {"-1000000000", -1000000000},
      {"1000000000", 1000000000},             {"999999999", 999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // A fresh request for each word, so a kind or count left by the word before cannot satisfy the
    // checks.
    DelayRequest request;
    if (c.samples == -1) {  // above 10^9
      EXPECT_FALSE(parse_delay_word(c.word, request));
      continue;
    }
    ASSERT_TRUE(parse_delay_word(c.word, request));
    EXPECT_EQ(request.kind, DelayRequest::kSamples);
    EXPECT_EQ(request.samples, c.samples);
  }
}

TEST(DelayWord, AutoAndWhatIsNotADelay) {
  DelayRequest request;
  ASSERT_TRUE(parse_delay_word("auto", request));
  EXPECT_EQ(request.kind, DelayRequest::kAuto);
  // "/" and ":" are the ASCII neighbours of "0" and "9", which catch a digit range one too wide;
  // the twenty nines exceed even int64_t, whose top is about 9.2 * 10^18.
  for (const char* word : {"", "+", "-", "1000000001", "-1000000001", "9a", "1.5", " 9", "9 ",
                           "Auto", "--9", "/", ":", "99999999999999999999"}) {
    SCOPED_TRACE(word);
    DelayRequest other;
    EXPECT_FALSE(parse_delay_word(word, other));
    EXPECT_EQ(other.kind, DelayRequest::kEstimateOnly);
  }
}

}  // namespace
}  // namespace tarvik
