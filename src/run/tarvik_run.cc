#include "run/tarvik_run.h"

#include <string>
#include <vector>

#include "report/results_file.h"
#include "run/audio_input.h"
#include "run/frame_loop.h"
#include "run/input_checks.h"
#include "run/run_record.h"
#include "run/run_failure.h"
#include "run/run_settings.h"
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

// Appends the report to the results file, then flushes and closes it, so
// that a lost report is never taken for a success.
void append_report(RunSettings& settings, const std::string& report) {
  NamedFile& target = settings.results_file;
  std::FILE* out = target.get();
  const bool written = std::fwrite(report.data(), 1, report.size(), out) == report.size() &&
                       std::fflush(out) == 0 && !std::ferror(out);
  const bool closed = std::fclose(target.file.release()) == 0;
  if (!written || !closed) {
    throw RunFailure("Error writing results text file: " + target.name + " !!\n");
  }
}

}  // namespace

void run_tarvik(int argc, const char* const* argv, std::FILE* console) {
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
  check_files_before_run(settings, stderr);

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
  check_inputs_after_run(settings, engine.setup(), results, stderr);
  const std::vector<std::string> words(argv, argv + argc);
  std::string report;
  if (settings.short_report) {
    report = format_condensed_line(results);
  } else {
    report = format_band_report(words, static_cast<bool>(settings.VAD_file), results);
  }
  append_report(settings, report);
  append_run_record(settings, words, engine.setup(), results);
  std::fputs("\n", console);
}

}  // namespace tarvik
