#include "files/sample_reader.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/text_look.h"

namespace tarvik {

std::string read_error_text(FileRole role, const std::string& name) {
  return std::string("Error reading ") + role_text(role) + " file: " + name + " !!\n";
}

namespace {

// Makes new elements without a value: a byte buffer that reads fill before
// anything reads it need not be zeroed first, and is then touched page by
// page only as the file fills it (a short file never touches most of a
// block's pages).
template <typename T>
struct LeftUninitialised : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUninitialised<U>;
  };
  LeftUninitialised() = default;
  template <typename U>
  LeftUninitialised(const LeftUninitialised<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes read from a file.
using Bytes = std::vector<unsigned char, LeftUninitialised<unsigned char>>;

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

// 80640 -> "80,640", as the messages about sample counts write them.
std::string grouped(int64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > (digits[0] == '-' ? 1 : 0); at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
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
  PcmReader(const NamedFile& file, FileRole role, Bytes ahead,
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
  Bytes bytes_;
  size_t begin_ = 0;  // first unread byte of bytes_
  size_t end_ = 0;    // end of the bytes read
  bool ended_ = false;
  bool at_end_ = false;    // a read came up short
  int64_t delivered_ = 0;  // samples handed out or stepped over
};

// ---------------------------------------------------------------------------
// Audio files through libsndfile

// A pipe's audio file, held whole for libsndfile's virtual file calls, in
// chunks of 1 MiB: a store that grew by reallocation would hold the old
// copy beside the new one each time it grew, twice the bound at the peak.
struct MemoryFile {
  static constexpr size_t kChunkBytes = size_t{1} << 20;
  std::vector<Bytes> chunks;
  sf_count_t size = 0;
  sf_count_t position = 0;

  // Appends bytes after those held.
  void append(const unsigned char* bytes, size_t count) {
    while (count > 0) {
      if (chunks.empty() || chunks.back().size() == kChunkBytes) {
        chunks.emplace_back();
        chunks.back().reserve(kChunkBytes);
      }
      Bytes& last = chunks.back();
      const size_t n = std::min(count, kChunkBytes - last.size());
      last.insert(last.end(), bytes, bytes + n);
      bytes += n;
      count -= n;
      size += static_cast<sf_count_t>(n);
    }
  }
  // All the bytes in one piece (the chunks are given up).
  Bytes whole() {
    Bytes out;
    out.reserve(static_cast<size_t>(size));
    for (Bytes& chunk : chunks) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      Bytes().swap(chunk);
    }
    return out;
  }

  static sf_count_t get_length(void* user) { return static_cast<MemoryFile*>(user)->size; }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    MemoryFile& m = *static_cast<MemoryFile*>(user);
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target += m.position;
    if (whence == SEEK_END) target += m.size;
    if (target < 0 || target > m.size) return -1;
    m.position = target;
    return m.position;
  }
  static sf_count_t read(void* dst, sf_count_t count, void* user) {
    MemoryFile& m = *static_cast<MemoryFile*>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, m.size - m.position));
    auto* out = static_cast<unsigned char*>(dst);
    for (sf_count_t done = 0; done < n;) {
      const size_t at = static_cast<size_t>(m.position + done);
      const Bytes& chunk = m.chunks[at / kChunkBytes];
      const size_t from = at % kChunkBytes;
      const size_t take = std::min(static_cast<size_t>(n - done), chunk.size() - from);
      std::memcpy(out + done, chunk.data() + from, take);
      done += static_cast<sf_count_t>(take);
    }
    m.position += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return static_cast<MemoryFile*>(user)->position; }
};

// A pipe's audio file decoded as it arrives, for the containers whose
// data chunk may come last (WAV, RF64, AIFF, AU): libsndfile reads the
// header, seeks about in it, and then reads the samples in order. The bytes
// are kept from a little before the read position on (and the first
// kHeadBytes whole, where the header is); older ones are let go, so that
// the memory held stays the same however long the pipe. A seek beyond what
// has arrived is refused rather than read up to: libsndfile then takes the
// header as it stands (a seek past the data, to look for chunks after it,
// is the only one of that kind).
struct PipeStream {
  static constexpr int64_t kHeadBytes = 1 << 20;
  static constexpr int64_t kBehindBytes = 256 * 1024;
  static constexpr size_t kReadBytes = 64 * 1024;

  std::FILE* file = nullptr;
  Bytes kept;  // bytes [base, received)
  int64_t base = 0;
  int64_t received = 0;
  int64_t position = 0;
  bool at_end = false;
  bool failed = false;  // a read error of the pipe

  // Reads on until `upto` bytes have arrived, or the end.
  void fill(int64_t upto) {
    while (!at_end && received < upto) {
      const size_t old = kept.size();
      kept.resize(old + kReadBytes);
      const size_t got = std::fread(kept.data() + old, 1, kReadBytes, file);
      kept.resize(old + got);
      received += static_cast<int64_t>(got);
      if (got < kReadBytes) {
        at_end = true;
        failed = std::ferror(file) != 0;
      }
    }
  }

  // Lets go of what lies well behind the read position (never the head).
  void compact() {
    const int64_t keep_from = position - kBehindBytes;
    if (keep_from < kHeadBytes || keep_from < base + kHeadBytes) return;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep_from - base));
    base = keep_from;
  }

  // A pipe that ended within its first block has its length, as a file
  // does; a longer one's is not known: a length beyond any pipe, so that
  // libsndfile trusts the header's sizes and reads until the data ends.
  static sf_count_t get_length(void* user) {
    const PipeStream& p = *static_cast<const PipeStream*>(user);
    return p.at_end ? p.received : static_cast<sf_count_t>(1) << 62;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    PipeStream& p = *static_cast<PipeStream*>(user);
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target += p.position;
    if (whence == SEEK_END) return -1;
    if (target < p.base) return -1;
    if (target > p.received) {
      if (target > kHeadBytes && !p.at_end) return -1;
      p.fill(target);
      // Beyond the end of an ended pipe, as beyond the end of a file: the
      // seek stands and reads give nothing.
      if (target > p.received && !p.at_end) return -1;
    }
    p.position = target;
    return p.position;
  }
  static sf_count_t read(void* dst, sf_count_t count, void* user) {
    PipeStream& p = *static_cast<PipeStream*>(user);
    if (p.position < p.base || count <= 0) return 0;
    p.fill(p.position + count);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, p.received - p.position));
    if (n == 0) return 0;
    std::memcpy(dst, p.kept.data() + (p.position - p.base), static_cast<size_t>(n));
    p.position += n;
    p.compact();
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return static_cast<PipeStream*>(user)->position; }
};

class SndfileReader final : public SampleReader {
 public:
  // Frames decoded per libsndfile call (64 KiB of samples, as the blocks
  // of headerless PCM).
  static constexpr int kBlockFrames = 32 * 1024;

  SndfileReader(SNDFILE* sound, std::unique_ptr<MemoryFile> memory,
                std::unique_ptr<PipeStream> stream, SignalFormat format, FileRole role,
                std::string name)
      : sound_(sound), memory_(std::move(memory)), stream_(std::move(stream)),
        format_(std::move(format)), role_(role), name_(std::move(name)), block_(kBlockFrames) {}
  ~SndfileReader() override { sf_close(sound_); }
  SndfileReader(const SndfileReader&) = delete;
  SndfileReader& operator=(const SndfileReader&) = delete;

  int read(int16_t* dst, int count) override { return serve(dst, count); }
  int skip(int count) override { return serve(nullptr, count); }

  // The length of an audio file is the count it decodes to: the rest is
  // decoded here (and a decoder error or a short container found).
  // A pipe decoded as it arrives is read on no further than `limit`
  // samples in all, as a pipe of headerless PCM is.
  SignalLength length(int64_t limit) override {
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
    const sf_count_t got = sf_readf_short(sound_, block_.data(), kBlockFrames);
    begin_ = 0;
    end_ = got > 0 ? static_cast<size_t>(got) : 0;
    decoded_ += static_cast<int64_t>(end_);
    const std::string file = "tarvik: " + std::string(role_text(role_)) + " file " + name_;
    if (stream_ != nullptr && stream_->failed) {
      ended_ = failed_ = true;
      failure_note_.clear();
    } else if (sf_error(sound_) != SF_ERR_NO_ERROR) {
      ended_ = failed_ = true;
      std::string reason = sf_strerror(sound_);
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
  std::string failure_note_;  // the cause of a failed decode, for standard error
};

// ---------------------------------------------------------------------------
// Telling the kinds apart

// Bytes of a signal looked at before it is read: the signatures, and
// whether the input is text.
constexpr size_t kLookBytes = 4096;
// Bytes of a VAD or mask file looked at for an audio header.
constexpr size_t kSignatureBytes = 12;

// The signatures of the containers looked for, and their names in messages.
// Those that libsndfile opens are read; the others are well-known formats
// it cannot read, refused by name rather than read as samples.
struct Signature {
  const char* bytes;
  size_t length;  // bytes of the signature (it may hold a NUL)
  size_t offset;
  const char* name;
  bool opened;
};

constexpr Signature kSignatures[] = {
    // Opened with libsndfile.
    {"RIFF", 4, 0, "WAV", true},
    {"RIFX", 4, 0, "WAV", true},
    {"RF64", 4, 0, "RF64", true},
    {"BW64", 4, 0, "RF64", true},
    {"FORM", 4, 0, "AIFF", true},
    {"fLaC", 4, 0, "FLAC", true},
    {"OggS", 4, 0, "Ogg", true},
    {"caff", 4, 0, "CAF", true},
    {".snd", 4, 0, "AU", true},
    {"dns.", 4, 0, "AU", true},
    {"riff", 4, 0, "W64", true},
    {"NIST_1A", 7, 0, "NIST", true},
    // MPEG audio behind an ID3 tag (a bare MPEG stream has no signature).
    {"ID3", 3, 0, "MPEG", true},
    // Known, and not read by libsndfile.
    {"wvpk", 4, 0, "WavPack", false},
    {"MAC ", 4, 0, "Monkey's Audio", false},
    {"#!AMR", 5, 0, "AMR", false},
    {"TTA1", 4, 0, "TTA", false},
    {"MPCK", 4, 0, "Musepack", false},
    {"MP+", 3, 0, "Musepack", false},
    {"OFR ", 4, 0, "OptimFROG", false},
    {"ajkg", 4, 0, "Shorten", false},
    {"tBaK", 4, 0, "TAK", false},
    {"ftyp", 4, 4, "MP4 (AAC or ALAC)", false},
    {"\x30\x26\xb2\x75\x8e\x66\xcf\x11", 8, 0, "ASF (WMA)", false},
    {"\x1a\x45\xdf\xa3", 4, 0, "Matroska (WebM)", false},
    {".ra\xfd", 4, 0, "RealAudio", false},
    {".RMF", 4, 0, "RealMedia", false},
    {"PK\x03\x04", 4, 0, "ZIP archive", false},
    {"\xfd" "7zXZ", 5, 0, "xz archive", false},
};

// libsndfile keeps the error of a failed open in one variable of its own
// for the whole process: opens on several threads take turns, so that each
// reads its own error.
std::mutex& sndfile_open_turns() {
  static std::mutex turns;
  return turns;
}

const Signature* find_signature(const unsigned char* bytes, size_t size) {
  for (const Signature& s : kSignatures) {
    if (s.offset + s.length <= size && std::memcmp(bytes + s.offset, s.bytes, s.length) == 0) {
      return &s;
    }
  }
  return nullptr;
}

// GSM 06.10 frames without a container: 33 bytes each, every one starting
// with the 4-bit signature 0xD. Taken for GSM only when the look-ahead holds
// at least 16 frames that all start so (and, for a regular file, its size is
// a whole number of frames).
bool looks_like_gsm(const unsigned char* bytes, size_t size, int64_t file_size) {
  constexpr size_t kFrameBytes = 33;
  if (size < 16 * kFrameBytes) return false;
  if (file_size >= 0 && file_size % static_cast<int64_t>(kFrameBytes) != 0) return false;
  for (size_t at = 0; at + kFrameBytes <= size; at += kFrameBytes) {
    if ((bytes[at] & 0xF0) != 0xD0) return false;
  }
  return true;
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
  // A VAD or mask file is headerless: an audio file given as one would be
  // read as flags or values.
  const int fd = fileno(file.get());
  struct stat info;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::array<unsigned char, kSignatureBytes> head{};
  size_t head_size = 0;
  Bytes ahead;
  if (regular) {
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    head_size = got > 0 ? static_cast<size_t>(got) : 0;
  } else if (S_ISFIFO(info.st_mode)) {
    head_size = std::fread(head.data(), 1, head.size(), file.get());
    if (head_size < head.size() && std::ferror(file.get())) read_failure(role, file.name);
    ahead.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_size));
  }
  if (const Signature* s = find_signature(head.data(), head_size)) {
    throw RunFailure("Unusable " + std::string(role_text(role)) + " file: " + file.name +
                     ": it starts as " + (s->opened ? "a " : "") + s->name +
                     (s->opened ? " audio file" : " data") +
                     " does; the file must hold headerless 16-bit values, " +
                     (role == FileRole::kVad ? "one per frame\n" : "one per sample\n"));
  }
  const bool ahead_ends = !ahead.empty() && ahead.size() < kSignatureBytes;
  return std::make_unique<PcmReader>(file, role, std::move(ahead), ahead_ends);
}

int audio_header_rate(const NamedFile& file) {
  const int fd = fileno(file.get());
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  std::array<unsigned char, kSignatureBytes> head{};
  const ssize_t got = pread(fd, head.data(), head.size(), 0);
  const Signature* signature = got > 0 ? find_signature(head.data(), static_cast<size_t>(got)) : nullptr;
  if (signature == nullptr || !signature->opened) return 0;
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
                                                 int sampling_frequency,
                                                 int64_t pipe_memory_bytes) {
  const int fd = fileno(file.get());
  struct stat info;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);

  std::vector<unsigned char> head(kLookBytes);
  size_t head_size = 0;
  Bytes ahead;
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
  const bool ahead_ends = !ahead.empty() && ahead.size() < kLookBytes;

  const Signature* signature = find_signature(head.data(), head_size);
  if (signature != nullptr && !signature->opened) {
    throw unusable(role, file.name, std::string(signature->name) + " cannot be read");
  }
  if (signature == nullptr &&
      looks_like_gsm(head.data(), head_size, regular ? static_cast<int64_t>(info.st_size) : -1)) {
    throw unusable(role, file.name, "GSM 06.10 frames without a header cannot be read");
  }
  if (signature == nullptr && looks_like_text(head.data(), head_size, kLookBytes)) {
    throw RunFailure("Unusable " + std::string(role_text(role)) + " file: " + file.name +
                     (head_size < kLookBytes ? ": its " : ": its first ") +
                     std::to_string(head_size) + " bytes are text, not 16-bit samples\n");
  }
  if (signature == nullptr) {
    return std::make_unique<PcmReader>(file, role, std::move(ahead), ahead_ends);
  }
  const char* looks_like = signature->name;

  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  std::unique_ptr<SNDFILE, SoundCloser> sound;
  std::unique_ptr<MemoryFile> memory;
  std::unique_ptr<PipeStream> stream;
  int open_error = SF_ERR_NO_ERROR;
  std::string open_error_text;
  const std::string container_name = looks_like;
  const bool streams = container_name == "WAV" || container_name == "RF64" ||
                       container_name == "AIFF" || container_name == "AU";
  if (!regular && streams) {
    stream = std::make_unique<PipeStream>();
    stream->file = file.get();
    stream->kept = std::move(ahead);
    stream->received = static_cast<int64_t>(stream->kept.size());
    stream->at_end = ahead_ends;
    // The first block is there before libsndfile asks for the length.
    stream->fill(static_cast<int64_t>(PipeStream::kReadBytes));
  } else if (!regular) {
    // The whole pipe, its first bytes included, decoded from memory, up to
    // the bound.
    memory = std::make_unique<MemoryFile>();
    memory->append(ahead.data(), ahead.size());
    Bytes().swap(ahead);
    std::array<unsigned char, 65536> block;
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), file.get());
      memory->append(block.data(), got);
      if (static_cast<int64_t>(memory->size) > pipe_memory_bytes) {
        throw RunFailure("Unusable " + std::string(role_text(role)) + " file: " + file.name +
                         ": " + container_name +
                         " audio through a pipe is held whole in memory to be decoded, and "
                         "it holds more than " + std::to_string(pipe_memory_bytes >> 20) +
                         " MiB (give it as a file, or raise the bound with --pipe-memory MIB)\n");
      }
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
    } else if (stream) {
      SF_VIRTUAL_IO io = {PipeStream::get_length, PipeStream::seek, PipeStream::read,
                          PipeStream::write, PipeStream::tell};
      sound.reset(sf_open_virtual(&io, SFM_READ, &sf_info, stream.get()));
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
    if (regular) return std::make_unique<PcmReader>(file, role, Bytes{}, false);
    if (stream) {
      // What libsndfile looked at is still held (it is within the head),
      // and the rest of the pipe follows it.
      if (stream->base != 0 || stream->failed) read_failure(role, file.name);
      const bool ends = stream->at_end;
      return std::make_unique<PcmReader>(file, role, std::move(stream->kept), ends);
    }
    return std::make_unique<PcmReader>(file, role, memory->whole(), true);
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
  // A length too large to be true is libsndfile's "not known".
  format.samples =
      sf_info.frames < SF_COUNT_MAX / 2 ? static_cast<int64_t>(sf_info.frames) : -1;
  // Through a pipe decoded as it arrives, the length is what it decodes to.
  if (stream) format.samples = -1;
  return std::make_unique<SndfileReader>(sound.release(), std::move(memory), std::move(stream),
                                         std::move(format), role, file.name);
}

}  // namespace tarvik
