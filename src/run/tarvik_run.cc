#include "run/tarvik_run.h"

#include <string>
#include <vector>

#include "engine/console_texts.h"
#include "files/pair_run.h"
#include "files/run_failure.h"
#include "run/progress_line.h"
#include "run/run_settings.h"
#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

// The figures each layout prints: the band report only the band energies,
// the condensed line only the segmental SNR and the distortion. The engine
// does only the work these need (see EngineCore::add_frame); a
// machine-readable record of the run asks for kAllFigures.
unsigned figures_printed(const CommandLine& asked) {
  return asked.condensed_line ? (kSegmentalSnr | kSpectralDistortion) : kBandEnergies;
}

// What the engine computes: the JSON record holds every figure; the
// printed layout is the same.
Settings run_settings(const CommandLine& asked, bool json) {
  Settings s = engine_settings(asked);
  s.figures = json ? static_cast<unsigned>(kAllFigures) : figures_printed(asked);
  return s;
}

// What the console shows of a run: the set-up notes where they are due, the
// progress line, "Done."; the warnings go to `warnings`.
class ConsoleListener final : public RunListener {
 public:
  ConsoleListener(const CommandLine& asked, std::FILE* console, std::FILE* warnings)
      : asked_(asked), console_(console), warnings_(warnings), progress_(console) {}

  void warning(const std::string& line) override { std::fputs(line.c_str(), warnings_); }
  void set_up(const Setup& setup) override { show_notes(setup, SetupNote::kWindowRaised); }
  void preroll_read(const Setup& setup) override {
    if (asked_.condensed_line) show_notes(setup, SetupNote::kNoDistortionBins);
  }
  void frame_read(int64_t frame_number) override {
    if (!asked_.quiet) progress_.frame_read(frame_number);
  }
  void frames_done() override { std::fputs(frozen::kDone, console_); }

 private:
  void show_notes(const Setup& setup, SetupNote::Kind kind) {
    for (const SetupNote& note : setup.notes) {
      if (note.kind == kind) std::fputs(note.text.c_str(), console_);
    }
  }

  const CommandLine& asked_;
  std::FILE* console_;
  std::FILE* warnings_;
  ProgressLine progress_;
};

}  // namespace

void run_tarvik(int argc, const char* const* argv, std::FILE* console, std::FILE* warnings) {
  const InfoRequest info = info_request(argc, argv);
  if (info == InfoRequest::kVersion) {
    std::fprintf(console, "tarvik %s\n", version());
    return;
  }
  print_banner(console);
  if (info == InfoRequest::kHelp) {
    print_help(console);
    return;
  }
  if (argc < 5) {
    throw usage_failure("tarvik: " + std::to_string(argc - 1) +
                        " argument word(s); a run needs -i, -o, -t and -r, each with its value\n");
  }
  RunSettings run = parse_command_line(argc, argv, console);
  const CommandLine& asked = run.asked;

  PairRun pair;
  // The trace holds every figure's values, as the JSON record does.
  pair.settings = run_settings(asked, run.files.json || !asked.frames_name.empty());
  pair.delay = asked.delay;
  pair.frames_name = asked.frames_name;
  pair.condensed_line = asked.condensed_line;
  pair.words.assign(argv, argv + argc);
  pair.worst_case_length = asked.wc_len;
  pair.pipe_memory_bytes = asked.pipe_memory_mib << 20;
  pair.told_before = clamp_warnings(asked);
  ConsoleListener listener(asked, console, warnings);
  // Its warnings go to standard error as they come, those about the
  // figures last.
  run_pair(run.files, pair, listener);
  std::fputs("\n", console);
}

}  // namespace tarvik
