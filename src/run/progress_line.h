// The progress line " Frame:   123", overwritten in place frame after frame.
#pragma once

#include <cstdint>
#include <cstdio>

#include "files/frame_feed.h"

namespace tarvik {

// Writes " Frame:%6ld\r" for every frame read, formatted by hand: a
// formatted print per frame costs more than a measured frame's band scan.
class ProgressLine final : public FrameObserver {
 public:
  explicit ProgressLine(std::FILE* console) : console_(console) {}
  void frame_read(int64_t frame_number) override;

 private:
  std::FILE* console_;
  // " Frame:", at most 20 columns of a 64-bit number, '\r'.
  char text_[7 + 20 + 1] = {' ', 'F', 'r', 'a', 'm', 'e', ':', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\r'};
};

}  // namespace tarvik
