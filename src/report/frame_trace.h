// The per-frame trace: one CSV row per frame read, with a header row whose
// names carry the units.
//
//   frame,start_s,measured,active,reference_level_db,evaluated_level_db,
//   snr_db,snr_weight,lsd_bin_db,lsd_band_db,
//   band_0_reference_energy,band_0_evaluated_energy, ... (every band of the set)
//
// measured and active are 0 or 1; a value the frame did not compute (or
// that is not a number) is an empty cell; every other number is written
// with 17 significant digits (it reads back as the same double) whatever
// the locale.
#pragma once

#include <string>
#include <vector>

#include "tarvik/tarvik.h"

namespace tarvik {

// The column names, in order: the ten frame columns, then two per band.
std::vector<std::string> frame_trace_columns(size_t bands);

// The header row, line end included.
std::string format_frame_trace_header(size_t bands);

// One frame's row, line end included; start_s is the frame's start in
// seconds.
std::string format_frame_trace_row(const FrameRecord& record, double start_s);

}  // namespace tarvik
