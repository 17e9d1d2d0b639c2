// The append of a run's report: the results text and, with --json, the JSON
// record, written as one. Either both files get their text whole or neither
// keeps any of it, whatever ends the writer, and never interleaved with the
// texts of another run appending to the same files at the same moment.
//
// append_together (durable_append.h) does the work, in this order:
//   1. takes an exclusive flock on both files (in the order of their
//      identities), so that runs appending to the same files queue instead
//      of interleaving, also where one write is not atomic (network file
//      systems, writes beyond the pipe buffer size); after a few seconds
//      behind another holder, a line says what the run waits for;
//   2. holds off every signal whose default action ends the process, until
//      the last lock is released;
//   3. puts back a file that a killed writer left a fragment in (its
//      journal), notes each file's size in a journal beside it;
//   4. writes the results text, then the record, each with one write call
//      continued with the rest after a short write;
//   5. when either write fails (a full disk, a file size limit), truncates
//      both regular files back to the sizes noted (the roll-back);
//   6. syncs both files (and the directory of a file the run created),
//      commits the journal, releases the locks and the signals. A signal
//      that arrived meanwhile is taken: the files are consistent, and the
//      outcome (appended or not) decides the exit status.
// Threads: runs on several threads of one process may append to the same
// files at once (each RunFiles opens its own descriptors, and flock queues
// them as it queues processes). The signals are held in the calling thread
// only: a client with several threads decides how a termination signal
// reaches its runs (for instance, blocked in every worker thread and taken
// in one thread of its own with sigwait, which ends the process only once
// no run is appending).
#pragma once

#include <functional>
#include <string>

#include "files/durable_append.h"
#include "files/run_files.h"

namespace tarvik {

// Appends `report` to `results` and, when `record_file` is open, `record`
// to it, as described above; both files are closed afterwards. Lines for
// standard error (a wait for a lock, a killed writer's fragment removed, a
// journal that cannot be written) go to `notice` as they arise. With
// AppendSync::kDeferred nothing is synced: a client that runs many pairs
// syncs the files once at its end. Throws RunFailure "Error writing results
// text file: NAME !!\n" or "Error writing JSON record file: NAME !!\n" (the
// first file that failed) with nothing appended to either. A close that
// fails (a network file system may report a lost write only there) is
// reported the same way, though the texts are in the files by then.
void append_jointly(AppendFile& results, const std::string& report, AppendFile& record_file,
                    const std::string& record,
                    const std::function<void(const std::string&)>& notice = {},
                    AppendSync sync = AppendSync::kDurable);

// The same for one file alone (FileRole::kResults or kJson names it in
// the message).
void append_whole(AppendFile& target, FileRole role, const std::string& text,
                  const std::function<void(const std::string&)>& notice = {},
                  AppendSync sync = AppendSync::kDurable);

}  // namespace tarvik
