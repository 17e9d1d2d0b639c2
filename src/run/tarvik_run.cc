#include "run/tarvik_run.h"

#include <string>
#include <vector>

#include "engine/console_texts.h"
#include "files/frame_feed.h"
#include "files/joint_append.h"
#include "files/run_failure.h"
#include "files/run_files.h"
#include "run/progress_line.h"
#include "run/run_settings.h"
#include "run/run_warnings.h"
#include "tarvik/report.h"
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

void print_lines(const std::vector<std::string>& lines, std::FILE* out) {
  for (const std::string& line : lines) std::fputs(line.c_str(), out);
}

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
  if (argc < 5) throw usage_failure();
  RunSettings run = parse_command_line(argc, argv, console);
  const CommandLine& asked = run.asked;
  RunFiles& files = run.files;
  print_lines(check_files_before_run(files), warnings);

  Engine engine = [&] {
    try {
      return Engine(run_settings(asked, static_cast<bool>(files.json)));
    } catch (const Error& error) {
      throw RunFailure(error.what());
    }
  }();
  open_readers(files, static_cast<int>(asked.Fs));
  for (const SetupNote& note : engine.setup().notes) {
    if (note.kind == SetupNote::kWindowRaised) std::fputs(note.text.c_str(), console);
  }

  read_preroll(files, engine);

  if (asked.condensed_line) {
    for (const SetupNote& note : engine.setup().notes) {
      if (note.kind == SetupNote::kNoDistortionBins) std::fputs(note.text.c_str(), console);
    }
  }

  ProgressLine progress(console);
  run_frames(files, engine, asked.quiet ? nullptr : &progress);
  std::fputs(frozen::kDone, console);

  const Results results = engine.results();
  print_lines(check_inputs_after_run(files, engine.setup(), results), warnings);
  const std::vector<std::string> words(argv, argv + argc);
  const bool vad_given = static_cast<bool>(files.vad);
  const std::string report = asked.condensed_line
                                 ? format_condensed_line(results)
                                 : format_band_report(words, vad_given, results);
  std::string record;
  if (files.json) {
    RunRecord described;
    described.command_line = words;
    described.condensed = asked.condensed_line;
    described.worst_case_length = asked.wc_len;
    describe_inputs(files, described);
    record = format_run_record(described, engine.setup(), results);
  }
  append_jointly(files.results, report, files.json, record);
  warn_about_results(engine.setup(), results, asked.condensed_line, vad_given, warnings);
  std::fputs("\n", console);
}

}  // namespace tarvik
