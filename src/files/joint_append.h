// The append of a run's report: the results text and, with --json, the JSON
// record, written as one. Either both files get their text whole or neither
// keeps any of it, and never interleaved with the texts of another run
// appending to the same files at the same moment.
//
// One call does it all, in this order:
//   1. takes an exclusive flock on the results file, then on the record
//      file (always in that order), so that runs appending to the same
//      files queue instead of interleaving, also where one write is not
//      atomic (network file systems, writes beyond the pipe buffer size);
//   2. holds off the termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT)
//      and notes each file's size;
//   3. writes the results text, then the record, each with one write call
//      continued with the rest after a short write;
//   4. when either write fails (a full disk, a file size limit), or a
//      termination signal arrived during the writes, truncates both
//      regular files back to the sizes noted (the roll-back);
//   5. releases the signals (a held one then ends the process, with
//      nothing appended) and closes both files, which releases the locks.
// Threads: runs on several threads of one process may append to the same
// files at once (each RunFiles opens its own descriptors, and flock queues
// them as it queues processes). The signals are held in the calling thread
// only: a client with several threads decides how a termination signal
// reaches its runs (for instance, blocked in every worker thread and taken
// in one thread of its own with sigwait, which ends the process only once
// no run is appending).
//
// A rollback journal for a process that dies where no signal can be held
// (SIGKILL, a power cut), and an fsync before the files are let go, belong
// in append_jointly: it is the one place where the run's texts reach the
// files.
#pragma once

#include <string>

#include "files/run_files.h"

namespace tarvik {

// Appends `report` to `results` and, when `record_file` is open, `record`
// to it, as described above; both files are closed afterwards. Throws
// RunFailure "Error writing results text file: NAME !!\n" or "Error
// writing JSON record file: NAME !!\n" (the first file that failed) with
// nothing appended to either. A close that fails (a network file system
// may report a lost write only there) is reported the same way; the record
// is rolled back when the results file's close fails, but a failed close
// of the record file comes after the results file has been let go.
void append_jointly(AppendFile& results, const std::string& report, AppendFile& record_file,
                    const std::string& record);

// The same for one file alone (FileRole::kResults or kJson names it in
// the message).
void append_whole(AppendFile& target, FileRole role, const std::string& text);

}  // namespace tarvik
