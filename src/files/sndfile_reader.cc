#include "files/sndfile_reader.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "engine/format_text.h"
#include "files/header_length.h"
#include "files/sndfile_calls.h"
#include "files/sndfile_io.h"

namespace tarvik {

namespace {

class SndfileReader final : public SampleReader {
 public:
  // Frames decoded per libsndfile call (64 KiB of samples, as the blocks
  // of headerless PCM).
  static constexpr int kBlockFrames = 32 * 1024;

  // `fd`: the regular file's descriptor (-1 for a pipe), read only in
  // place.
  SndfileReader(SNDFILE* sound, std::unique_ptr<MemoryFile> memory,
                std::unique_ptr<PipeStream> stream, SignalFormat format, FileRole role,
                std::string name, int fd)
      : sound_(sound), memory_(std::move(memory)), stream_(std::move(stream)),
        format_(std::move(format)), role_(role), name_(std::move(name)), block_(kBlockFrames),
        fd_(fd) {}
  ~SndfileReader() override { sndfile_calls().close(sound_); }
  SndfileReader(const SndfileReader&) = delete;
  SndfileReader& operator=(const SndfileReader&) = delete;

  int read(int16_t* dst, int count) override { return serve(dst, count); }
  int skip(int count) override { return serve(nullptr, count); }
  // Where the decoded block holds all `count` samples, they are handed out
  // where they lie.
  const int16_t* read_view(int count, int& got, int16_t* scratch) override {
    if (count > 0 && begin_ == end_ && !ended_) decode_block();
    if (count > 0 && end_ - begin_ >= static_cast<size_t>(count)) {
      const int16_t* samples = block_.data() + begin_;
      begin_ += static_cast<size_t>(count);
      got = count;
      return samples;
    }
    got = serve(scratch, count);
    return scratch;
  }

  // A WAV or RF64 file of 16-bit samples whose data the file holds whole,
  // as many as the decoder counts: they lie side by side in the data
  // chunk, where those not yet handed out are read in place (and found
  // there: the decoded ones still in the block are checked against the
  // file's bytes).
  bool in_place(SamplesInPlace& where) override {
    if (fd_ < 0 || memory_ || stream_ || failed_ || format_.samples < 0) return false;
    // (The next samples decoded, to be checked, and still handed out next.)
    if (begin_ == end_ && !ended_) decode_block();
    if (failed_ || begin_ == end_) return false;
    const HeaderLength header = header_length(fd_);
    if (!header.little_endian || header.start < 0 || header.claimed != format_.samples ||
        header.room < header.claimed) {
      return false;
    }
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    return false;
#endif
    const size_t waiting = end_ - begin_;
    const int64_t served = decoded_ - static_cast<int64_t>(waiting);
    const int64_t offset = header.start + 2 * served;
    std::vector<int16_t> there(waiting);
    char* to = reinterpret_cast<char*>(there.data());
    size_t left = 2 * waiting;
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
      const ssize_t got = pread(fd_, to, left, at);
      if (got <= 0) return false;
      to += got;
      left -= static_cast<size_t>(got);
      at += got;
    }
    if (std::memcmp(there.data(), block_.data() + begin_, 2 * waiting) != 0) return false;
    where.fd = fd_;
    where.offset = offset;
    where.samples = format_.samples - served;
    // The decoder would count every sample the header claims.
    length_known_ = true;
    return true;
  }

  // The length of an audio file is the count it decodes to: the rest is
  // decoded here (and a decoder error or a short container found), unless
  // the file was found to hold what its header claims (read in place).
  // A pipe decoded as it arrives is read on no further than `limit`
  // samples in all, as a pipe of headerless PCM is.
  SignalLength length(int64_t limit) override {
    if (length_known_ && !failed_) return {format_.samples, true};
    while (!ended_ && (stream_ == nullptr || decoded_ < limit)) {
      begin_ = end_;
      decode_block();
    }
    if (failed_) fail();
    if (!ended_) return {decoded_, false};
    format_.samples = decoded_;
    return {format_.samples, true};
  }
  const SignalFormat& format() const override { return format_; }

 private:
  [[noreturn]] void fail() const {
    RunFailure failure(read_error_text(role_, name_));
    throw failure.with_note(failure_note_);
  }

  // Hands out up to `count` decoded samples (into dst unless null). The
  // samples decoded before a failed decode are handed out first; the read
  // that would go beyond them fails.
  int serve(int16_t* dst, int count) {
    int done = 0;
    while (done < count) {
      if (begin_ == end_) {
        if (ended_) break;
        decode_block();
        continue;
      }
      const size_t n = std::min(end_ - begin_, static_cast<size_t>(count - done));
      if (dst != nullptr) std::memcpy(dst + done, block_.data() + begin_, n * sizeof(int16_t));
      begin_ += n;
      done += static_cast<int>(n);
    }
    if (done < count && failed_) fail();
    return done;
  }

  // The one place where libsndfile decodes: a short block is the end of
  // the signal. The decoder's error is set by the call that met it, also
  // when that call still filled the block, so every call is asked; and a
  // container that ends before the samples its header announces is cut
  // short or damaged.
  void decode_block() {
    const sf_count_t got = sndfile_calls().readf_short(sound_, block_.data(), kBlockFrames);
    begin_ = 0;
    end_ = got > 0 ? static_cast<size_t>(got) : 0;
    decoded_ += static_cast<int64_t>(end_);
    const std::string file = "tarvik: " + role_file_text(role_) + " " + name_;
    if (stream_ != nullptr && stream_->failed) {
      ended_ = failed_ = true;
      failure_note_.clear();
    } else if (sndfile_calls().error(sound_) != SF_ERR_NO_ERROR) {
      ended_ = failed_ = true;
      std::string reason = sndfile_calls().strerror(sound_);
      if (reason.rfind("Error : ", 0) == 0) reason.erase(0, 8);
      if (!reason.empty() && reason.back() == '.') reason.pop_back();
      failure_note_ = file + ": the decoder failed after " + grouped(decoded_) +
                      " samples: " + reason + "\n";
    } else if (got < kBlockFrames) {
      ended_ = true;
      // (A pipe's header often gives placeholder sizes: it ends where its
      // data ends, as a file's end bounds the sizes libsndfile takes.)
      if (stream_ == nullptr && format_.samples >= 0 && decoded_ < format_.samples) {
        failed_ = true;
        failure_note_ = file + " holds " + grouped(decoded_) + " of the " +
                        grouped(format_.samples) + " samples its header announces\n";
      }
    }
  }

  SNDFILE* sound_;
  std::unique_ptr<MemoryFile> memory_;  // a pipe's audio file, decoded from memory
  std::unique_ptr<PipeStream> stream_;  // a pipe's audio file, decoded as it arrives
  SignalFormat format_;
  FileRole role_;
  std::string name_;
  std::vector<int16_t> block_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  int64_t decoded_ = 0;       // samples decoded so far
  int fd_ = -1;
  bool length_known_ = false;  // the header's claim, found whole in the file
  std::string failure_note_;  // the cause of a failed decode, for standard error
};

// libsndfile keeps the error of a failed open in one variable of its own
// for the whole process. Opens run side by side (shared turns); one that
// fails and needs its error opens again alone (an exclusive turn, while no
// other open runs), so that the error it reads is its own.
std::shared_mutex& sndfile_open_turns() {
  static std::shared_mutex turns;
  return turns;
}

// The container's name in the record ("wav") and in messages ("WAV").
struct Container {
  int major;
  const char* record_name;
  const char* text;
};

const Container kContainers[] = {
    {SF_FORMAT_WAV, "wav", "WAV"},     {SF_FORMAT_WAVEX, "wavex", "WAV extensible"},
    {SF_FORMAT_RF64, "rf64", "RF64"},  {SF_FORMAT_AIFF, "aiff", "AIFF"},
    {SF_FORMAT_FLAC, "flac", "FLAC"},  {SF_FORMAT_AU, "au", "AU"},
    {SF_FORMAT_W64, "w64", "W64"},     {SF_FORMAT_CAF, "caf", "CAF"},
    {SF_FORMAT_OGG, "ogg", "Ogg"},     {SF_FORMAT_NIST, "nist", "NIST SPHERE"},
    {SF_FORMAT_MPEG, "mpeg", "MPEG"},
};

const Container& container_of(int format) {
  static const Container kOther = {0, "audio", "audio"};
  for (const Container& c : kContainers) {
    if ((format & SF_FORMAT_TYPEMASK) == c.major) return c;
  }
  return kOther;
}

// What the samples are, for the message that refuses anything but 16-bit PCM.
std::string encoding_text(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return "8-bit";
    case SF_FORMAT_PCM_24: return "24-bit";
    case SF_FORMAT_PCM_32: return "32-bit";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    case SF_FORMAT_ULAW: return "u-law";
    case SF_FORMAT_ALAW: return "A-law";
    case SF_FORMAT_VORBIS: return "Vorbis";
    case SF_FORMAT_OPUS: return "Opus";
    case SF_FORMAT_MPEG_LAYER_I: return "MPEG layer I";
    case SF_FORMAT_MPEG_LAYER_II: return "MPEG layer II";
    case SF_FORMAT_MPEG_LAYER_III: return "MP3";
    default: break;
  }
  char text[48];
  std::snprintf(text, sizeof text, "encoding 0x%04x", format & SF_FORMAT_SUBMASK);
  return text;
}

// Closes a libsndfile handle unless released.
struct SoundCloser {
  void operator()(SNDFILE* s) const { sndfile_calls().close(s); }
};

}  // namespace

int audio_file_rate(const std::string& name) {
  const SndfileCalls& sf = sndfile_calls();
  if (!sf.failure.empty()) return 0;
  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  const std::shared_lock<std::shared_mutex> turn(sndfile_open_turns());
  SNDFILE* sound = sf.open(name.c_str(), SFM_READ, &sf_info);
  if (sound == nullptr) return 0;
  sf.close(sound);
  return sf_info.samplerate;
}

AudioOpening open_audio_reader(const NamedFile& file, FileRole role, int sampling_frequency,
                               int64_t pipe_memory_bytes, LookAhead ahead,
                               const Signature& signature, const std::string& rate_origin) {
  const int fd = fileno(file.get());
  const bool regular = ahead.regular;
  const std::string container_name = signature.name;
  const SndfileCalls& sf = sndfile_calls();
  if (!sf.failure.empty()) {
    throw RunFailure(unusable_signal_text(
        role, file.name,
        "looks like " + container_name + " audio but cannot be read (" + sf.failure + ")"));
  }

  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  std::unique_ptr<SNDFILE, SoundCloser> sound;
  std::unique_ptr<MemoryFile> memory;
  std::unique_ptr<PipeStream> stream;
  int open_error = SF_ERR_NO_ERROR;
  std::string decoder_reason;
  if (!regular && signature.streams) {
    stream = std::make_unique<PipeStream>();
    stream->file = file.get();
    stream->kept = std::move(ahead.head);
    stream->received = static_cast<int64_t>(stream->kept.size());
    stream->at_end = ahead.ends;
    // The first block is there before libsndfile asks for the length.
    stream->fill(static_cast<int64_t>(PipeStream::kReadBytes));
  } else if (!regular) {
    // The whole pipe, its first bytes included, decoded from memory, up to
    // the bound.
    memory = std::make_unique<MemoryFile>();
    memory->append(ahead.head.data(), ahead.head.size());
    Bytes().swap(ahead.head);
    std::array<unsigned char, 65536> block;
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), file.get());
      memory->append(block.data(), got);
      if (static_cast<int64_t>(memory->size) > pipe_memory_bytes) {
        throw RunFailure(unusable_text(
            role, file.name,
            container_name +
                " audio through a pipe is held whole in memory to be decoded, and it holds more "
                "than " + std::to_string(pipe_memory_bytes >> 20) +
                " MiB (give it as a file, or raise the bound with --pipe-memory MIB)"));
      }
      if (got < block.size()) break;
    }
    if (std::ferror(file.get())) throw RunFailure(read_error_text(role, file.name));
  }
  // One open; `alone` when no other open runs beside it.
  const auto open_sound = [&](bool alone) {
    std::memset(&sf_info, 0, sizeof sf_info);
    if (regular) {
      // libsndfile gets a descriptor of its own (it shares the file offset,
      // which is set back when the file turns out to be raw after all, and
      // before an open again).
      if (alone && lseek(fd, 0, SEEK_SET) != 0) throw RunFailure(read_error_text(role, file.name));
      const int own = dup(fd);
      if (own >= 0) sound.reset(sf.open_fd(own, SFM_READ, &sf_info, 1));
    } else if (stream) {
      // libsndfile keeps its own copy of the calls.
      SF_VIRTUAL_IO io = PipeStream::calls();
      sound.reset(sf.open_virtual(&io, SFM_READ, &sf_info, stream.get()));
    } else {
      SF_VIRTUAL_IO io = MemoryFile::calls();
      memory->position = 0;
      sound.reset(sf.open_virtual(&io, SFM_READ, &sf_info, memory.get()));
    }
    if (!sound && alone) {
      open_error = sf.error(nullptr);
      decoder_reason = sf.strerror(nullptr);
    }
  };
  // A pipe's stream cannot be opened twice: it opens alone at once.
  if (!stream) {
    const std::shared_lock<std::shared_mutex> turn(sndfile_open_turns());
    open_sound(false);
  }
  if (!sound) {
    const std::unique_lock<std::shared_mutex> turn(sndfile_open_turns());
    open_sound(true);
  }
  if (!sound && open_error == SF_ERR_UNRECOGNISED_FORMAT) {
    // A signature by chance, in headerless PCM: read as such. A pipe's
    // bytes are all in memory then.
    AudioOpening pcm;
    if (regular) {
      if (lseek(fd, 0, SEEK_SET) != 0) throw RunFailure(read_error_text(role, file.name));
    } else if (stream) {
      // What libsndfile looked at is still held (it is within the head),
      // and the rest of the pipe follows it.
      if (stream->base != 0 || stream->failed) throw RunFailure(read_error_text(role, file.name));
      pcm.pcm_ends = stream->at_end;
      pcm.pcm_ahead = std::move(stream->kept);
    } else {
      pcm.pcm_ends = true;
      pcm.pcm_ahead = memory->whole();
    }
    return pcm;
  }
  if (!sound) {
    throw RunFailure(unusable_signal_text(
        role, file.name,
        "looks like " + container_name + " audio but cannot be read (" + decoder_reason + ")"));
  }

  const Container& container = container_of(sf_info.format);
  std::string faults;
  auto fault = [&faults](const std::string& text) {
    faults += faults.empty() ? "" : ", ";
    faults += text;
  };
  if (sf_info.channels != 1) {
    fault(sf_info.channels == 2 ? std::string("stereo")
                                : std::to_string(sf_info.channels) + " channels");
  }
  if ((sf_info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    fault(encoding_text(sf_info.format));
  }
  const bool other_rate = sf_info.samplerate != sampling_frequency;
  if (other_rate) {
    fault(std::to_string(sf_info.samplerate) + " Hz, but " +
          (rate_origin.empty() ? "-r " + std::to_string(sampling_frequency) : rate_origin));
  }
  if (!faults.empty()) {
    throw RunFailure(unusable_signal_text(
        role, file.name, std::string(container.text) + " audio, " + faults,
        rate_origin.empty() || !other_rate ? "the -r rate" : "the pair's rate"));
  }
  SignalFormat format;
  format.format = container.record_name;
  format.bytes = regular ? ahead.file_size : -1;
  // A length too large to be true is libsndfile's "not known".
  format.samples =
      sf_info.frames < SF_COUNT_MAX / 2 ? static_cast<int64_t>(sf_info.frames) : -1;
  // Through a pipe decoded as it arrives, the length is what it decodes to.
  if (stream) format.samples = -1;
  AudioOpening audio;
  audio.reader = std::make_unique<SndfileReader>(sound.release(), std::move(memory),
                                                 std::move(stream), std::move(format), role,
                                                 file.name, regular ? fd : -1);
  return audio;
}

}  // namespace tarvik
