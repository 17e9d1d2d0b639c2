#include "run/audio_input.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "run/pcm16_input.h"
#include "run/run_failure.h"

namespace tarvik {

namespace {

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

// 80640 -> "80,640", as the messages about sample counts write them.
std::string grouped(int64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > (digits[0] == '-' ? 1 : 0); at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

RunFailure read_error(const char* role, const std::string& name) {
  return RunFailure(std::string("Error reading ") + role + " file: " + name + " !!\n");
}

// libsndfile's reason without its "Error : " and final full stop.
std::string decoder_reason(SNDFILE* sound) {
  std::string reason = sf_strerror(sound);
  if (reason.rfind("Error : ", 0) == 0) reason.erase(0, 8);
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

RunFailure unusable(const char* role, const std::string& name, const std::string& what) {
  return RunFailure("Unusable " + std::string(role) + " file: " + name + ": " + what +
                    " (only mono 16-bit PCM at the -r rate is read)\n");
}

}  // namespace

// A pipe's audio file, held whole for libsndfile's virtual file calls.
struct AudioSource::Memory {
  std::vector<unsigned char> data;
  sf_count_t position = 0;

  static sf_count_t get_length(void* user) {
    return static_cast<sf_count_t>(static_cast<Memory*>(user)->data.size());
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    Memory& m = *static_cast<Memory*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m.data.size());
    sf_count_t target = offset;
    if (whence == SEEK_CUR) target += m.position;
    if (whence == SEEK_END) target += size;
    if (target < 0 || target > size) return -1;
    m.position = target;
    return m.position;
  }
  static sf_count_t read(void* dst, sf_count_t count, void* user) {
    Memory& m = *static_cast<Memory*>(user);
    const sf_count_t left = static_cast<sf_count_t>(m.data.size()) - m.position;
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    std::memcpy(dst, m.data.data() + m.position, static_cast<size_t>(n));
    m.position += n;
    return n;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return static_cast<Memory*>(user)->position; }
};

AudioSource::~AudioSource() {
  if (sound_ != nullptr) sf_close(sound_);
}

void AudioSource::open(const NamedFile& file, const char* role,
                       int sampling_frequency) {
  const int fd = fileno(file.get());
  struct stat info;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  fifo_ = !regular && S_ISFIFO(info.st_mode);

  std::array<unsigned char, kSignatureBytes> head{};
  size_t head_size = 0;
  if (regular) {
    // Looked at in place: the stream's read position stays at the start.
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    head_size = got > 0 ? static_cast<size_t>(got) : 0;
    format_.bytes = static_cast<int64_t>(info.st_size);
  } else {
    head_size = std::fread(head.data(), 1, head.size(), file.get());
    // A short look-ahead is taken for the end of the pipe later on: an
    // error must not be.
    if (head_size < head.size() && std::ferror(file.get())) {
      throw RunFailure(std::string("Error reading ") + role + " file: " + file.name + " !!\n");
    }
    ahead_.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(head_size));
  }

  const char* looks_like = signature_name(head.data(), head_size);
  if (looks_like == nullptr) {
    if (regular) format_.samples = static_cast<int64_t>(info.st_size / 2);
    return;
  }

  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  if (regular) {
    // libsndfile gets a descriptor of its own (it shares the file offset,
    // which is set back when the file turns out to be raw after all).
    const int own = dup(fd);
    if (own >= 0) sound_ = sf_open_fd(own, SFM_READ, &sf_info, 1);
    if (sound_ == nullptr && own >= 0 && sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT &&
        lseek(fd, 0, SEEK_SET) != 0) {
      throw RunFailure(std::string("Error reading ") + role + " file: " + file.name + " !!\n");
    }
  } else {
    // The whole pipe, its first bytes included, decoded from memory.
    memory_ = std::make_unique<Memory>();
    memory_->data = std::move(ahead_);
    ahead_.clear();
    std::array<unsigned char, 65536> block;
    for (;;) {
      const size_t got = std::fread(block.data(), 1, block.size(), file.get());
      memory_->data.insert(memory_->data.end(), block.begin(),
                           block.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < block.size()) break;
    }
    if (std::ferror(file.get())) {
      throw RunFailure(std::string("Error reading ") + role + " file: " + file.name + " !!\n");
    }
    // libsndfile keeps its own copy of the calls.
    SF_VIRTUAL_IO io = {Memory::get_length, Memory::seek, Memory::read, Memory::write,
                        Memory::tell};
    sound_ = sf_open_virtual(&io, SFM_READ, &sf_info, memory_.get());
  }
  if (sound_ == nullptr && sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) {
    // A signature by chance, in headerless PCM: read as such, as before.
    if (regular) {
      format_.samples = static_cast<int64_t>(info.st_size / 2);
    } else {
      ahead_ = std::move(memory_->data);
      ahead_whole_ = true;
      memory_.reset();
    }
    return;
  }
  if (sound_ == nullptr) {
    throw unusable(role, file.name,
                   std::string("looks like ") + looks_like + " audio but cannot be read (" +
                       sf_strerror(nullptr) + ")");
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
  format_.format = container.record_name;
  // A length too large to be true is libsndfile's "not known".
  format_.samples =
      sf_info.frames < SF_COUNT_MAX / 2 ? static_cast<int64_t>(sf_info.frames) : -1;
}

int AudioSource::read(const NamedFile& file, const char* role, int16_t* dst, int count) {
  if (count <= 0) return 0;
  int done = 0;
  if (sound_ != nullptr) {
    const sf_count_t got = sf_readf_short(sound_, dst, count);
    // The decoder's error is set by the read that met it, also when that
    // read still filled the block: every read is asked.
    if (sf_error(sound_) != SF_ERR_NO_ERROR) {
      throw read_error(role, file.name)
          .with_note("tarvik: " + std::string(role) + " file " + file.name +
                     ": the decoder failed after " + grouped(delivered_ + got) + " samples: " +
                     decoder_reason(sound_) + "\n");
    }
    done = static_cast<int>(got);
    // A container that ends before the samples its header announces is
    // cut short or damaged.
    if (done < count && format_.samples >= 0 && delivered_ + done < format_.samples) {
      throw read_error(role, file.name)
          .with_note("tarvik: " + std::string(role) + " file " + file.name + " holds " +
                     grouped(delivered_ + done) + " of the " + grouped(format_.samples) +
                     " samples its header announces\n");
    }
  } else {
    // The bytes read ahead from a pipe come first, two to a sample.
    while (done < count && ahead_used_ + 2 <= ahead_.size()) {
      const unsigned value = ahead_[ahead_used_] | (static_cast<unsigned>(ahead_[ahead_used_ + 1]) << 8);
      dst[done++] = static_cast<int16_t>(value >= 0x8000u ? static_cast<int>(value) - 0x10000
                                                          : static_cast<int>(value));
      ahead_used_ += 2;
    }
    // A look-ahead cut short was the end of the pipe.
    const bool ended = ahead_whole_ || (!ahead_.empty() && ahead_.size() < kSignatureBytes);
    if (done < count && !ended) done += read_pcm16(file, role, dst + done, count - done);
  }
  if (done < count) at_end_ = true;
  delivered_ += done;
  return done;
}

SignalLength AudioSource::length(const NamedFile& file, const char* role, int64_t limit) {
  if (sound_ != nullptr && !at_end_) {
    // The length of an audio file is the count it decodes to: the rest is
    // decoded (and a decoder error or a short container found) here.
    std::array<int16_t, 4096> scratch;
    while (!at_end_) read(file, role, scratch.data(), static_cast<int>(scratch.size()));
    format_.samples = delivered_;
  }
  if (format_.samples >= 0) return {format_.samples, true};
  if (fifo_) {
    std::array<int16_t, 4096> scratch;
    while (!at_end_ && delivered_ < limit) {
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(scratch.size()), limit - delivered_);
      read(file, role, scratch.data(), static_cast<int>(want));
    }
    return {delivered_, at_end_};
  }
  return {delivered_, at_end_};
}

void open_signal_inputs(RunSettings& settings) {
  const int fs = static_cast<int>(settings.Fs);
  settings.original_file.audio = std::make_shared<AudioSource>();
  settings.original_file.audio->open(settings.original_file, "reference input", fs);
  settings.processed_file.audio = std::make_shared<AudioSource>();
  settings.processed_file.audio->open(settings.processed_file, "evaluated input", fs);
}

int read_signal(const NamedFile& source, const char* role, int16_t* dst, int count) {
  if (source.audio) return source.audio->read(source, role, dst, count);
  return read_pcm16(source, role, dst, count);
}

}  // namespace tarvik
