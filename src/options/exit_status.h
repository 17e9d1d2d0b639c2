// The exit statuses of every program of the tool (tarvik, tarvik-batch).
#pragma once

namespace tarvik {

enum ExitStatus {
  ExitSuccess = 0,      // the run (every pair of a batch) completed
  ExitFailure = 1,      // a failure: the reason is on the console or standard error
  ExitInterrupted = 130,  // a batch interrupted by a signal; --resume runs the rest
};

}  // namespace tarvik
