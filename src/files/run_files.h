// The files of one run, with their roles: opened once and each input given
// its 16-bit sample reader (file_checks.h checks them against each other
// before the run and measures them after it).
//
// This layer sits below every client that runs pairs of files (the tool's
// command line; a batch runner running many pairs in one process). It knows
// no argument word and prints nothing: failures throw RunFailure with the
// tool's own text (file_texts.h words those naming a file by its role),
// warnings are returned as lines for the client to show. The texts name the tool's options (-i, -o, -t, -v, -s, --json), because
// every client gives the tool's refusals word for word. Nothing here is
// global: two RunFiles may be used on two threads at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/file_texts.h"
#include "files/sample_reader.h"
#include "tarvik/report.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// Closes a file when its owner goes.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// An input file open for reading, with the name it was opened under.
struct NamedFile {
  FileHandle file;
  std::string name;

  explicit operator bool() const { return file != nullptr; }
  std::FILE* get() const { return file.get(); }
};

// A file descriptor open for appending (the results text file, the JSON
// record file), closed when its owner goes.
struct AppendFile {
  int fd = -1;
  std::string name;
  bool created = false;  // the open created it (its directory is synced with it)

  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();
  explicit operator bool() const { return fd >= 0; }
};

// Opens an input (-i, -o, -v, -s) for reading. A file that cannot be
// opened, or a directory, throws "Error opening <role> file: NAME !!\n".
// The open never waits: a FIFO is opened before its writer comes (its
// first byte is waited for by open_readers), so that a run whose inputs
// are FIFOs fed by one process in any order cannot stop at an open.
NamedFile open_input(const std::string& name, FileRole role);
// Opens the results text file or the JSON record file for appending,
// creating it when missing; throws as open_input does. A FIFO that no
// process holds open for reading would block the open for ever: it is
// opened without blocking and tried again for up to kFifoReaderSeconds,
// then refused as a file that cannot be opened, with a note that says why.
// A FIFO that has its reader is written as before, with blocking writes.
AppendFile open_append(const std::string& name, FileRole role);

constexpr int kFifoReaderSeconds = 5;
// A FIFO input that gives no byte (nor its end) within this many seconds is
// said to be waited for, once; the run keeps waiting.
constexpr int kFifoWriterSeconds = 5;

// The files of one run.
struct RunFiles {
  NamedFile reference;  // -i
  NamedFile evaluated;  // -o
  AppendFile results;   // -t
  NamedFile vad;        // -v, optional: one 16-bit flag per frame
  NamedFile mask;       // -s, optional: one 16-bit value per sample
  AppendFile json;      // --json, optional: one JSON Lines record per run

  // One reader per input given, made by open_readers(); every read of an
  // input goes through its reader.
  std::unique_ptr<SampleReader> reference_reader;
  std::unique_ptr<SampleReader> evaluated_reader;
  std::unique_ptr<SampleReader> vad_reader;
  std::unique_ptr<SampleReader> mask_reader;
};

// The names of a run's files; an empty name is a file not given (-v, -s,
// --json only).
struct RunFileNames {
  std::string reference;
  std::string evaluated;
  std::string results;
  std::string vad;
  std::string mask;
  std::string json;
};

// Opens the files named, in the order of RunFileNames (the order of the
// command line's usual words); the first that cannot be opened throws as
// open_input and open_append do. What the command line does option by
// option, for a client that has the names at hand.
RunFiles open_run_files(const RunFileNames& names);

// Makes the readers: each signal is looked at to tell an audio file from
// headerless PCM (an audio file that is not mono 16-bit PCM at
// `sampling_frequency` throws RunFailure); the VAD and mask files are
// headerless PCM. `rate_origin` says where the rate came from when it was
// not -r ("the reference's 16000 Hz"), for the refusal of an audio file at
// another. A FIFO whose first byte (or end) has not come within
// kFifoWriterSeconds is said once to `note`, as "tarvik: waiting for the
// <role> file NAME: no byte in 5 s\n", and waited for as long as its
// writer takes.
void open_readers(RunFiles& files, int sampling_frequency,
                  int64_t pipe_memory_bytes = kPipeMemoryBytes,
                  const std::string& rate_origin = "",
                  const std::function<void(const std::string&)>& note = {});

}  // namespace tarvik
