#include "files/input_kind.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "files/run_failure.h"
#include "files/sample_reader.h"
#include "files/text_look.h"

namespace tarvik {

namespace {

constexpr Signature kSignatures[] = {
    // Opened with libsndfile.
    {"RIFF", 4, 0, "WAV", true, true},
    {"RIFX", 4, 0, "WAV", true, true},
    {"RF64", 4, 0, "RF64", true, true},
    {"BW64", 4, 0, "RF64", true, true},
    {"FORM", 4, 0, "AIFF", true, true},
    {"fLaC", 4, 0, "FLAC", true, false},
    {"OggS", 4, 0, "Ogg", true, false},
    {"caff", 4, 0, "CAF", true, false},
    {".snd", 4, 0, "AU", true, true},
    {"dns.", 4, 0, "AU", true, true},
    {"riff", 4, 0, "W64", true, false},
    {"NIST_1A", 7, 0, "NIST", true, false},
    // MPEG audio behind an ID3 tag (a bare MPEG stream has no signature).
    {"ID3", 3, 0, "MPEG", true, false},
    // Known, and not read by libsndfile.
    {"wvpk", 4, 0, "WavPack", false, false},
    {"MAC ", 4, 0, "Monkey's Audio", false, false},
    {"#!AMR", 5, 0, "AMR", false, false},
    {"TTA1", 4, 0, "TTA", false, false},
    {"MPCK", 4, 0, "Musepack", false, false},
    {"MP+", 3, 0, "Musepack", false, false},
    {"OFR ", 4, 0, "OptimFROG", false, false},
    {"ajkg", 4, 0, "Shorten", false, false},
    {"tBaK", 4, 0, "TAK", false, false},
    {"ftyp", 4, 4, "MP4 (AAC or ALAC)", false, false},
    {"\x30\x26\xb2\x75\x8e\x66\xcf\x11", 8, 0, "ASF (WMA)", false, false},
    {"\x1a\x45\xdf\xa3", 4, 0, "Matroska (WebM)", false, false},
    {".ra\xfd", 4, 0, "RealAudio", false, false},
    {".RMF", 4, 0, "RealMedia", false, false},
    {"PK\x03\x04", 4, 0, "ZIP archive", false, false},
    {"\xfd" "7zXZ", 5, 0, "xz archive", false, false},
};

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

}  // namespace

LookAhead look_ahead(const NamedFile& file, FileRole role, size_t count, ReadAhead from) {
  LookAhead ahead;
  const int fd = fileno(file.get());
  struct stat info;
  const bool known = fstat(fd, &info) == 0;
  ahead.regular = known && S_ISREG(info.st_mode);
  if (ahead.regular) {
    ahead.file_size = static_cast<int64_t>(info.st_size);
    // Looked at in place: the stream's read position stays at the start.
    ahead.head.resize(count);
    const ssize_t got = pread(fd, ahead.head.data(), count, 0);
    ahead.head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return ahead;
  }
  const bool from_stream = from == ReadAhead::kAnyStream ||
                           (from == ReadAhead::kFifo && known && S_ISFIFO(info.st_mode));
  if (!from_stream) return ahead;
  ahead.head.resize(count);
  const size_t got = std::fread(ahead.head.data(), 1, count, file.get());
  ahead.head.resize(got);
  // A short look-ahead is taken for the end of the pipe: an error must
  // not be.
  if (got < count && std::ferror(file.get())) throw RunFailure(read_error_text(role, file.name));
  ahead.taken = true;
  ahead.ends = got > 0 && got < count;
  return ahead;
}

const Signature* find_signature(const unsigned char* bytes, size_t size) {
  for (const Signature& s : kSignatures) {
    if (s.offset + s.length <= size && std::memcmp(bytes + s.offset, s.bytes, s.length) == 0) {
      return &s;
    }
  }
  return nullptr;
}

SignalSniff sniff_signal(const LookAhead& ahead) {
  const unsigned char* bytes = ahead.head.data();
  const size_t size = ahead.head.size();
  if (const Signature* signature = find_signature(bytes, size)) {
    return {signature->opened ? SignalKind::kAudio : SignalKind::kUnread, signature};
  }
  if (looks_like_gsm(bytes, size, ahead.file_size)) return {SignalKind::kGsm, nullptr};
  if (looks_like_text(bytes, size, kLookBytes)) return {SignalKind::kText, nullptr};
  return {SignalKind::kPcm, nullptr};
}

}  // namespace tarvik
