// Appends a whole record to an append-only file (the results text file, or
// any other file that collects one record per run): all of it or nothing,
// and never interleaved with the record of another run appending at the
// same moment.
#pragma once

#include <cstdio>
#include <string>

#include "run/run_settings.h"

namespace tarvik {

// Appends `text` to the file open for appending on `fd`:
//   - takes an exclusive flock on the file, so that runs appending to the
//     same file queue instead of interleaving, also where one write is not
//     atomic (network file systems, writes beyond the pipe buffer size);
//   - notes the file's size and writes the text with one write call,
//     continuing a short write with the rest;
//   - when a write fails (a full disk, a file size limit), truncates a
//     regular file back to the size it had, so that no partial record stays
//     behind for the next one to be glued onto.
// The termination signals are held off from the moment the lock is taken
// until the text is written or rolled back. The lock is released when the
// file is closed. Returns false (errno set) when the text could not be
// written whole.
// While another process holds the lock, `wait_note` (when not empty) is
// written once on `warnings` after kLockWaitNoteSeconds, and the run goes
// on waiting.
bool append_whole(int fd, const std::string& text, const std::string& wait_note = "",
                  std::FILE* warnings = nullptr);

// append_whole on target's file, which is then closed. Throws RunFailure
// "Error writing <what>: <name> !!\n" when the append fails, and when the
// close fails (a network file system may report a lost write only there;
// the record cannot be rolled back then).
void append_whole(NamedFile& target, const std::string& what, const std::string& text,
                  std::FILE* warnings = nullptr);

// The line written on standard error while a run waits for the lock of
// `what` (the results text file, the JSON record file) called `name`.
std::string lock_wait_note(const std::string& what, const std::string& name);

constexpr int kLockWaitNoteSeconds = 2;

// Opens `name` for appending (O_WRONLY | O_APPEND | O_CREAT, mode 0666 less
// the umask). A FIFO that no process holds open for reading would block the
// open for ever: it is opened without blocking, and tried again for up to
// kFifoReaderSeconds; then -1 is returned with errno ENXIO. A FIFO that has
// its reader is written as before, with blocking writes.
int open_for_append(const char* name);

constexpr int kFifoReaderSeconds = 5;

// The line on standard error that says why a FIFO could not be opened.
std::string fifo_without_reader_note(const std::string& option, const std::string& name);

}  // namespace tarvik
