#include "run/frame_loop.h"

#include <array>

#include "analysis/pcm16_input.h"
#include "run/run_failure.h"

namespace tarvik {

void run_frames(const RunSettings& settings, const BandSet& bands, AnalysisBuffers& buffers,
                RunAccumulators& acc, std::FILE* console) {
  const int l_frame = buffers.geometry.l_frame;
  std::array<int16_t, kBufferSize> ref_pcm;
  std::array<int16_t, kBufferSize> eval_pcm;
  int16_t vad_flag = 1;
  int16_t mask_value = 1;

  acc.frame_number = 0;
  acc.frame_count = 0.01f;
  reset_seg_snr(acc.snr);
  reset_lsd(acc.lsd);

  // Every measured frame starts its band walks at the same bin: the scan
  // depends only on the settings and the band set, so it is set up once.
  const SpectrumScan scan = start_spectrum_scan(settings.first_band, bands.band_edges,
                                                buffers.transform.bin_width);

  for (;;) {
    if (read_pcm16(settings.processed_file, "evaluated input", eval_pcm.data(), l_frame) <
        l_frame) {
      break;
    }
    if (read_pcm16(settings.original_file, "reference input", ref_pcm.data(), l_frame) <
        l_frame) {
      break;
    }
    std::fprintf(console, " Frame:%6ld\r", static_cast<long>(acc.frame_number));
    ++acc.frame_number;

    store_frame(buffers, eval_pcm.data(), ref_pcm.data());

    if (settings.VAD_file) {
      if (read_pcm16(settings.VAD_file, "VAD input", &vad_flag, 1) < 1) {
        throw RunFailure(
            "Warning: execution terminated caused by missing data in the VAD file:\n");
      }
    }
    if (settings.mask_file) {
      // Only the first value of the frame's stretch is used.
      if (read_pcm16(settings.mask_file, "mask input", eval_pcm.data(), l_frame) < l_frame) {
        throw RunFailure(
            "Warning: execution terminated caused by missing data in the mask file:\n"
            "         the mask file must have the same length as the Noise suppressed output!");
      }
      mask_value = eval_pcm[0];
    }

    if (mask_value == 1) {
      accumulate_seg_snr(acc.snr, buffers.ref_frame(), buffers.eval_frame(), l_frame);
      window_and_transform(buffers);
      if (vad_flag != 0) accumulate_band_energies(acc.energies, buffers, scan, bands.band_edges);
      accumulate_lsd(acc.lsd, buffers, scan, bands.band_edges, settings.first_band,
                     settings.last_band);
      acc.frame_count = acc.frame_count + 1.0f;
    }

    advance_buffers(buffers);
  }
  std::fputs("\n Done.\n\n", console);
}

}  // namespace tarvik
