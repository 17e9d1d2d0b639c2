#include "files/sample_reader.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "files/run_failure.h"
#include "files/run_files.h"

namespace tarvik {

std::string read_error_text(FileRole role, const std::string& name) {
  return std::string("Error reading ") + role_text(role) + " file: " + name + " !!\n";
}

namespace {

[[noreturn]] void read_failure(FileRole role, const std::string& name) {
  throw RunFailure(read_error_text(role, name));
}

// Sample i of a little-endian byte run, assembled explicitly so that the
// files read the same on any host.
inline int16_t sample_at(const unsigned char* bytes, size_t i) {
  const unsigned value = bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8);
  return static_cast<int16_t>(value >= 0x8000u ? static_cast<int>(value) - 0x10000
                                               : static_cast<int>(value));
}

// Reads a pipe on to its end, or to `limit` samples delivered in all.
void read_on(SampleReader& reader, int64_t delivered, int64_t limit, const bool& at_end) {
  while (!at_end && delivered < limit) {
    const int want = static_cast<int>(std::min<int64_t>(4096, limit - delivered));
    delivered += reader.skip(want);
  }
}

// ---------------------------------------------------------------------------
// Headerless PCM

class PcmReader final : public SampleReader {
 public:
  // Bytes of a regular file taken per read call.
  static constexpr size_t kBlockBytes = 64 * 1024;

  // `ahead`: bytes already taken from the file (a pipe's look-ahead), served
  // first; `ahead_ends`: they are all the file holds.
  PcmReader(const NamedFile& file, FileRole role, std::vector<unsigned char> ahead,
            bool ahead_ends)
      : file_(file.get()), name_(file.name), role_(role), bytes_(std::move(ahead)) {
    struct stat info;
    const int fd = fileno(file_);
    const bool known = fstat(fd, &info) == 0;
    whole_blocks_ = known && S_ISREG(info.st_mode);
    fifo_ = known && S_ISFIFO(info.st_mode);
    if (whole_blocks_) {
      format_.bytes = static_cast<int64_t>(info.st_size);
      format_.samples = static_cast<int64_t>(info.st_size / 2);
    }
    end_ = bytes_.size();
    ended_ = ahead_ends;
    // Room for a block behind the unread tail of the last one.
    if (bytes_.size() < kBlockBytes + 2 * 4096) bytes_.resize(kBlockBytes + 2 * 4096);
  }

  int read(int16_t* dst, int count) override {
    const int whole = take(count);
    const unsigned char* bytes = bytes_.data() + begin_;
    for (int i = 0; i < whole; ++i) dst[i] = sample_at(bytes, static_cast<size_t>(i));
    begin_ += 2 * static_cast<size_t>(whole);
    return whole;
  }

  int skip(int count) override {
    const int whole = take(count);
    begin_ += 2 * static_cast<size_t>(whole);
    return whole;
  }

  SignalLength length(int64_t limit) override {
    if (format_.samples >= 0) return {format_.samples, true};
    if (fifo_) read_on(*this, delivered_, limit, at_end_);
    return {delivered_, at_end_};
  }

  const SignalFormat& format() const override { return format_; }

 private:
  // Makes up to `count` samples available; returns how many are.
  int take(int count) {
    if (count <= 0) return 0;
    const size_t have = fill(2 * static_cast<size_t>(count));
    const int whole = have / 2 < static_cast<size_t>(count) ? static_cast<int>(have / 2) : count;
    if (whole < count) at_end_ = true;
    delivered_ += whole;
    return whole;
  }

  // Makes at least `want` bytes available unless the file ends first;
  // returns the number available.
  size_t fill(size_t want) {
    while (end_ - begin_ < want && !ended_) {
      // Move the unread tail to the front, then read behind it.
      const size_t kept = end_ - begin_;
      std::memmove(bytes_.data(), bytes_.data() + begin_, kept);
      begin_ = 0;
      end_ = kept;
      // Whole blocks from a regular file, which the stream hands over
      // without copying them through its own buffer; from anything else
      // only what is asked for.
      const size_t ask = whole_blocks_ ? kBlockBytes : want - end_;
      if (bytes_.size() < end_ + ask) bytes_.resize(end_ + ask);
      const size_t got = std::fread(bytes_.data() + end_, 1, ask, file_);
      end_ += got;
      if (got < ask) {
        if (std::ferror(file_)) read_failure(role_, name_);
        ended_ = true;
      }
    }
    return end_ - begin_;
  }

  std::FILE* file_;
  std::string name_;
  FileRole role_;
  bool whole_blocks_ = false;
  bool fifo_ = false;
  SignalFormat format_;
  std::vector<unsigned char> bytes_;
  size_t begin_ = 0;  // first unread byte of bytes_
  size_t end_ = 0;    // end of the bytes read
  bool ended_ = false;
  bool at_end_ = false;    // a read came up short
  int64_t delivered_ = 0;  // samples handed out or stepped over
};

// ---------------------------------------------------------------------------
// Audio files through libsndfile

// A pipe's audio file, held whole for libsndfile's virtual file calls.
struct MemoryFile {
  std::vector<unsigned char> data;
  sf_count_t position = 0;

  static sf_count_t get_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->data.size());
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    MemoryFile& m = *static_cast<MemoryFile*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m.data.size());
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target += m.position;
    if (whence == SEEK_END) target += size;
    if (target < 0 || target > size) return -1;
    m.position = target;
    return m.position;
  }
  static sf_count_t read(void* dst, sf_count_t count, void* user) {
    MemoryFile& m = *static_cast<MemoryFile*>(user);
    const sf_count_t left = static_cast<sf_count_t>(m.data.size()) - m.position;
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    std::memcpy(dst, m.data.data() + m.position, static_cast<size_t>(n));
    m.position += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return static_cast<MemoryFile*>(user)->position; }
};

class SndfileReader final : public SampleReader {
 public:
  // Frames decoded per libsndfile call (64 KiB of samples, as the blocks
  // of headerless PCM).
  static constexpr int kBlockFrames = 32 * 1024;

  SndfileReader(SNDFILE* sound, std::unique_ptr<MemoryFile> memory, SignalFormat format,
                FileRole role, std::string name)
      : sound_(sound), memory_(std::move(memory)), format_(std::move(format)), role_(role),
        name_(std::move(name)), block_(kBlockFrames) {}
  ~SndfileReader() override { sf_close(sound_); }
  SndfileReader(const SndfileReader&) = delete;
  SndfileReader& operator=(const SndfileReader&) = delete;

  int read(int16_t* dst, int count) override { return serve(dst, count); }
  int skip(int count) override { return serve(nullptr, count); }

  SignalLength length(int64_t) override { return {format_.samples, true}; }
  const SignalFormat& format() const override { return format_; }

 private:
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
    if (done < count && failed_) read_failure(role_, name_);
    return done;
  }

  // The one place where libsndfile decodes: a short block is the end of
  // the signal, unless libsndfile reports an error.
  void decode_block() {
    const sf_count_t got = sf_readf_short(sound_, block_.data(), kBlockFrames);
    begin_ = 0;
    end_ = got > 0 ? static_cast<size_t>(got) : 0;
    if (got < kBlockFrames) {
      ended_ = true;
      failed_ = sf_error(sound_) != SF_ERR_NO_ERROR;
    }
  }

  SNDFILE* sound_;
  std::unique_ptr<MemoryFile> memory_;  // a pipe's audio file, decoded from memory
  SignalFormat format_;
  FileRole role_;
  std::string name_;
  std::vector<int16_t> block_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Telling the kinds apart

// Bytes looked at to tell an audio file from headerless PCM.
constexpr size_t kSignatureBytes = 12;

// The signatures of the containers looked for, and their names in messages.
struct Signature {
  const char* bytes;
  size_t offset;
  const char* name;
};

const Signature kSignatures[] = {
    {"RIFF", 0, "WAV"},  {"RIFX", 0, "WAV"},    {"RF64", 0, "RF64"}, {"BW64", 0, "RF64"},
    {"FORM", 0, "AIFF"}, {"fLaC", 0, "FLAC"},   {"OggS", 0, "Ogg"},  {"caff", 0, "CAF"},
    {".snd", 0, "AU"},   {"dns.", 0, "AU"},     {"riff", 0, "W64"},  {"NIST_1A", 0, "NIST"},
    // MPEG audio behind an ID3 tag (a bare MPEG stream has no signature).
    {"ID3", 0, "MPEG"},
};

// libsndfile keeps the error of a failed open in one variable of its own
// for the whole process: opens on several threads take turns, so that each
// reads its own error.
std::mutex& sndfile_open_turns() {
  static std::mutex turns;
  return turns;
}

const char* signature_name(const unsigned char* bytes, size_t size) {
  for (const Signature& s : kSignatures) {
    const size_t length = std::strlen(s.bytes);
    if (s.offset + length <= size && std::memcmp(bytes + s.offset, s.bytes, length) == 0) {
      return s.name;
    }
  }
  return nullptr;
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

RunFailure unusable(FileRole role, const std::string& name, const std::string& what) {
  return RunFailure("Unusable " + std::string(role_text(role)) + " file: " + name + ": " + what +
                    " (only mono 16-bit PCM at the -r rate is read)\n");
}

// Closes a libsndfile handle unless released.
struct SoundCloser {
  void operator()(SNDFILE* s) const { sf_close(s); }
};

}  // namespace

std::unique_ptr<SampleReader> open_pcm_reader(const NamedFile& file, FileRole role) {
  return std::make_unique<PcmReader>(file, role, std::vector<unsigned char>{}, false);
}

int audio_header_rate(const NamedFile& file) {
  const int fd = fileno(file.get());
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  std::array<unsigned char, kSignatureBytes> head{};
  const ssize_t got = pread(fd, head.data(), head.size(), 0);
  if (got <= 0 || signature_name(head.data(), static_cast<size_t>(got)) == nullptr) return 0;
  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  // Opened by name: a file description of its own, whose offset is not
  // the stream's.
  const std::lock_guard<std::mutex> turn(sndfile_open_turns());
  SNDFILE* sound = sf_open(file.name.c_str(), SFM_READ, &sf_info);
  if (sound == nullptr) return 0;
  sf_close(sound);
  return sf_info.samplerate;
}

std::unique_ptr<SampleReader> open_signal_reader(const NamedFile& file, FileRole role,
                                                 int sampling_frequency) {
  const int fd = fileno(file.get());
  struct stat info;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);

  std::array<unsigned char, kSignatureBytes> head{};
  size_t head_size = 0;
  std::vector<unsigned char> ahead;
  if (regular) {
    // Looked at in place: the stream's read position stays at the start.
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    head_size = got > 0 ? static_cast<size_t>(got) : 0;
  } else {
    head_size = std::fread(head.data(), 1, head.size(), file.get());
    // A short look-ahead is taken for the end of the pipe: an error must
    // not be.
    if (head_size < head.size() && std::ferror(file.get())) read_failure(role, file.name);
    ahead.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_size));
  }
  // A look-ahead cut short was the end of the pipe.
  const bool ahead_ends = !ahead.empty() && ahead.size() < kSignatureBytes;

  const char* looks_like = signature_name(head.data(), head_size);
  if (looks_like == nullptr) {
    return std::make_unique<PcmReader>(file, role, std::move(ahead), ahead_ends);
  }

  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  std::unique_ptr<SNDFILE, SoundCloser> sound;
  std::unique_ptr<MemoryFile> memory;
  int open_error = SF_ERR_NO_ERROR;
  std::string open_error_text;
  if (!regular) {
    // The whole pipe, its first bytes included, decoded from memory.
    memory = std::make_unique<MemoryFile>();
    memory->data = std::move(ahead);
    std::array<unsigned char, 65536> block;
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), file.get());
      memory->data.insert(memory->data.end(), block.begin(),
                          block.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < block.size()) break;
    }
    if (std::ferror(file.get())) read_failure(role, file.name);
  }
  {
    const std::lock_guard<std::mutex> turn(sndfile_open_turns());
    if (regular) {
      // libsndfile gets a descriptor of its own (it shares the file offset,
      // which is set back when the file turns out to be raw after all).
      const int own = dup(fd);
      if (own >= 0) sound.reset(sf_open_fd(own, SFM_READ, &sf_info, 1));
    } else {
      // libsndfile keeps its own copy of the calls.
      SF_VIRTUAL_IO io = {MemoryFile::get_length, MemoryFile::seek, MemoryFile::read,
                          MemoryFile::write, MemoryFile::tell};
      sound.reset(sf_open_virtual(&io, SFM_READ, &sf_info, memory.get()));
    }
    if (!sound) {
      open_error = sf_error(nullptr);
      open_error_text = sf_strerror(nullptr);
    }
  }
  if (regular && !sound && open_error == SF_ERR_UNRECOGNISED_FORMAT &&
      lseek(fd, 0, SEEK_SET) != 0) {
    read_failure(role, file.name);
  }
  if (!sound && open_error == SF_ERR_UNRECOGNISED_FORMAT) {
    // A signature by chance, in headerless PCM: read as such. A pipe's
    // bytes are all in memory then.
    if (regular) return std::make_unique<PcmReader>(file, role, std::vector<unsigned char>{}, false);
    return std::make_unique<PcmReader>(file, role, std::move(memory->data), true);
  }
  if (!sound) {
    throw unusable(role, file.name,
                   std::string("looks like ") + looks_like + " audio but cannot be read (" +
                       open_error_text + ")");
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
  if (sf_info.samplerate != sampling_frequency) {
    fault(std::to_string(sf_info.samplerate) + " Hz, but -r " +
          std::to_string(sampling_frequency));
  }
  if (!faults.empty()) {
    throw unusable(role, file.name, std::string(container.text) + " audio, " + faults);
  }
  SignalFormat format;
  format.format = container.record_name;
  format.bytes = regular ? static_cast<int64_t>(info.st_size) : -1;
  format.samples = static_cast<int64_t>(sf_info.frames);
  return std::make_unique<SndfileReader>(sound.release(), std::move(memory), std::move(format),
                                         role, file.name);
}

}  // namespace tarvik
