// What an input holds, told from its first bytes before it is read: the
// look-ahead (taken in place from a regular file, from the stream itself
// otherwise) and the kinds it tells apart, headerless PCM, the containers
// libsndfile reads, well-known formats it cannot read, bare GSM frames and
// text.
//
// Formats without a fixed signature (MPEG audio) are never looked for: a
// raw file starting with the bytes FF Fx (a first sample of -1, say) would
// otherwise be taken for one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/read_bytes.h"
#include "files/run_files.h"

namespace tarvik {

// Bytes of a signal looked at before it is read: the signatures, and
// whether the input is text.
constexpr size_t kLookBytes = 4096;
// Bytes of a VAD or mask file looked at for an audio header.
constexpr size_t kSignatureBytes = 12;

// Which inputs that are not regular files have their first bytes read from
// the stream (a regular file is always looked at in place, its read
// position left at the start).
enum class ReadAhead {
  kNever,      // none: only a regular file is looked at
  kFifo,       // a FIFO; a device is not looked at
  kAnyStream,  // every input that is not a regular file
};

// An input's first bytes.
struct LookAhead {
  bool regular = false;    // a regular file
  int64_t file_size = -1;  // its size; -1 when not a regular file
  Bytes head;              // the first bytes, up to the count asked
  // The bytes were taken from the stream: the reader must serve them again
  // before reading on.
  bool taken = false;
  // Taken, and fewer than asked: they are the whole input.
  bool ends = false;
};

// Looks at up to `count` first bytes of `file`. A failed read of a stream
// (not a plain end) throws RunFailure with read_error_text().
LookAhead look_ahead(const NamedFile& file, FileRole role, size_t count, ReadAhead from);

// A container's signature: `length` bytes at `offset`, and its name in
// messages. Those that libsndfile opens are read; the others are
// well-known formats it cannot read, refused by name rather than read as
// samples.
struct Signature {
  const char* bytes;
  size_t length;  // bytes of the signature (it may hold a NUL)
  size_t offset;
  const char* name;
  bool opened;  // libsndfile reads it
  // Through a pipe it is decoded as it arrives (its data may come last and
  // libsndfile needs no seek beyond the header); any other container is
  // held whole in memory to be decoded.
  bool streams;
};

// The first signature found in `bytes`, or null.
const Signature* find_signature(const unsigned char* bytes, size_t size);

enum class SignalKind {
  kPcm,      // headerless 16-bit PCM
  kAudio,    // a container libsndfile reads (perhaps a signature by chance)
  kUnread,   // a known format libsndfile cannot read
  kGsm,      // GSM 06.10 frames without a container
  kText,     // printable text
};

struct SignalSniff {
  SignalKind kind = SignalKind::kPcm;
  const Signature* signature = nullptr;  // for kAudio and kUnread
};

// The kind of a signal input (-i, -o) from its look-ahead of kLookBytes.
SignalSniff sniff_signal(const LookAhead& ahead);

}  // namespace tarvik
