// The progress line " Frame:   123", overwritten in place frame after frame.
#pragma once

#include <cstdint>
#include <cstdio>

#include "files/frame_feed.h"

namespace tarvik {

// Writes " Frame:%6ld\r" for every frame read, formatted by hand: a
// formatted print per frame costs more than a measured frame's band scan
// (and more than an unmeasured frame's whole reading). The number that
// follows the one shown is counted on in the text, digit by digit.
class ProgressLine final : public FrameObserver {
 public:
  explicit ProgressLine(std::FILE* console) : console_(console) {}
  void frame_read(int64_t frame_number) override;

 private:
  // The number shown plus one, in place; false where it needs a column
  // more (the text is then left to format()).
  bool count_on();
  // `frame_number` written into the text, from start_ on.
  void format(int64_t frame_number);

  std::FILE* console_;
  int64_t shown_ = -1;      // the number in the text; -1 before the first
  char* start_ = nullptr;   // the text's first character
  // " Frame:", at most 20 columns of a 64-bit number, '\r'.
  char text_[7 + 20 + 1] = {' ', 'F', 'r', 'a', 'm', 'e', ':', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\r'};
};

}  // namespace tarvik
