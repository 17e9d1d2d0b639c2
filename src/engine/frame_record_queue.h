// The per-frame records of a run on their way to the observer: one per
// frame read, in frame order. A frame whose figures are in flight waits
// until its batch is added to the run sums; the records before the first
// waiting one are given to the observer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "tarvik/tarvik.h"

namespace tarvik {

class FrameRecordQueue {
 public:
  bool observed() const { return static_cast<bool>(observer_); }

  // A new observer, or none: without one, the records waiting are dropped.
  void set_observer(FrameRecordObserver observer);

  // The record of the frame just read, to be filled in by the caller;
  // `awaiting` when its figures come with its batch. Only while observed.
  FrameRecord& add(bool awaiting);
  // A frame put in a batch while no observer was set: it has no record.
  void add_unobserved() { ++batched_unobserved_; }

  // The record the next frame added to the run sums fills, or nullptr for
  // a frame that has none (batched unobserved, or no observer). The record
  // is no longer awaiting once returned.
  FrameRecord* next_batched();

  // Gives the observer the records before the first waiting one. A record
  // is taken off before it is given, so that an observer that throws
  // leaves no record given twice.
  void give();

 private:
  struct PendingRecord {
    FrameRecord record;
    bool awaiting = false;
  };
  FrameRecordObserver observer_;
  std::deque<PendingRecord> pending_;
  size_t next_awaiting_ = 0;  // index in pending_ of the next record a batch fills
  int64_t batched_unobserved_ = 0;
};

}  // namespace tarvik
