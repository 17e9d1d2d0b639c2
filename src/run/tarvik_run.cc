#include "run/tarvik_run.h"

#include <string>
#include <vector>

#include "report/results_file.h"
#include "run/audio_input.h"
#include "run/frame_loop.h"
#include "run/input_checks.h"
#include "run/results_append.h"
#include "run/run_record.h"
#include "run/run_failure.h"
#include "run/run_settings.h"
#include "run/run_warnings.h"
#include "tarvik/tarvik.h"

namespace tarvik {

namespace {

// The figures each layout prints: the band report only the band energies,
// the condensed line only the segmental SNR and the distortion. The engine
// does only the work these need (see EngineCore::add_frame); a
// machine-readable record of the run asks for kAllFigures.
unsigned figures_printed(const RunSettings& settings) {
  return settings.short_report ? (kSegmentalSnr | kSpectralDistortion) : kBandEnergies;
}

Settings engine_settings(const RunSettings& run) {
  Settings s;
  s.sampling_frequency = static_cast<double>(run.Fs);
  s.frame_length = run.l_frame;
  s.window_length = run.l_fft;
  s.band_set = run.band_set;
  s.first_band = run.first_band;
  s.last_band = run.last_band;
  // The JSON record holds every figure; the printed layout is the same.
  s.figures = run.json_file ? static_cast<unsigned>(kAllFigures) : figures_printed(run);
  return s;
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
  RunSettings settings = parse_command_line(argc, argv, console);
  check_files_before_run(settings, warnings);

  Engine engine = [&] {
    try {
      return Engine(engine_settings(settings));
    } catch (const Error& error) {
      throw RunFailure(error.what());
    }
  }();
  open_signal_inputs(settings);
  for (const SetupNote& note : engine.setup().notes) {
    if (note.kind == SetupNote::kWindowRaised) std::fputs(note.text.c_str(), console);
  }

  read_preroll(settings, engine);

  if (settings.short_report) {
    for (const SetupNote& note : engine.setup().notes) {
      if (note.kind == SetupNote::kNoDistortionBins) std::fputs(note.text.c_str(), console);
    }
  }

  run_frames(settings, engine, console);

  const Results results = engine.results();
  check_inputs_after_run(settings, engine.setup(), results, warnings);
  const std::vector<std::string> words(argv, argv + argc);
  std::string report;
  if (settings.short_report) {
    report = format_condensed_line(results);
  } else {
    report = format_band_report(words, static_cast<bool>(settings.VAD_file), results);
  }
  const std::string record = run_record_line(settings, words, engine.setup(), results);
  append_report_and_record(settings, report, record, warnings);
  warn_about_results(engine.setup(), results, settings.short_report,
                     static_cast<bool>(settings.VAD_file), warnings);
  std::fputs("\n", console);
}

}  // namespace tarvik
