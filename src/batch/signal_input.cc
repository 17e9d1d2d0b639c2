/*
 * Opens one input of a pair and delivers it as 16-bit values, either from headerless bytes or
 * through libsndfile. open() chooses between the two by the first four bytes, and from then on a
 * non-null sound_ sends check_audio() and read() down the libsndfile path. open() accepts any
 * channel count, sample type and rate, so check_audio() has to run before an audio file's samples
 * are used. Failures are thrown as PairFailure.
 */
#include "batch/signal_input.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <cstring>

namespace tarvik {
namespace batch {

namespace {

// Containers told by their first bytes, and their names in the record.
struct Signature {
  const char* bytes;
  size_t size;
};
constexpr Signature kSignatures[] = {
    {"RIFF", 4}, {"RIFX", 4}, {"RF64", 4}, {"FORM", 4}, {"fLaC", 4},
    {"OggS", 4}, {".snd", 4}, {"dns.", 4}, {"caff", 4},
};

const char* container_name(int format) {
  // The mask leaves only the container bits, without sample type and byte order.
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV: return "wav";
    case SF_FORMAT_WAVEX: return "wavex";
    case SF_FORMAT_RF64: return "rf64";
    case SF_FORMAT_AIFF: return "aiff";
    case SF_FORMAT_FLAC: return "flac";
    case SF_FORMAT_AU: return "au";
    case SF_FORMAT_OGG: return "ogg";
    case SF_FORMAT_CAF: return "caf";
    default: return "audio";
  }
}

}  // namespace

InputFile::~InputFile() {
  // sound_ reads through file_'s descriptor without owning it (SF_FALSE at the open), so it goes
  // first and fclose closes the descriptor once.
  if (sound_ != nullptr) sf_close(sound_);
  if (file_ != nullptr) std::fclose(file_);
}

void InputFile::open(const std::string& name, const char* role, bool audio_allowed) {
  name_ = name;
  role_ = role;
  const std::string open_error = std::string("Error opening ") + role + " file: " + name + " !!";
  file_ = std::fopen(name.c_str(), "rb");
  if (file_ == nullptr) throw PairFailure(open_error);
  struct stat info;
  // fopen can open a directory for reading on POSIX systems, hence the explicit test.
  if (fstat(fileno(file_), &info) != 0 || S_ISDIR(info.st_mode)) throw PairFailure(open_error);
  device_ = static_cast<int64_t>(info.st_dev);
  inode_ = static_cast<int64_t>(info.st_ino);
  const bool regular = S_ISREG(info.st_mode);
  if (regular) {
    bytes_ = static_cast<int64_t>(info.st_size);
    // A trailing odd byte is not counted: 7 bytes give 3 samples.
    samples_ = bytes_ / 2;
  }
  // A pipe cannot be rewound after a look at its first bytes, so it is read as headerless.
  if (!audio_allowed || !regular) return;
  char head[4] = {};
  const size_t got = std::fread(head, 1, sizeof head, file_);
  // Without this, a headerless signal would lose its first two samples.
  std::rewind(file_);
  bool audio = false;
  for (const Signature& s : kSignatures) {
    if (got >= s.size && std::memcmp(head, s.bytes, s.size) == 0) audio = true;
  }
  if (!audio) return;
  // libsndfile expects the format field to be zero when it opens a file for reading.
  SF_INFO sf_info;
  std::memset(&sf_info, 0, sizeof sf_info);
  sound_ = sf_open_fd(fileno(file_), SFM_READ, &sf_info, SF_FALSE);
  if (sound_ == nullptr) {
    throw PairFailure("Unusable " + std::string(role) + " file: " + name +
                      ": looks like audio but cannot be read (" + sf_strerror(nullptr) + ")");
  }
  format_ = container_name(sf_info.format);
  channels_ = sf_info.channels;
  subtype_ = sf_info.format & SF_FORMAT_SUBMASK;
  rate_ = sf_info.samplerate;
  // Replaces the count taken from the file size, which included the header.
  samples_ = static_cast<int64_t>(sf_info.frames);
}

void InputFile::check_audio(double rate) const {
  if (sound_ == nullptr) return;
  std::string faults;
  if (channels_ != 1) faults += ", " + std::to_string(channels_) + " channels";
  if (subtype_ != SF_FORMAT_PCM_16) faults += ", not 16-bit PCM";
  if (static_cast<double>(rate_) != rate) faults += ", " + std::to_string(rate_) + " Hz";
  if (faults.empty()) return;
  // Each fault starts with ", " and substr(1) drops the first comma: "wav 2 channels, 44100 Hz".
  throw PairFailure("Unusable " + std::string(role_) + " file: " + name_ + ": " + format_ +
                    faults.substr(1) + " (only mono 16-bit PCM at the -r rate is read)");
}

int InputFile::read(int16_t* dst, int count) {
  const std::string read_error = std::string("Error reading ") + role_ + " file: " + name_ + " !!";
  if (sound_ != nullptr) {
    // Counts single values, not frames, so this matches samples() for mono only.
    const sf_count_t got = sf_read_short(sound_, dst, count);
    if (got < count && sf_error(sound_) != SF_ERR_NO_ERROR) throw PairFailure(read_error);
    return static_cast<int>(got);
  }
  unsigned char bytes[2 * 4096];
  int done = 0;
  while (done < count) {
    const int chunk = count - done < 4096 ? count - done : 4096;
    const size_t got = std::fread(bytes, 2, static_cast<size_t>(chunk), file_);
    for (size_t i = 0; i < got; ++i) {
      // Low byte first whatever the host's byte order: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF
      // becomes -1.
      dst[done + static_cast<int>(i)] =
          static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    done += static_cast<int>(got);
    // A short chunk is either an error or the end of the file; at the end, the values read so far
    // are returned.
    if (got < static_cast<size_t>(chunk)) {
      if (std::ferror(file_)) throw PairFailure(read_error);
      break;
    }
  }
  return done;
}

}  // namespace batch
}  // namespace tarvik
