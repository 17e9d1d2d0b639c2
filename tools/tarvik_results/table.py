"""The table: one row per band line and one per condensed line, its columns
as the launcher's docstring describes them."""

import json
import shlex

from .caveats import batch_columns, caveat_cells
from .outputs import CsvWriter, csv_cell, json_value

COLUMNS = [
    "source", "line", "run", "layout", "command_line",
    "reference", "evaluated", "vad_file", "mask_file", "results_file", "json_file",
    "sampling_frequency", "frame_length", "window_length", "transform_size",
    "band_set", "first_band", "last_band", "worst_case_length", "vad", "mask",
    "frames_read", "frames_measured", "frames_active",
    "band", "lower_hz", "upper_hz", "reference_energy", "evaluated_energy",
    "ratio", "db", "percent",
    "seg_snr", "lsd_bin", "lsd_band",
]



def rows_of(run):
    base = {c: None for c in COLUMNS}
    base.update(source=run["source"], run=run["run"], layout=run["layout"],
                line=run["line"])
    if run["words"] is not None:
        base["command_line"] = shlex.join(run["words"])
    if run["names"]:
        base.update(run["names"])
    if run["settings"]:
        base.update(run["settings"])
    if run["frames"]:
        base["frames_read"], base["frames_measured"], base["frames_active"] = run["frames"]
    base["seg_snr"], base["lsd_bin"], base["lsd_band"] = run["figures"]
    if run["layout"] == "condensed" or not run["bands"]:
        # A band report without band lines (no counted frame) still shows its run.
        return [base]
    rows = []
    for band in run["bands"]:
        row = dict(base)
        row.update(band)
        rows.append(row)
    return rows




def write_table(runs, fmt, out, failed, factors=None):
    """Writes the rows of the runs as they come; a failed pair's record
    makes no row and is counted in `failed` by its source. With `factors`
    (a table of batch records: (factor, column) pairs, maybe none) the
    batch's columns follow today's: the keys, the factors, the alignment
    and the warnings."""
    writer = CsvWriter(out)
    extra = [] if factors is None else batch_columns(factors)
    columns = COLUMNS + extra
    if fmt == "csv":
        writer.writerow(columns)
    for run in runs:
        if run["layout"] == "failed":
            failed[run["source"]] = failed.get(run["source"], 0) + 1
            continue
        # The batch's cells are the run's: made once for all its rows.
        cells = caveat_cells(run, factors) if extra else {}
        tail = [csv_cell(cells[c]) for c in extra]
        for row in rows_of(run):
            if fmt == "csv":
                writer.writerow([csv_cell(row[c]) for c in COLUMNS] + tail)
            else:
                row.update(cells)
                out.write(json.dumps({c: json_value(row[c]) for c in columns},
                                     allow_nan=False) + "\n")
