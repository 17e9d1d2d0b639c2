// The command line: the banner, the usage text and the run of the option
// scan (src/options/option_scan.h, where the option table is: a new option
// is one row there) that fills one CommandLine record, opens every file
// named and prints each option's confirmation or warning.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "files/run_files.h"
#include "options/option_scan.h"
#include "tarvik/tarvik.h"

namespace tarvik {

// One run as the command line gives it: what was asked, and the files it
// names, opened during the scan.
struct RunSettings {
  CommandLine asked;
  RunFiles files;
};

// Prints the nine-line start-up banner.
void print_banner(std::FILE* console);

// Prints the usage text. Ending the run is the caller's business.
void print_usage(std::FILE* console);

// Prints the full usage text of --help: every option with its default and
// range.
void print_help(std::FILE* console);

// What a command line asks for besides a run: --help or --version, found
// by the option scan's own walk over the words (so a file named "--help"
// after -i is a file name). The first of the two met wins.
enum class InfoRequest { kNone, kHelp, kVersion };
InfoRequest info_request(int argc, const char* const* argv);

// Scans argv[1..argc-1] (argv[0], the program name, is ignored), printing
// each option's confirmation or warning on `console` as it is met, opens the
// files named, and has the engine check the settings and apply its defaults
// after the scan. Throws RunFailure on the first failure met, in the
// command line's words.
RunSettings parse_command_line(int argc, const char* const* argv, std::FILE* console);

}  // namespace tarvik
