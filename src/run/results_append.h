// Opening the append-only outputs (the results text file, the JSON record
// file), and appending a run's report and record to them as one.
#pragma once

#include <string>

#include "run/run_settings.h"

namespace tarvik {

// Opens `name` for appending (O_WRONLY | O_APPEND, created with mode 0666
// less the umask when missing; `created` says whether it was). A FIFO that
// no process holds open for reading would block the open for ever: it is
// opened without blocking, and tried again for up to kFifoReaderSeconds;
// then -1 is returned with errno ENXIO. A FIFO that has its reader is
// written as before, with blocking writes.
int open_for_append(const char* name, bool& created);

constexpr int kFifoReaderSeconds = 5;

// The line on standard error that says why a FIFO could not be opened.
std::string fifo_without_reader_note(const std::string& option, const std::string& name);

// Appends `report` to the results text file and `record` (when --json is
// given) to the record file as one, with append_together: both whole and
// synced, or neither. Lines about waits and repairs go to `warnings` as
// they arise. Closes the results file. Throws RunFailure "Error writing
// <what>: <name> !!\n" naming the file that failed; a close that fails
// afterwards (a network file system may report a lost write only there)
// fails the run too, though the report cannot be rolled back then.
void append_report_and_record(RunSettings& settings, const std::string& report,
                              const std::string& record, std::FILE* warnings);

}  // namespace tarvik
