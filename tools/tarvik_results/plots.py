"""The pictures: band gains and condensed figures per run, each group's
means with their intervals, and the per-frame trace (matplotlib, Agg)."""

import io
import math
import os

from .errors import ResultsError
from .outputs import json_value, write_beside
from .readers import TRACE_SERIES, trace_rows

# ---------------------------------------------------------------------------
# Plot

def run_labels(runs, echo):
    """Legend text per run: the file names, plus the options in which the
    runs differ (the letter options but the files compared and the results
    file); the run index where nothing tells them apart."""
    def options(run):
        words = run["words"] or []
        kept = []
        i = 1
        while i < len(words):
            w = words[i]
            pair = words[i:i + 2] if echo.takes_value(w) else words[i:i + 1]
            i += len(pair)
            if w.startswith("--") or w[:2] in ("-i", "-o", "-t"):
                continue
            if w[:2] in ("-v", "-s"):
                pair = [pair[0], os.path.basename(pair[1])]
            kept.append(" ".join(pair))
        return kept

    opts = [options(r) for r in runs]
    common = set.intersection(*[set(o) for o in opts]) if opts else set()
    labels = []
    for run, o in zip(runs, opts):
        names = run["names"]
        fields = run["fields"]
        if isinstance(fields.get("condition"), str) and fields.get("utterance") is not None:
            # A batch record: its condition and utterance (and factors) say
            # which system and which signal it is.
            text = "%s: %s" % (fields["condition"], fields["utterance"])
            factors = (run.get("extra") or {}).get("factors") or {}
            if factors:
                text += " (" + ", ".join("%s=%s" % kv for kv in factors.items()) + ")"
        elif names and names.get("evaluated"):
            text = "%s vs %s" % (os.path.basename(names["evaluated"]),
                                 os.path.basename(names["reference"]))
            extra = [x for x in o if x not in common]
            if extra:
                text += " (" + " ".join(extra) + ")"
        else:
            text = "%s run %d" % (os.path.basename(run["source"]), run["run"])
        labels.append(text)
    if len(set(labels)) < len(labels) or len(runs) > 1 and len({r["source"] for r in runs}) > 1:
        labels = ["%s [%s #%d]" % (l, os.path.basename(r["source"]), r["run"])
                  if labels.count(l) > 1 else l for l, r in zip(labels, runs)]
    return labels


def _num(value):
    value = json_value(value)
    return math.nan if value is None else float(value)


def shown_bands(run):
    """The bands a band report shows: a JSON record holds every band of the
    set, the text only those up to the first without reference energy."""
    shown = []
    for band in run["bands"]:
        energy = band["reference_energy"]
        if energy is not None and not energy > 0:
            break
        shown.append(band)
    return shown


PICTURE_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}


def picture_format(path):
    """The picture format of a file name's extension; None when unknown."""
    return PICTURE_FORMATS.get(os.path.splitext(path)[1].lower())


def pyplot(option):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ResultsError("%s needs matplotlib (Debian package python3-matplotlib), "
                           "which is not installed" % option) from None
    return plt


def figure_png(plt, fig, **options):
    """The picture as PNG bytes, for a page that holds its pictures inline."""
    out = io.BytesIO()
    try:
        fig.savefig(out, format="png", **options)
    finally:
        plt.close(fig)
    return out.getvalue()


def save_figure(plt, fig, path, **options):
    """Draws the picture beside its target and renames it over the target,
    so that a failed drawing or write leaves no partial file."""
    try:
        write_beside(path, "wb", lambda out: fig.savefig(out, format=picture_format(path),
                                                         **options))
    finally:
        plt.close(fig)


PLOT_RUN_LIMIT = 200


def plot(runs, path, echo):
    plt = pyplot("--plot")
    band_runs = [dict(r, bands=shown_bands(r)) for r in runs if r["layout"] == "band_report"]
    band_runs = [r for r in band_runs if r["bands"]]
    condensed = [r for r in runs if r["layout"] == "condensed"]
    # Runs with the same band edges share one panel.
    groups = {}
    for r in band_runs:
        key = tuple((b["lower_hz"], b["upper_hz"]) for b in r["bands"])
        groups.setdefault(key, []).append(r)
    panels = len(groups) + (1 if condensed else 0)
    if panels == 0:
        raise ResultsError("nothing to plot: no band line and no condensed line")
    fig, axes = plt.subplots(panels, 1, figsize=(10, 4.2 * panels), squeeze=False)
    axes = [a[0] for a in axes]
    for ax, (edges, group) in zip(axes, groups.items()):
        labels = run_labels(group, echo)
        width = 0.8 / len(group)
        x = list(range(len(edges)))
        for k, (run, label) in enumerate(zip(group, labels)):
            values = [_num(b["db"]) for b in run["bands"]]
            pos = [xi - 0.4 + width * (k + 0.5) for xi in x]
            bars = ax.bar(pos, values, width * 0.95, label=label)
            if len(x) * len(group) <= 24:
                ax.bar_label(bars, fmt="%.1f", fontsize=7, padding=2)
        ax.set_xticks(x)
        if len(x) <= 8:
            ticks = ["band %d\n%g\u2013%g" % (i, lo, hi) for i, (lo, hi) in enumerate(edges)]
            ax.set_xticklabels(ticks, fontsize=8)
        else:
            ticks = ["%g\u2013%g" % (lo, hi) for lo, hi in edges]
            ax.set_xticklabels(ticks, fontsize=7, rotation=50, ha="right",
                               rotation_mode="anchor")
        ax.axhline(0.0, color="black", linewidth=0.8)
        ax.set_ylabel("evaluated / reference energy (dB)")
        ax.set_xlabel("critical band (Hz)")
        title = "Band gains"
        s0 = group[0]["settings"]
        if all(r["settings"] == s0 for r in group) and s0:
            title += ", band set %d at %d Hz, %s frames" % (
                s0["band_set"], s0["sampling_frequency"], "active" if s0["vad"] else "all")
        ax.set_title(title)
        ax.grid(axis="y", alpha=0.3)
        ax.margins(y=0.15)
        ax.legend(fontsize=8, loc="best")
    if condensed:
        ax = axes[-1]
        labels = run_labels(condensed, echo)
        names = ["segmental SNR", "LSD, mean over bins", "LSD, mean over bands"]
        x = list(range(len(condensed)))
        for k, name in enumerate(names):
            values = [_num(r["figures"][k]) for r in condensed]
            bars = ax.bar([xi - 0.27 + 0.27 * k for xi in x], values, 0.26, label=name)
            if len(x) <= 12:
                ax.bar_label(bars, fmt="%.2f", fontsize=7, padding=2)
        ax.set_xticks(x)
        ax.set_xticklabels(labels, fontsize=8, rotation=0 if len(x) <= 3 else 20,
                           ha="center" if len(x) <= 3 else "right")
        ax.axhline(0.0, color="black", linewidth=0.8)
        ax.set_ylabel("dB")
        ax.set_title("Segmental SNR and log spectral distortion (condensed)")
        ax.grid(axis="y", alpha=0.3)
        ax.margins(y=0.15)
        ax.legend(fontsize=8, loc="best")
    fig.tight_layout()
    save_figure(plt, fig, path, dpi=110)




# ---------------------------------------------------------------------------
# Summary plot: per group the mean and its interval

def group_label(name, count, group):
    """A group's name down the side, with its n; a group with warned pairs
    says how many."""
    warned = group.warned.warned
    return "%s (n=%d, %d warned)" % (name, count, warned) if warned else \
        "%s (n=%d)" % (name, count)


def plot_summary(rows, groups, path, title):
    plt, fig = summary_figure(rows, groups, title)
    save_figure(plt, fig, path, dpi=110)


def summary_figure(rows, groups, title):
    """One panel per figure: the segmental SNR and the two distortions,
    groups down the side, each a dot at its mean with its 95 % interval;
    below, the mean gain of each band per group with its interval."""
    plt = pyplot("--plot")
    stats = {(r[0], r[1]): r for r in rows}
    names = list(groups)
    # The figures and bands of the table's rows (a group has no row of a
    # figure it has no value of, such as a band above half the sampling
    # frequency).
    figures = [f for f in ("seg_snr", "lsd_bin", "lsd_band")
               if any((g, f) in stats for g in names)]
    bands = sorted({int(f.split("_")[1]) for (_, f) in stats if f.startswith("band_")})
    if not figures and not bands:
        raise ResultsError("nothing to plot: no group has a figure")
    label_width = max(len(n) for n in names)
    top = 0.32 * len(names) + 1.4
    heights = ([top] if figures else []) + \
        ([4.2 if len(names) <= BAND_LINES_LIMIT else 0.36 * len(names) + 1.6] if bands else [])
    fig = plt.figure(figsize=(max(10, 2.2 + 0.07 * label_width + 3.0 * len(figures)),
                              sum(heights) + 0.8), layout="constrained")
    grid = fig.add_gridspec(len(heights), max(1, len(figures)), height_ratios=heights)
    titles = {"seg_snr": "segmental SNR (dB), higher is better",
              "lsd_bin": "LSD over bins (dB), lower is better",
              "lsd_band": "LSD over bands (dB), lower is better"}
    y = list(range(len(names)))
    first = None
    for k, name in enumerate(figures):
        ax = fig.add_subplot(grid[0, k], sharey=first)
        first = first or ax
        for yi, g in zip(y, names):
            r = stats.get((g, name))
            if not r:
                continue
            mean, low, high = r[5], r[7], r[8]
            if not math.isnan(low):
                ax.plot([low, high], [yi, yi], color="tab:blue", linewidth=3.0,
                        solid_capstyle="butt")
            # A narrow tick, so that a narrow interval still shows beside it.
            ax.plot([mean], [yi], "|", color="black", markersize=9, markeredgewidth=1.5)
        ax.set_title(titles[name], fontsize=9)
        ax.grid(axis="x", alpha=0.3)
        ax.set_ylim(len(names) - 0.5, -0.5)
        if k == 0:
            ax.set_yticks(y)
            counts = [stats[(g, name)][4] if (g, name) in stats else 0 for g in names]
            ax.set_yticklabels([group_label(g, c, groups[g]) for g, c in zip(names, counts)],
                               fontsize=8)
        else:
            ax.tick_params(labelleft=False)
        ax.tick_params(axis="x", labelsize=8)
    if bands:
        ax = fig.add_subplot(grid[len(heights) - 1, :])
        # A band's frequency range labels it where every group with a value
        # of it has the same range; groups of other band sets or rates
        # share only its number.
        edges = {}
        for key, g in groups.items():
            for band, (e, _, _) in g.edges.items():
                if (key, "band_%d_db" % band) in stats:
                    edges.setdefault(band, set()).add(e)
        labels = ["%g\u2013%g" % next(iter(edges[b])) if len(edges.get(b, ())) == 1
                  else "band %d" % b for b in bands]
        axis = "critical band (Hz)" if all(len(edges.get(b, ())) == 1 for b in bands) else \
            "critical band (Hz; by its number where the groups' band sets differ)"
        if len(names) <= BAND_LINES_LIMIT:
            band_lines(plt, ax, stats, names, bands)
            band_axis(ax, bands, labels, axis)
        else:
            band_map(plt, fig, ax, stats, names, bands, labels, axis)
    fig.suptitle(title, fontsize=10)
    return plt, fig


# Up to this many groups the band gains are lines; beyond, a map of groups
# by bands, each cell with its mean and the half width of its interval.
BAND_LINES_LIMIT = 6


def band_axis(ax, ticks, labels, title):
    """The bands' frequency ranges along x: level while they fit, slanted
    beyond 8 bands."""
    slant = len(labels) > 8
    ax.set_xticks(list(ticks))
    ax.set_xticklabels(labels, fontsize=7, rotation=50 if slant else 0,
                       ha="right" if slant else "center", rotation_mode="anchor")
    ax.set_xlabel(title)


def band_lines(plt, ax, stats, names, bands):
    colours = plt.get_cmap("tab10")
    spread = min(0.3, 0.06 * len(names))
    for k, g in enumerate(names):
        xs, means, errs = [], [], [[], []]
        offset = (k / max(1, len(names) - 1) - 0.5) * spread if len(names) > 1 else 0
        for band in bands:
            r = stats.get((g, "band_%d_db" % band))
            if not r:
                continue
            xs.append(band + offset)
            means.append(r[5])
            low, high = r[7], r[8]
            errs[0].append(0.0 if math.isnan(low) else r[5] - low)
            errs[1].append(0.0 if math.isnan(high) else high - r[5])
        ax.errorbar(xs, means, yerr=errs, fmt="o-", markersize=3, linewidth=0.9,
                    elinewidth=0.9, capsize=0, color=colours(k % colours.N), label=g)
    ax.axhline(0.0, color="black", linewidth=0.8)
    ax.set_ylabel("mean band gain (dB)")
    ax.set_title("Band gain (evaluated / reference energy): mean and 95 % interval; "
                 "0 dB keeps the band's energy", fontsize=9)
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0), title="group",
              title_fontsize=8)


def band_map(plt, fig, ax, stats, names, bands, labels, axis):
    nan = math.nan
    means = [[nan] * len(bands) for _ in names]
    halves = [[nan] * len(bands) for _ in names]
    for i, g in enumerate(names):
        for j, band in enumerate(bands):
            r = stats.get((g, "band_%d_db" % band))
            if r:
                means[i][j] = r[5]
                halves[i][j] = r[8] - r[5]
    finite = [abs(v) for row in means for v in row if not math.isnan(v)]
    limit = max(finite) if finite else 1.0
    image = ax.imshow(means, cmap="RdBu", vmin=-limit, vmax=limit, aspect="auto",
                      interpolation="nearest")
    small = len(bands) > 12 or len(names) > 24
    for i in range(len(names)):
        for j in range(len(bands)):
            m, h = means[i][j], halves[i][j]
            if math.isnan(m):
                continue
            text = "%.1f" % m if math.isnan(h) else "%.1f\n\u00b1%.1f" % (m, h) if h >= 0.05 \
                else "%.2f\n\u00b1%.2f" % (m, h)
            ax.text(j, i, text, ha="center", va="center", fontsize=6.5 if small else 7.5,
                    linespacing=0.95,
                    color="white" if abs(m) > 0.6 * limit else "black")
    band_axis(ax, range(len(bands)), labels, axis)
    ax.set_yticks(range(len(names)))
    ax.set_yticklabels(names, fontsize=7)
    ax.set_title("Band gain (evaluated / reference energy), dB: mean \u00b1 half width of its "
                 "95 % interval; 0 dB keeps the band's energy", fontsize=9)
    bar = fig.colorbar(image, ax=ax, fraction=0.025, pad=0.01)
    bar.set_label("mean band gain (dB)", fontsize=8)


# Frames drawn one by one up to this count; beyond, each of this many
# stretches of time is drawn as its minimum-to-maximum band and its mean.
TRACE_BINS = 1500


def bin_trace(path, columns):
    """Two passes over the trace: the first counts its frames, the second
    gathers them into at most TRACE_BINS stretches of consecutive frames,
    so that memory does not grow with the recording's length."""
    count = sum(1 for _ in trace_rows(path, columns))
    if count == 0:
        raise ResultsError("nothing to plot: %s holds no frame" % path)
    bins = min(count, TRACE_BINS)
    nan = math.nan
    stretch = [{"start": nan, "frames": 0, "unmeasured": 0, "inactive": 0,
                "series": {c: [math.inf, -math.inf, 0.0, 0] for c in TRACE_SERIES}}
               for _ in range(bins)]
    last_start, step = nan, nan
    for k, values in enumerate(trace_rows(path, columns)):
        s = stretch[k * bins // count]
        if s["frames"] == 0:
            s["start"] = values["start_s"]
        s["frames"] += 1
        s["unmeasured"] += not values["measured"]
        s["inactive"] += values["measured"] and not values["active"]
        for c in TRACE_SERIES:
            v = values[c]
            if not math.isnan(v):
                acc = s["series"][c]
                acc[0] = min(acc[0], v)
                acc[1] = max(acc[1], v)
                acc[2] += v
                acc[3] += 1
        if not math.isnan(last_start):
            step = values["start_s"] - last_start
        last_start = values["start_s"]
    end = last_start + (step if not math.isnan(step) and step > 0 else 0.0)
    return count, stretch, end


def plot_frames(trace, path, columns, pair=None):
    plt, fig = frames_figure(trace, columns, pair)
    save_figure(plt, fig, path, dpi=110)


def frames_figure(trace, columns, pair=None, option="--plot-frames", name=None, fixed=False):
    """The per-frame picture of a trace; `pair` (a text naming the pair and
    the delay applied) heads its title where it is known, `name` is the
    trace's name in it (its file name by default). `fixed` sets the margins
    once instead of fitting them to the labels (a page of many such
    pictures: the fit is most of a picture's time)."""
    plt = pyplot(option)
    count, stretch, end = bin_trace(trace, columns)
    duration = end - stretch[0]["start"]
    scale, unit = (60.0, "min") if duration > 1200 else (1.0, "s")
    starts = [s["start"] / scale for s in stretch]
    edges = starts + [end / scale]
    mid = [(a + b) / 2 for a, b in zip(edges[:-1], edges[1:])]
    banded = len(stretch) < count

    def series(c):
        low, high, mean = [], [], []
        for s in stretch:
            acc = s["series"][c]
            ok = acc[3] > 0
            low.append(acc[0] if ok else math.nan)
            high.append(acc[1] if ok else math.nan)
            mean.append(acc[2] / acc[3] if ok else math.nan)
        return low, high, mean

    fig, axes = plt.subplots(3, 1, figsize=(13, 8.5), sharex=True)
    panels = [
        (axes[0], [("reference_level_db", "reference", "tab:blue"),
                   ("evaluated_level_db", "evaluated", "tab:gray")], "frame level (dB)"),
        (axes[1], [("snr_db", "frame SNR", "tab:green")], "frame SNR (dB)"),
        (axes[2], [("lsd_bin_db", "over bins", "tab:red"),
                   ("lsd_band_db", "over bands", "tab:purple")], "frame LSD (dB)"),
    ]
    unmeasured = [s["unmeasured"] / s["frames"] for s in stretch]
    inactive = [s["inactive"] / s["frames"] for s in stretch]
    # Shading: in each stretch of time, the share of its frames left out by
    # the mask (grey) and of its measured frames the VAD calls inactive
    # (yellow), as the shade's depth.
    grey, yellow = (0.35, 0.35, 0.35), (0.93, 0.78, 0.25)
    shade = []
    for u, i in zip(unmeasured, inactive):
        total = u + i
        colour = [(u * g + i * y) / total for g, y in zip(grey, yellow)] if total else list(grey)
        shade.append(colour + [0.4 * total])
    for ax, curves, ylabel in panels:
        for n, (c, label, colour) in enumerate(curves):
            low, high, mean = series(c)
            # The evaluated level is drawn as its mean only, to keep the
            # reference's band legible beneath it.
            if banded and c != "evaluated_level_db":
                ax.fill_between(mid, low, high, color=colour, alpha=0.25, linewidth=0,
                                zorder=2)
            ax.plot(mid, mean, color=colour, linewidth=0.8 if n == 0 else 0.6, label=label,
                    zorder=3)
        if any(unmeasured) or any(inactive):
            limits = ax.get_ylim()
            ax.imshow([shade], extent=(edges[0], edges[-1], 0, 1), aspect="auto",
                      interpolation="nearest", transform=ax.get_xaxis_transform(), zorder=0)
            ax.set_ylim(limits)
        ax.set_ylabel(ylabel)
        ax.grid(alpha=0.3)
        if len(curves) > 1:
            ax.legend(fontsize=8, loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=4,
                      frameon=False, borderaxespad=0.1)
    from matplotlib.patches import Patch
    keys = []
    if any(unmeasured):
        keys.append(Patch(color=grey + (0.4,), label="not measured (mask)"))
    if any(inactive):
        keys.append(Patch(color=yellow + (0.4,), label="measured, inactive (VAD)"))
    if keys:
        axes[0].legend(handles=axes[0].get_legend_handles_labels()[0] + keys, fontsize=8,
                       loc="lower right", bbox_to_anchor=(1.0, 1.0), ncol=4, frameon=False,
                       borderaxespad=0.1)
    axes[-1].set_xlabel("time (%s)" % unit)
    axes[-1].set_xlim(edges[0], edges[-1])
    how = ("band: minimum to maximum of each of %d stretches of %.1f frames; line: their mean"
           % (len(stretch), count / len(stretch))) if banded else "one point per frame"
    heading = "Frame trace %s: %d frames over %.1f s (%s)" % (
        name or os.path.basename(trace), count, duration, how)
    if pair:
        heading = "%s\n%s" % (pair, heading)
    fig.suptitle(heading, fontsize=10, x=0.02, ha="left")
    if fixed:
        fig.subplots_adjust(left=0.07, right=0.985, bottom=0.07, top=0.88, hspace=0.22)
    else:
        fig.tight_layout()
    return plt, fig


