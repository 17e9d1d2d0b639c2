// Opening a reader: each input is looked at once (input_kind.h) and given
// the reader its kind calls for (pcm_reader.h, sndfile_reader.h), or
// refused with what it holds.
#include "files/sample_reader.h"

#include <utility>

#include "files/input_kind.h"
#include "files/pcm_reader.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "files/sndfile_reader.h"

namespace tarvik {

std::unique_ptr<SampleReader> open_pcm_reader(const NamedFile& file, FileRole role) {
  // A VAD or mask file is headerless: an audio file given as one would be
  // read as flags or values.
  LookAhead ahead = look_ahead(file, role, kSignatureBytes, ReadAhead::kFifo);
  if (const Signature* s = find_signature(ahead.head.data(), ahead.head.size())) {
    throw RunFailure(unusable_text(role, file.name,
                                   std::string("it starts as ") + (s->opened ? "a " : "") +
                                       s->name + (s->opened ? " audio file" : " data") +
                                       " does; the file must hold headerless 16-bit values, " +
                                       (role == FileRole::kVad ? "one per frame" : "one per sample")));
  }
  const bool ends = ahead.ends;
  return make_pcm_reader(file, role, ahead.taken ? std::move(ahead.head) : Bytes{}, ends);
}

int audio_header_rate(const NamedFile& file) {
  const LookAhead ahead = look_ahead(file, FileRole::kReference, kSignatureBytes, ReadAhead::kNever);
  if (!ahead.regular) return 0;
  const Signature* signature = find_signature(ahead.head.data(), ahead.head.size());
  if (signature == nullptr || !signature->opened) return 0;
  // Opened by name: a file description of its own, whose offset is not
  // the stream's.
  return audio_file_rate(file.name);
}

std::unique_ptr<SampleReader> open_signal_reader(const NamedFile& file, FileRole role,
                                                 int sampling_frequency,
                                                 int64_t pipe_memory_bytes,
                                                 const std::string& rate_origin) {
  LookAhead ahead = look_ahead(file, role, kLookBytes, ReadAhead::kAnyStream);
  const SignalSniff sniff = sniff_signal(ahead);
  switch (sniff.kind) {
    case SignalKind::kUnread:
      throw RunFailure(
          unusable_signal_text(role, file.name, std::string(sniff.signature->name) + " cannot be read"));
    case SignalKind::kGsm:
      throw RunFailure(unusable_signal_text(role, file.name,
                                            "GSM 06.10 frames without a header cannot be read"));
    case SignalKind::kText: {
      const size_t size = ahead.head.size();
      throw RunFailure(unusable_text(role, file.name,
                                     (size < kLookBytes ? "its " : "its first ") +
                                         std::to_string(size) + " bytes are text, not 16-bit samples"));
    }
    case SignalKind::kPcm: {
      const bool ends = ahead.ends;
      return make_pcm_reader(file, role, ahead.taken ? std::move(ahead.head) : Bytes{}, ends);
    }
    case SignalKind::kAudio:
      break;
  }
  AudioOpening audio = open_audio_reader(file, role, sampling_frequency, pipe_memory_bytes,
                                         std::move(ahead), *sniff.signature, rate_origin);
  if (audio.reader) return std::move(audio.reader);
  return make_pcm_reader(file, role, std::move(audio.pcm_ahead), audio.pcm_ends);
}

}  // namespace tarvik
