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
//
// A client that traces a run of its own (the Python module's frame table)
// takes the columns and the row from here, so that its trace is the
// tool's.
#pragma once

#include <string>
#include <vector>

#include "tarvik/tarvik.h"

namespace tarvik {

// The frame columns, in order, before the two columns of each band.
constexpr const char* kFrameTraceColumns[] = {
    "frame",  "start_s",    "measured",   "active",     "reference_level_db", "evaluated_level_db",
    "snr_db", "snr_weight", "lsd_bin_db", "lsd_band_db",
};

// The two columns of band `band`: "band_B_reference_energy" and
// "band_B_evaluated_energy".
std::string frame_trace_band_column(size_t band, bool evaluated);

// The column names, in order: the ten frame columns, then two per band.
std::vector<std::string> frame_trace_columns(size_t bands);

// The header row, line end included.
std::string format_frame_trace_header(size_t bands);

// One frame's values, one per column of frame_trace_columns(bands) for the
// record's bands: frame and start_s (the frame's start in seconds), measured
// and active as 0 or 1, then the record's values; not a number where the
// frame computed none.
std::vector<double> frame_trace_values(const FrameRecord& record, double start_s);

// One frame's row of those values, line end included.
std::string format_frame_trace_row(const FrameRecord& record, double start_s);

}  // namespace tarvik
