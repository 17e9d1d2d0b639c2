/*
 * Matches figures to records by order alone: records join at the back, next_batched() moves an
 * index to the oldest one still waiting, and give() empties the front up to the first one waiting.
 */
#include "engine/frame_record_queue.h"

#include <utility>

namespace tarvik {

void FrameRecordQueue::set_observer(FrameRecordObserver observer) {
  observer_ = std::move(observer);
  if (!observer_) {
    pending_.clear();
    next_awaiting_ = 0;
  }
}

FrameRecord& FrameRecordQueue::add(bool awaiting) {
  pending_.emplace_back();
  pending_.back().awaiting = awaiting;
  return pending_.back().record;
}

FrameRecord* FrameRecordQueue::next_batched() {
  if (batched_unobserved_ > 0) {
    --batched_unobserved_;
    return nullptr;
  }
  if (!observer_) return nullptr;
  while (next_awaiting_ < pending_.size() && !pending_[next_awaiting_].awaiting) {
    ++next_awaiting_;
  }
  if (next_awaiting_ == pending_.size()) return nullptr;
  PendingRecord& p = pending_[next_awaiting_];
  p.awaiting = false;
  ++next_awaiting_;
  return &p.record;
}

void FrameRecordQueue::give() {
  if (!observer_) return;
  while (!pending_.empty() && !pending_.front().awaiting) {
    const PendingRecord p = std::move(pending_.front());
    pending_.pop_front();
    // The index counts from the front, so taking a record off shifts it: 3 becomes 2. At 0 no
    // record has been passed yet.
    if (next_awaiting_ > 0) --next_awaiting_;
    observer_(p.record);
  }
}

}  // namespace tarvik
