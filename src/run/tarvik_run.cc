#include "run/tarvik_run.h"

#include <memory>

#include "analysis/analysis_buffers.h"
#include "analysis/band_sets.h"
#include "measures/log_spectral_distortion.h"
#include "report/results_file.h"
#include "run/frame_loop.h"
#include "run/run_failure.h"
#include "run/run_settings.h"

namespace tarvik {

namespace {

// The run's fixed-size arrays and sums, set up once.
struct RunState {
  AnalysisBuffers buffers;
  RunAccumulators acc;
};

}  // namespace

void run_tarvik(int argc, const char* const* argv, std::FILE* console) {
  print_banner(console);
  if (argc < 5) throw usage_failure();
  RunSettings settings = parse_command_line(argc, argv, console);
  const BandSet bands = prepare_band_set(settings, console);

  auto state = std::make_unique<RunState>();
  reset_band_energies(state->acc.energies, settings.l_fft);
  prepare_analysis(state->buffers, settings);
  state->buffers.transform = derive_transform_size(settings.l_fft, settings.Fs);
  read_preroll(state->buffers, settings);

  if (settings.short_report) {
    const TransformSize& t = state->buffers.transform;
    const SpectrumScan scan = start_spectrum_scan(settings.first_band, bands.band_edges,
                                                  t.bin_width);
    const LsdCoverage coverage = lsd_coverage(scan, bands.band_edges, t.bin_width, t.n_fft,
                                              settings.first_band, settings.last_band);
    if (coverage.bins == 0) {
      std::fputs("Warning!!: the band range of the log spectral distortion holds no "
                 "frequency bin; its figures are written as nan\n",
                 console);
    }
  }

  run_frames(settings, bands, state->buffers, state->acc, console);

  RunResults results;
  results.seg_snr = finish_seg_snr(state->acc.snr);
  const LsdResult lsd = finish_lsd(state->acc.lsd, state->acc.frame_count);
  results.lsd_bin = lsd.lsd_bin;
  results.lsd_band = lsd.lsd_band;
  results.energies = &state->acc.energies;
  write_report(settings, argc, argv, bands, results);
  std::fputs("\n", console);
}

}  // namespace tarvik
