#include "files/alignment.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "engine/format_text.h"
#include "engine/whole_number.h"
#include "files/warnings.h"

namespace tarvik {

namespace {

constexpr int64_t kLargestDelay = 1000000000;

// A signal reader on top of another: serves the samples read ahead first,
// then goes on with the reader below, and copies what it hands out into a
// prefix while the prefix has room. Samples dropped at the start are taken
// off the input's length and sample count, so that the length checks and
// the record see the signal the frames see.
class AlignedReader final : public SampleReader {
 public:
  AlignedReader(std::unique_ptr<SampleReader> inner, std::vector<int16_t> ahead,
                std::shared_ptr<SignalPrefix> prefix)
      : inner_(std::move(inner)),
        ahead_(std::move(ahead)),
        prefix_(std::move(prefix)),
        format_(inner_->format()) {}

  int read(int16_t* dst, int count) override {
    int done = 0;
    if (count > 0 && used_ < ahead_.size()) {
      const size_t n = std::min(static_cast<size_t>(count), ahead_.size() - used_);
      std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(used_),
                ahead_.begin() + static_cast<std::ptrdiff_t>(used_ + n), dst);
      used_ += n;
      done = static_cast<int>(n);
      if (used_ == ahead_.size()) release();
    }
    if (done < count) done += inner_->read(dst + done, count - done);
    if (prefix_ && prefix_->size < prefix_->limit) {
      const size_t n = std::min(static_cast<size_t>(done), prefix_->limit - prefix_->size);
      std::copy(dst, dst + n, prefix_->samples.get() + prefix_->size);
      prefix_->size += n;
    }
    return done;
  }

  // Once the samples read ahead are served and the prefix is full, the
  // reader below hands out its own.
  const int16_t* read_view(int count, int& got, int16_t* scratch) override {
    if (used_ < ahead_.size() || (prefix_ && prefix_->size < prefix_->limit)) {
      got = read(scratch, count);
      return scratch;
    }
    return inner_->read_view(count, got, scratch);
  }

  int skip(int count) override {
    int done = 0;
    if (count > 0 && used_ < ahead_.size()) {
      const size_t n = std::min(static_cast<size_t>(count), ahead_.size() - used_);
      used_ += n;
      done = static_cast<int>(n);
      if (used_ == ahead_.size()) release();
    }
    if (done < count) done += inner_->skip(count - done);
    return done;
  }

  SignalLength length(int64_t limit) override {
    SignalLength l = inner_->length(limit == 0 ? 0 : limit + dropped_);
    l.samples = std::max<int64_t>(0, l.samples - dropped_);
    return l;
  }

  const SignalFormat& format() const override {
    format_ = inner_->format();
    if (format_.samples >= 0) format_.samples = std::max<int64_t>(0, format_.samples - dropped_);
    return format_;
  }

  // Steps over the first `count` samples for good.
  void drop(int64_t count) {
    while (count > 0) {
      const int want = static_cast<int>(std::min<int64_t>(count, 1 << 20));
      const int got = skip(want);
      dropped_ += got;
      count -= got;
      if (got < want) break;
    }
  }

 private:
  void release() {
    ahead_.clear();
    ahead_.shrink_to_fit();
    used_ = 0;
  }

  std::unique_ptr<SampleReader> inner_;
  std::vector<int16_t> ahead_;
  size_t used_ = 0;
  int64_t dropped_ = 0;
  std::shared_ptr<SignalPrefix> prefix_;
  mutable SignalFormat format_;
};

std::vector<int16_t> read_ahead(SampleReader& reader, int64_t count) {
  std::vector<int16_t> samples(static_cast<size_t>(count));
  size_t got = 0;
  while (got < samples.size()) {
    const int want = static_cast<int>(std::min<size_t>(samples.size() - got, 65536));
    const int n = reader.read(samples.data() + got, want);
    got += static_cast<size_t>(n);
    if (n < want) break;
  }
  samples.resize(got);
  return samples;
}

}  // namespace

bool parse_delay_word(const std::string& word, DelayRequest& request) {
  if (word == "auto") {
    request.kind = DelayRequest::kAuto;
    request.samples = 0;
    return true;
  }
  int64_t samples = 0;
  if (!read_whole_number(word, true, kLargestDelay, samples)) return false;
  request.kind = DelayRequest::kSamples;
  request.samples = samples;
  return true;
}

namespace {

DelayEstimate estimate_in(const int16_t* reference, size_t reference_count,
                          const int16_t* evaluated, size_t evaluated_count,
                          double sampling_frequency, DelayWorkspace* workspace) {
  if (workspace == nullptr) {
    return estimate_delay(reference, reference_count, evaluated, evaluated_count,
                          sampling_frequency);
  }
  return estimate_delay(reference, reference_count, evaluated, evaluated_count,
                        sampling_frequency, *workspace);
}

}  // namespace

Alignment align_signals(RunFiles& files, const DelayRequest& request, double sampling_frequency,
                        DelayWorkspace* workspace) {
  Alignment alignment;
  const int64_t prefix = delay_prefix_length(sampling_frequency);
  std::vector<int16_t> reference_ahead;
  std::vector<int16_t> evaluated_ahead;
  if (request.kind == DelayRequest::kAuto) {
    reference_ahead = read_ahead(*files.reference_reader, prefix);
    evaluated_ahead = read_ahead(*files.evaluated_reader, prefix);
    alignment.estimated = true;
    alignment.estimate =
        estimate_in(reference_ahead.data(), reference_ahead.size(), evaluated_ahead.data(),
                    evaluated_ahead.size(), sampling_frequency, workspace);
    if (alignment.estimate.found) alignment.applied = alignment.estimate.lag;
  } else if (request.kind == DelayRequest::kSamples) {
    alignment.applied = request.samples;
    if (alignment.applied == 0) return alignment;
  } else {
    alignment.reference_prefix = std::make_shared<SignalPrefix>();
    alignment.evaluated_prefix = std::make_shared<SignalPrefix>();
    alignment.reference_prefix->limit = static_cast<size_t>(prefix);
    alignment.evaluated_prefix->limit = static_cast<size_t>(prefix);
    alignment.reference_prefix->samples.reset(new int16_t[static_cast<size_t>(prefix)]);
    alignment.evaluated_prefix->samples.reset(new int16_t[static_cast<size_t>(prefix)]);
  }
  auto reference = std::make_unique<AlignedReader>(
      std::move(files.reference_reader), std::move(reference_ahead), alignment.reference_prefix);
  auto evaluated = std::make_unique<AlignedReader>(
      std::move(files.evaluated_reader), std::move(evaluated_ahead), alignment.evaluated_prefix);
  if (alignment.applied > 0) evaluated->drop(alignment.applied);
  if (alignment.applied < 0) reference->drop(-alignment.applied);
  files.reference_reader = std::move(reference);
  files.evaluated_reader = std::move(evaluated);
  return alignment;
}

void finish_alignment(Alignment& alignment, RunFiles& files, double sampling_frequency,
                      int64_t frames_measured, DelayWorkspace* workspace) {
  if (!alignment.reference_prefix || !alignment.evaluated_prefix) return;
  if (frames_measured == 0) {
    alignment.reference_prefix.reset();
    alignment.evaluated_prefix.reset();
    return;
  }
  // The readers copy what they hand out into the prefixes.
  std::vector<int16_t> scratch(4096);
  const struct {
    SampleReader* reader;
    const SignalPrefix* prefix;
  } signals[] = {{files.reference_reader.get(), alignment.reference_prefix.get()},
                 {files.evaluated_reader.get(), alignment.evaluated_prefix.get()}};
  for (const auto& s : signals) {
    while (s.prefix->size < s.prefix->limit) {
      const int want = static_cast<int>(std::min(scratch.size(), s.prefix->limit - s.prefix->size));
      if (s.reader->read(scratch.data(), want) < want) break;
    }
  }
  const SignalPrefix& r = *alignment.reference_prefix;
  const SignalPrefix& e = *alignment.evaluated_prefix;
  alignment.estimated = true;
  alignment.estimate = estimate_in(r.samples.get(), r.size, e.samples.get(), e.size,
                                   sampling_frequency, workspace);
  alignment.reference_prefix.reset();
  alignment.evaluated_prefix.reset();
}

std::vector<std::string> alignment_lines(const Alignment& alignment, const DelayRequest& request,
                                         double sampling_frequency) {
  std::vector<std::string> lines;
  const DelayEstimate& e = alignment.estimate;
  if (request.kind == DelayRequest::kAuto) {
    if (e.found && e.lag != 0) {
      lines.push_back("tarvik: --delay auto: " + lag_text(e, sampling_frequency) +
                      "; applied --delay " + std::to_string(e.lag) + "\n");
    } else if (e.found) {
      lines.push_back(format_text(
          "tarvik: --delay auto: the signals are aligned (correlation %.2f at lag 0); applied "
          "--delay 0\n",
          std::fabs(e.correlation_at_zero)));
    } else {
      lines.push_back(
          "tarvik: --delay auto: no lag found (silence, or signals that do not resemble each "
          "other); applied --delay 0\n");
    }
  }
  return lines;
}

std::vector<RunWarning> alignment_warnings(const Alignment& alignment,
                                           const DelayRequest& request,
                                           double sampling_frequency) {
  std::vector<RunWarning> warnings;
  const DelayEstimate& e = alignment.estimate;
  if (request.kind == DelayRequest::kEstimateOnly) {
    RunWarning lag = delay_warning(e, sampling_frequency);
    if (!lag.code.empty()) warnings.push_back(std::move(lag));
  }
  if (request.kind != DelayRequest::kSamples) {
    RunWarning inverted = inverted_warning(e);
    if (!inverted.code.empty()) warnings.push_back(std::move(inverted));
  }
  return warnings;
}

}  // namespace tarvik
