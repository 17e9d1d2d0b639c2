#include "files/alignment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "engine/format_text.h"
#include "engine/whole_number.h"
#include "files/run_failure.h"
#include "files/warnings.h"

namespace tarvik {

namespace {

constexpr int64_t kLargestDelay = 1000000000;

// A signal reader on top of another: serves the samples read ahead first,
// then goes on with the reader below, and keeps the prefix of what it hands
// out (copied while the prefix has room, or only counted when the file
// holds it). Samples dropped at the start are taken off the input's length
// and sample count, so that the length checks and the record see the
// signal the frames see.
class AlignedReader final : public SampleReader {
 public:
  AlignedReader(std::unique_ptr<SampleReader> inner, std::vector<int16_t> ahead,
                std::shared_ptr<SignalPrefix> prefix)
      : inner_(std::move(inner)),
        ahead_(std::move(ahead)),
        prefix_(std::move(prefix)),
        format_(inner_->format()) {
    if (prefix_ && prefix_->file >= 0) tally_ = &prefix_->size;
    settle();
  }

  int read(int16_t* dst, int count) override {
    if (!ahead_.empty() && used_ == ahead_.size()) release();
    int done = 0;
    if (count > 0 && used_ < ahead_.size()) {
      const size_t n = std::min(static_cast<size_t>(count), ahead_.size() - used_);
      std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(used_),
                ahead_.begin() + static_cast<std::ptrdiff_t>(used_ + n), dst);
      used_ += n;
      done = static_cast<int>(n);
      if (used_ == ahead_.size()) release();
    }
    if (done < count) {
      const int got = inner_->read(dst + done, count - done);
      keep(dst + done, got);
      done += got;
    }
    return done;
  }

  // The reader below's own samples, once nothing read ahead is left to
  // serve; before that the samples read ahead where a request lies within
  // them.
  const int16_t* read_view(int count, int& got, int16_t* scratch) override {
    if (!direct_) return read_view_before(count, got, scratch);
    const int16_t* samples = inner_->read_view(count, got, scratch);
    *tally_ += static_cast<size_t>(got);
    return samples;
  }

  // The samples read ahead and not yet served lie just before the reader
  // below's next one.
  bool in_place(SamplesInPlace& where) override {
    if (!inner_->in_place(where)) return false;
    const int64_t waiting = static_cast<int64_t>(ahead_.size() - used_);
    where.offset -= 2 * waiting;
    where.samples += waiting;
    return true;
  }

  int skip(int count) override {
    if (!ahead_.empty() && used_ == ahead_.size()) release();
    int done = 0;
    if (count > 0 && used_ < ahead_.size()) {
      const size_t n = std::min(static_cast<size_t>(count), ahead_.size() - used_);
      used_ += n;
      done = static_cast<int>(n);
      if (used_ == ahead_.size()) release();
    }
    if (done < count && copying()) {
      // Samples stepped over still belong to the prefix.
      std::array<int16_t, 4096> scratch;
      while (done < count && copying()) {
        const int want = std::min(count - done, static_cast<int>(scratch.size()));
        const int got = read(scratch.data(), want);
        done += got;
        if (got < want) return done;
      }
    }
    if (done < count) {
      const int stepped = inner_->skip(count - done);
      *tally_ += static_cast<size_t>(stepped);
      done += stepped;
    }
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
  const int16_t* read_view_before(int count, int& got, int16_t* scratch) {
    if (used_ < ahead_.size()) {
      if (count <= 0 || ahead_.size() - used_ < static_cast<size_t>(count)) {
        got = read(scratch, count);
        return scratch;
      }
      const int16_t* samples = ahead_.data() + used_;
      used_ += static_cast<size_t>(count);
      got = count;
      // (The samples read ahead are released on the next call, when the
      // caller is done with these.)
      return samples;
    }
    if (!ahead_.empty()) release();
    const int16_t* samples = inner_->read_view(count, got, scratch);
    keep(samples, got);
    return samples;
  }

  bool copying() const {
    return prefix_ && prefix_->file < 0 && prefix_->size < prefix_->limit;
  }

  // After a change of state: whether read_view can hand the reader below's
  // samples straight on (nothing read ahead is left and nothing is to be
  // copied).
  void settle() { direct_ = ahead_.empty() && !copying(); }

  // The prefix's share of `count` samples handed out by the reader below:
  // copied from `samples` while a copied prefix has room, or counted.
  void keep(const int16_t* samples, int count) {
    if (count <= 0) return;
    if (!copying()) {
      *tally_ += static_cast<size_t>(count);
      return;
    }
    const size_t n = std::min(static_cast<size_t>(count), prefix_->limit - prefix_->size);
    std::copy(samples, samples + n, prefix_->samples.get() + prefix_->size);
    prefix_->size += n;
    settle();
  }

  void release() {
    ahead_.clear();
    ahead_.shrink_to_fit();
    used_ = 0;
    settle();
  }

  std::unique_ptr<SampleReader> inner_;
  std::vector<int16_t> ahead_;
  size_t used_ = 0;
  int64_t dropped_ = 0;
  std::shared_ptr<SignalPrefix> prefix_;
  // Where the samples handed out are counted: the prefix the file holds,
  // else a count nobody reads.
  size_t uncounted_ = 0;
  size_t* tally_ = &uncounted_;
  bool direct_ = false;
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

// The prefix of a signal, kept in its file where that is a regular file of
// headerless PCM that the reader takes from its first byte (and has not
// begun to read), else copied.
std::shared_ptr<SignalPrefix> make_prefix(const NamedFile& file, const SampleReader& reader,
                                          FileRole role, int64_t limit) {
  auto prefix = std::make_shared<SignalPrefix>();
  prefix->limit = static_cast<size_t>(limit);
  prefix->role = role;
  prefix->name = file.name;
  const SignalFormat& format = reader.format();
  if (file && format.format == "raw" && format.bytes >= 0) {
    const int fd = fileno(file.get());
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<int64_t>(info.st_size) == format.bytes && lseek(fd, 0, SEEK_CUR) == 0) {
      prefix->file = fd;
      return prefix;
    }
  }
  prefix->samples.reset(new int16_t[prefix->limit]);
  return prefix;
}

// Reads back from its file the `size` samples of a prefix the file holds.
// A file that has since become shorter gives what it still holds.
void read_back(SignalPrefix& prefix) {
  const size_t bytes = 2 * prefix.size;
  prefix.samples.reset(new int16_t[prefix.size > 0 ? prefix.size : 1]);
  // The host's own layout (the bytes are the samples) or a copy of the
  // bytes to assemble.
  unsigned char* raw = reinterpret_cast<unsigned char*>(prefix.samples.get());
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  std::vector<unsigned char> bytes_read(bytes);
  raw = bytes_read.data();
#endif
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = pread(prefix.file, raw + got, bytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RunFailure(read_error_text(prefix.role, prefix.name));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  prefix.size = got / 2;
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  // Little-endian samples, assembled explicitly as the reader does.
  for (size_t i = 0; i < prefix.size; ++i) {
    const unsigned value = raw[2 * i] | (static_cast<unsigned>(raw[2 * i + 1]) << 8);
    prefix.samples[i] = static_cast<int16_t>(value >= 0x8000u ? static_cast<int>(value) - 0x10000
                                                              : static_cast<int>(value));
  }
#endif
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
    alignment.reference_prefix =
        make_prefix(files.reference, *files.reference_reader, FileRole::kReference, prefix);
    alignment.evaluated_prefix =
        make_prefix(files.evaluated, *files.evaluated_reader, FileRole::kEvaluated, prefix);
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
  // The readers keep what they hand out or step over in the prefixes.
  const size_t step = 4096;
  const struct {
    SampleReader* reader;
    const SignalPrefix* prefix;
  } signals[] = {{files.reference_reader.get(), alignment.reference_prefix.get()},
                 {files.evaluated_reader.get(), alignment.evaluated_prefix.get()}};
  for (const auto& s : signals) {
    while (s.prefix->size < s.prefix->limit) {
      const int want = static_cast<int>(std::min(step, s.prefix->limit - s.prefix->size));
      if (s.reader->skip(want) < want) break;
    }
  }
  for (SignalPrefix* prefix : {alignment.reference_prefix.get(), alignment.evaluated_prefix.get()}) {
    if (prefix->file < 0) continue;
    prefix->size = std::min(prefix->size, prefix->limit);
    read_back(*prefix);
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
