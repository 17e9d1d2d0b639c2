/*
 * Reads 16-bit samples of both signals with pread, which moves no file position, so calls may
 * overlap on the same descriptors. A failed read notes its signal under the mutex and returns
 * false; fail() turns that note into the exception, so it is meant to follow a false read.
 */
#include "files/in_place_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "files/run_failure.h"

namespace tarvik {

FilesFrameSource::FilesFrameSource(SignalInPlace reference, SignalInPlace evaluated,
                                   int64_t preroll)
    : reference_(std::move(reference)), evaluated_(std::move(evaluated)), preroll_(preroll) {}

bool FilesFrameSource::read(int64_t first, size_t count, int16_t* reference,
                            int16_t* evaluated) const {
  return read_signal(reference_, first, count, reference) &&
         read_signal(evaluated_, first, count, evaluated);
}

bool FilesFrameSource::read_signal(const SignalInPlace& signal, int64_t first, size_t count,
                                   int16_t* dst) const {
  // Before the pre-roll: silence.
  const int64_t start = -preroll_;
  // With a pre-roll of 100, first = -150 and count = 80 write 50 zeros, then 30 samples from
  // sample -100 on.
  if (first < start) {
    const size_t zeros = static_cast<size_t>(std::min<int64_t>(start - first, static_cast<int64_t>(count)));
    std::fill_n(dst, zeros, int16_t{0});
    first += static_cast<int64_t>(zeros);
    dst += zeros;
    count -= zeros;
  }
  char* to = reinterpret_cast<char*>(dst);
  size_t left = 2 * count;
  off_t at = static_cast<off_t>(signal.where.offset + 2 * first);
  while (left > 0) {
    const ssize_t got = pread(signal.where.fd, to, left, at);
    if (got < 0 && errno == EINTR) continue;
    // An end of file counts as a failure like an error does: the samples asked for must all be
    // there.
    if (got <= 0) {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      if (failed_ == nullptr) failed_ = &signal;
      return false;
    }
    to += got;
    left -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

void FilesFrameSource::fail() const {
  const SignalInPlace* failed = nullptr;
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    failed = failed_;
  }
  if (failed == nullptr) failed = &reference_;
  throw RunFailure(read_error_text(failed->role, failed->name));
}

}  // namespace tarvik
