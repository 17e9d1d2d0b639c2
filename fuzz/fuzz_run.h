// The fuzz targets' shared run of the tool and check of what it appended.
//
// PRIVATE HOOK: the tool's command line has no public API, so this header
// (and only this one) reaches under include/tarvik/ to run it in-process.
// The targets themselves include only <tarvik/...> and this header.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "files/run_failure.h"
#include "fuzz_sandbox.h"
#include "run/run_settings.h"
#include "run/tarvik_run.h"
#include "tarvik/tarvik.h"

namespace tarvik_fuzz {

// argv of a run: "tarvik", then the words, then a null pointer.
inline std::vector<const char*> argv_of(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"tarvik"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  return argv;
}

// Runs the tool on `words` (argv[1], argv[2], ...) with both consoles
// discarded; true when the run completed (or answered --help, --version).
inline bool run_tool(const std::vector<std::string>& words) {
  const std::vector<const char*> argv = argv_of(words);
  try {
    tarvik::run_tarvik(static_cast<int>(argv.size() - 1), argv.data(), null_console(),
                       null_console());
  } catch (const tarvik::RunFailure&) {
    return false;
  } catch (const tarvik::Error&) {
    return false;
  }
  return true;
}

// True when `words` ask for --help or --version in the place of an option:
// the tool answers and runs nothing.
inline bool asks_for_info(const std::vector<std::string>& words) {
  const std::vector<const char*> argv = argv_of(words);
  return tarvik::info_request(static_cast<int>(argv.size() - 1), argv.data()) !=
         tarvik::InfoRequest::kNone;
}

// True when `word` is an option that takes the next word.
inline bool option_takes_word(const std::string& word) {
  return tarvik::option_takes_word(word.c_str());
}

// What a results file may hold after one run: nothing after a failed run
// (or one that ran nothing); after a completed run one report whose lines
// no input can break: printable text, tabs in the condensed line only, and
// a line end at the end. Aborts otherwise.
inline void check_results(const std::string& content, bool appended, bool condensed) {
  if (!appended) {
    if (!content.empty()) std::abort();
    return;
  }
  if (content.empty() || content.back() != '\n') std::abort();
  for (const char c : content) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n' && !(c == '\t' && condensed)) std::abort();
  }
}

}  // namespace tarvik_fuzz
