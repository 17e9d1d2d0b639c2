"""The report of a data set: one page that says which group is better, by
how much and with what confidence, and what to distrust.

The page gathers what was run (version, settings, pairs, hours of audio,
failures and warnings), a wide table of each group's means with their 95 %
intervals, the summary picture, the paired differences of two groups as a
forest plot, and per group the utterances with the lowest segmental SNR or
the highest distortion, each with its per-frame picture.

This module takes plain data: the runs as the readers yield them (one at a
time, for the overview and the worst utterances), the summary and paired
rows as the statistics make them, and the pictures as PNG bytes. It renders
one self-contained HTML page (pictures inline as base64 PNG, styles inline,
no script, no font and no other file) or Markdown with the pictures in
files beside it. Memory stays bounded by the number of groups and of worst
utterances kept, whatever the number of records.
"""

import base64
import heapq
import html
import math

# Each headline figure: its name on the page and which way is better.
FIGURES = [("seg_snr", "segmental SNR", "higher"),
           ("lsd_bin", "LSD over bins", "lower"),
           ("lsd_band", "LSD over bands", "lower")]
FIGURE_NAMES = {f: name for f, name, _ in FIGURES}
BAND_MEANING = ("A band's gain is the evaluated signal's energy in that band over the "
                "reference's, in dB: 0 dB keeps the band's energy, a negative gain means "
                "energy removed (what a noise suppressor does to noise), a positive one "
                "energy added. No direction is better in itself.")
# Distinct error texts, settings and delays kept for the overview; past
# these the rest is counted, not listed.
LIST_LIMIT = 20


def reason_of(error):
    """The reason of a failed pair: its message up to the first ': ' or
    ' !!', where the name of the file it concerns begins."""
    cut = len(error)
    for mark in (": ", " !!"):
        k = error.find(mark)
        if k >= 0:
            cut = min(cut, k)
    return error[:cut].strip() or error


def finite(value):
    return value is not None and isinstance(value, (int, float)) and math.isfinite(value)


class Overview:
    """What was run, gathered one run at a time: versions, settings, pairs
    measured and failed, hours of audio, warnings by kind and group."""

    def __init__(self):
        self.versions = {}
        self.settings = {}
        self.measured = 0
        self.per_group = {}
        self.seconds = 0.0
        self.seconds_known = 0
        self.failed = {}
        self.failed_groups = {}
        self.warned = {}
        self.warned_pairs = 0
        self.delays = {}
        self.lags = {}
        self.other_settings = 0

    def add(self, run, group):
        if run["layout"] == "failed":
            reason = reason_of(run["error"])
            entry = self.failed.get(reason)
            if entry is None:
                if len(self.failed) >= LIST_LIMIT:
                    reason = "other reasons"
                    entry = self.failed.get(reason)
                if entry is None:
                    entry = self.failed[reason] = [0, run["error"],
                                                   run["fields"].get("utterance")]
            entry[0] += 1
            self.failed_groups[group] = self.failed_groups.get(group, 0) + 1
            return
        self.measured += 1
        self.per_group[group] = self.per_group.get(group, 0) + 1
        extra = run.get("extra") or {}
        version = extra.get("version")
        if version is not None:
            self.versions[version] = self.versions.get(version, 0) + 1
        s = run["settings"]
        if s:
            key = tuple(sorted(s.items()))
            if key in self.settings or len(self.settings) < LIST_LIMIT:
                self.settings[key] = self.settings.get(key, 0) + 1
            else:
                self.other_settings += 1
            samples = extra.get("samples")
            if isinstance(samples, int) and s.get("sampling_frequency"):
                self.seconds += samples / s["sampling_frequency"]
                self.seconds_known += 1
        applied = extra.get("delay_applied")
        if isinstance(applied, int) and applied != 0:
            self.delays[group] = self.delays.get(group, 0) + 1
        elif applied == 0 and extra.get("delay_estimate"):
            self.lags[group] = self.lags.get(group, 0) + 1
        codes = warning_codes(extra.get("warnings"))
        if codes:
            self.warned_pairs += 1
        for code in codes:
            per = self.warned.setdefault(code, {})
            per[group] = per.get(group, 0) + 1

    def warned_groups(self):
        """The groups holding a warned pair, each with its kinds."""
        out = {}
        for code, per in self.warned.items():
            for group in per:
                out.setdefault(group, []).append(code)
        return out


def warning_codes(warnings):
    """The distinct codes of a record's warnings, in their order (a record
    without warnings, or of a version without them, has none)."""
    codes = []
    if isinstance(warnings, list):
        for w in warnings:
            code = w.get("code") if isinstance(w, dict) else None
            if isinstance(code, str) and code not in codes:
                codes.append(code)
    return codes


def warning_texts(warnings):
    if not isinstance(warnings, list):
        return []
    return [w.get("text") or w.get("code") for w in warnings
            if isinstance(w, dict) and isinstance(w.get("text") or w.get("code"), str)]


class Worst:
    """Per group the N utterances of lowest segmental SNR and the N of
    highest distortion over bins, kept in two bounded heaps."""

    def __init__(self, count):
        self.count = count
        self.low_snr = {}
        self.high_lsd = {}
        self.serial = 0

    def add(self, run, group, utterance):
        if self.count <= 0 or run["layout"] == "failed":
            return
        snr, lsd = run["figures"][0], run["figures"][1]
        entry = None
        for heaps, value, sign in ((self.low_snr, snr, -1.0), (self.high_lsd, lsd, 1.0)):
            if not finite(value):
                continue
            heap = heaps.setdefault(group, [])
            # A min-heap of the kept values' badness: its root is the least
            # bad kept, the one a worse utterance replaces.
            badness = sign * float(value)
            if len(heap) == self.count and badness <= heap[0][0]:
                continue
            if entry is None:
                entry = self.entry(run, utterance)
            self.serial += 1
            item = (badness, -self.serial, entry)
            if len(heap) < self.count:
                heapq.heappush(heap, item)
            else:
                heapq.heapreplace(heap, item)

    @staticmethod
    def entry(run, utterance):
        extra = run.get("extra") or {}
        return {"utterance": utterance, "figures": list(run["figures"]),
                "words": run["words"], "names": run["names"], "settings": run["settings"],
                "warnings": warning_texts(extra.get("warnings")),
                "delay_applied": extra.get("delay_applied"),
                "delay_estimate": extra.get("delay_estimate"),
                "source": run["source"], "line": run["line"]}

    def of(self, group):
        """The group's worst utterances, lowest segmental SNR first, each
        with why it is listed."""
        listed = {}
        for heaps, why in ((self.low_snr, "lowest segmental SNR"),
                           (self.high_lsd, "highest LSD over bins")):
            ranked = sorted(heaps.get(group, []), reverse=True)
            for rank, (_, _, entry) in enumerate(ranked, 1):
                key = id(entry)
                if key not in listed:
                    listed[key] = (entry, [])
                listed[key][1].append("%s #%d" % (why, rank))

        def order(item):
            snr = item[0]["figures"][0]
            return (0, snr) if finite(snr) else (1, 0.0)
        return sorted(listed.values(), key=order)

    def groups(self):
        return list(dict.fromkeys(list(self.low_snr) + list(self.high_lsd)))


# ---------------------------------------------------------------------------
# Numbers as the page shows them

def fmt(value, digits=2):
    if value is None or isinstance(value, float) and math.isnan(value):
        return "\u2013"
    if isinstance(value, float):
        return ("%.*f" % (digits, value)).replace("-", "\u2212")
    return str(value)


def interval_text(mean, low, high, digits=2):
    if low is None or isinstance(low, float) and math.isnan(low):
        return fmt(mean, digits)
    return "%s [%s, %s]" % (fmt(mean, digits), fmt(low, digits), fmt(high, digits))


def exact(value):
    """A figure at full precision, for a reader (or a test) that checks the
    page against the summary."""
    if value is None or isinstance(value, float) and math.isnan(value):
        return ""
    return repr(float(value)) if isinstance(value, float) else str(value)


def hours_text(overview):
    if not overview.seconds_known:
        return "not known (the records carry no sample counts)"
    seconds = overview.seconds
    text = "%.2f h" % (seconds / 3600.0) if seconds >= 360 else "%.1f min (%.1f s)" % (
        seconds / 60.0, seconds)
    if overview.seconds_known < overview.measured:
        text += " over the %d of %d measured pairs whose records give their length" % (
            overview.seconds_known, overview.measured)
    return text


def setting_text(key):
    s = dict(key)
    words = ["%d Hz" % s.get("sampling_frequency", 0),
             "band set %d" % s.get("band_set", 0),
             "frame %d" % s.get("frame_length", 0),
             "window %d" % s.get("window_length", 0),
             "transform %d" % s.get("transform_size", 0),
             "LSD over bands %d\u2013%d" % (s.get("first_band", 0), s.get("last_band", 0))]
    if s.get("vad"):
        words.append("VAD (band gains over active frames)")
    if s.get("mask"):
        words.append("mask")
    return ", ".join(words)


# ---------------------------------------------------------------------------
# The content, in the page's order, as plain blocks rendered by HTML or
# Markdown

class Content:
    """Everything the page shows, gathered by the caller:

      title, command            the report's title and the command that made it
      by, paired, within        the grouping field, (A, B) or None, FIELD2 or None
      overview                  an Overview
      summary                   summary rows: group, figure, unit, better, n,
                                mean, std, ci_low, ci_high, median
      groups                    group names in their order
      paired_levels             [(level or None for pooled, paired rows, note)]
      pictures                  {"summary": bytes, "forest": bytes}
      worst                     a Worst
      frames                    {(group, index): (bytes or None, note)}
    """

    def __init__(self, **fields):
        self.__dict__.update(fields)


def summary_index(content):
    return {(r[0], r[1]): r for r in content.summary}


def band_numbers(content):
    return sorted({int(r[1].split("_")[1]) for r in content.summary
                   if r[1].startswith("band_")})


def overview_items(content):
    """(heading, text) pairs of what was run."""
    o = content.overview
    items = []
    versions = ", ".join("%s (%d pairs)" % (v, n) for v, n in sorted(o.versions.items()))
    items.append(("tarvik version", versions or "not known"))
    settings = ["%s: %d pairs" % (setting_text(k), n)
                for k, n in sorted(o.settings.items(), key=lambda kv: -kv[1])]
    if o.other_settings:
        settings.append("%d pairs under other settings (past the %d listed)"
                        % (o.other_settings, LIST_LIMIT))
    items.append(("settings", settings or ["none recorded"]))
    groups = ", ".join("%s %d" % (g, o.per_group.get(g, 0)) for g in content.groups)
    items.append(("pairs measured", "%d (%s)" % (o.measured, groups)))
    items.append(("audio measured", hours_text(o)))
    if o.failed:
        failed = ["%d pair%s: %s (for one, %s\u2019s: %s)"
                  % (n, "" if n == 1 else "s", reason, utterance, example)
                  for reason, (n, example, utterance) in sorted(o.failed.items(),
                                                                key=lambda kv: -kv[1][0])]
        by_group = ", ".join("%s %d" % (g, n) for g, n in o.failed_groups.items())
        items.append(("failed pairs", ["%d in all (%s), not counted in any figure"
                                       % (sum(o.failed_groups.values()), by_group)] + failed))
    else:
        items.append(("failed pairs", "none"))
    if o.warned:
        warned = ["%s: %s" % (code, ", ".join("%s %d" % (g, n) for g, n in per.items()))
                  for code, per in o.warned.items()]
        items.append(("warned pairs", ["%d pairs carry warnings; by kind and group:"
                                       % o.warned_pairs] + warned))
    else:
        items.append(("warned pairs", "none"))
    if o.delays or o.lags:
        delay = []
        if o.delays:
            delay.append("applied (--delay) in " + ", ".join(
                "%s %d" % (g, n) for g, n in o.delays.items()))
        if o.lags:
            delay.append("estimated but not applied in %s pairs: their figures compare "
                         "signals that are not aligned" % ", ".join(
                             "%s %d" % (g, n) for g, n in o.lags.items()))
        items.append(("delay", delay))
    items.append(("made by", content.command))
    return items


def wide_rows(content):
    """Per group: the cells of the headline figures and of the bands, each
    (mean, low, high, n, text)."""
    stats = summary_index(content)
    bands = band_numbers(content)
    rows = []
    for g in content.groups:
        cells = []
        for f in [f for f, _, _ in FIGURES] + ["band_%d_db" % b for b in bands]:
            r = stats.get((g, f))
            cells.append((f, r))
        rows.append((g, cells))
    return rows, bands


def figure_label(content, figure):
    """A figure's name on the page: a band by its number and range."""
    if figure in FIGURE_NAMES:
        return FIGURE_NAMES[figure]
    band = int(figure.split("_")[1])
    return "band %d gain (%s)" % (band, band_label(content, band))


def band_label(content, band):
    edges = content.band_edges.get(band)
    if edges and len(edges) == 1:
        lo, hi = next(iter(edges))
        return "%g\u2013%g Hz" % (lo, hi)
    return "range differs between groups"


# ---------------------------------------------------------------------------
# HTML

STYLE = """
body{font-family:Georgia,'DejaVu Serif',serif;max-width:1100px;margin:2em auto;padding:0 1em;
color:#1a1a1a;line-height:1.4}
h1{font-size:1.6em;margin-bottom:0.2em}h2{font-size:1.25em;border-bottom:1px solid #bbb;
margin-top:1.8em}h3{font-size:1.05em}
table{border-collapse:collapse;margin:0.6em 0;font-size:0.9em}
th,td{border:1px solid #ccc;padding:0.25em 0.5em;vertical-align:top}
th{background:#f2f2f2;text-align:left}td.num{text-align:right;white-space:nowrap;
font-variant-numeric:tabular-nums}
.wide{overflow-x:auto}.warned{background:#fff4d6}.mark{color:#a15c00;font-weight:bold}
.note{color:#444;font-size:0.9em}img{max-width:100%;height:auto;border:0}
dl{display:grid;grid-template-columns:max-content 1fr;gap:0.2em 1em}dt{font-weight:bold}
dd{margin:0}code{font-size:0.9em;background:#f4f4f4;padding:0 0.2em}
""".strip()


def esc(text):
    return html.escape(str(text), quote=True)


def img_tag(png, alt):
    return '<img alt="%s" src="data:image/png;base64,%s">' % (
        esc(alt), base64.b64encode(png).decode("ascii"))


def figure_header(name, unit="dB"):
    if name in FIGURE_NAMES:
        better = dict((f, b) for f, _, b in FIGURES)[name]
        return "%s (%s), %s is better" % (FIGURE_NAMES[name], unit, better)
    return name


def render_html(content, write=None):
    """The page, given piece by piece to write(text) (a picture at a time,
    so that the page is never held whole), or returned as one text."""
    out = []
    w = write or out.append
    warned = content.overview.warned_groups()
    w("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">")
    w("<title>%s</title><style>%s</style></head><body>" % (esc(content.title), STYLE))
    w("<h1>%s</h1>" % esc(content.title))
    w("<p class=\"note\">Groups by <code>%s</code>. Every interval is the 95 %% "
      "confidence interval of the mean (Student's t), n the records with a value of "
      "the figure.</p>" % esc(content.by))

    w("<h2 id=\"run\">What was run</h2><dl>")
    for head, text in overview_items(content):
        if isinstance(text, list):
            body = "<br>".join(esc(t) for t in text)
        elif head == "made by":
            body = "<code>%s</code>" % esc(text)
        else:
            body = esc(text)
        w("<dt>%s</dt><dd>%s</dd>" % (esc(head), body))
    w("</dl>")

    rows, bands = wide_rows(content)
    w("<h2 id=\"means\">Means per %s</h2>" % esc(content.by))
    if warned:
        w("<p class=\"note\"><span class=\"mark\">\u26a0</span> marks a group with warned "
          "pairs (kinds in the row); their figures may not be measurements of aligned, "
          "comparable signals.</p>")
    w("<div class=\"wide\"><table id=\"wide-table\"><thead><tr><th>%s</th>"
      % esc(content.by))
    for f, _, _ in FIGURES:
        w("<th>%s<br><span class=\"note\">mean [95 %% interval], n</span></th>"
          % esc(figure_header(f)))
    w("</tr></thead><tbody>")
    for g, cells in rows:
        cls = " class=\"warned\"" if g in warned else ""
        mark = (" <span class=\"mark\" title=\"warned\">\u26a0 %s</span>"
                % esc(", ".join(warned[g]))) if g in warned else ""
        w("<tr%s><th data-group=\"%s\">%s%s</th>" % (cls, esc(g), esc(g), mark))
        for f, r in cells[:len(FIGURES)]:
            w(summary_cell(g, f, r))
        w("</tr>")
    w("</tbody></table></div>")
    if bands:
        w("<h3>Band gains per %s (dB)</h3><p class=\"note\">%s</p>"
          % (esc(content.by), esc(BAND_MEANING)))
        w("<div class=\"wide\"><table id=\"band-table\"><thead><tr><th>%s</th>"
          % esc(content.by))
        for b in bands:
            w("<th>band %d<br><span class=\"note\">%s</span></th>"
              % (b, esc(band_label(content, b))))
        w("</tr></thead><tbody>")
        for g, cells in rows:
            w("<tr><th>%s</th>" % esc(g))
            for f, r in cells[len(FIGURES):]:
                w(summary_cell(g, f, r, digits=1))
            w("</tr>")
        w("</tbody></table></div>")

    w("<h2 id=\"summary\">Summary picture</h2>")
    if content.pictures.get("summary"):
        w("<p>%s</p>" % img_tag(content.pictures["summary"],
                                "means and 95 % intervals per " + content.by))
    else:
        w("<p class=\"note\">No group has a figure to draw.</p>")

    if content.paired:
        a, b = content.paired
        w("<h2 id=\"paired\">%s against %s, utterance by utterance</h2>" % (esc(b), esc(a)))
        w("<p>Per figure the mean difference <b>%s \u2212 %s</b> over the utterances in "
          "both, with its 95 %% interval, and the number of utterances where %s is better. "
          "An interval that does not cross 0 says the difference holds with 95 %% "
          "confidence.%s</p>" % (esc(b), esc(a), esc(b),
                                 " Levels of <code>%s</code> are shown apart and pooled."
                                 % esc(content.within) if content.within else ""))
        if content.pictures.get("forest"):
            w("<p>%s</p>" % img_tag(content.pictures["forest"],
                                    "forest plot of %s \u2212 %s" % (b, a)))
        w(paired_table_html(content))
        w("<p class=\"note\">For band gains the difference is %s \u2212 %s in dB: a negative "
          "difference means %s removes more of the band's energy than %s. It is not "
          "scored better or worse.</p>" % (esc(b), esc(a), esc(b), esc(a)))

    if content.worst.count > 0:
        w("<h2 id=\"worst\">Worst utterances</h2>")
        w("<p class=\"note\">Per %s %s. Each per-frame picture is a trace made for the "
          "report: the pair measured again by tarvik with its record's own settings.</p>"
          % (esc(content.by), esc(worst_phrase(content.worst.count))))
        for g in content.groups:
            listed = content.worst.of(g)
            if not listed:
                continue
            w("<h3>%s%s</h3>" % (esc(g), " <span class=\"mark\">\u26a0</span>"
                                 if g in warned else ""))
            w("<table class=\"worst\"><thead><tr><th>utterance</th><th>listed as</th>"
              "<th>segmental SNR (dB)</th><th>LSD over bins (dB)</th>"
              "<th>LSD over bands (dB)</th><th>warnings</th></tr></thead><tbody>")
            for entry, why in listed:
                fig = entry["figures"]
                w("<tr><td>%s</td><td>%s</td><td class=\"num\">%s</td><td class=\"num\">%s"
                  "</td><td class=\"num\">%s</td><td>%s</td></tr>"
                  % (esc(entry["utterance"]), esc("; ".join(why)), fmt(fig[0]), fmt(fig[1]),
                     fmt(fig[2]), "<br>".join(esc(t) for t in entry["warnings"]) or "none"))
            w("</tbody></table>")
            for k, (entry, _) in enumerate(listed):
                png, note = content.frames.get((g, k), (None, "not made"))
                if png:
                    w("<p>%s</p>" % img_tag(png, "per-frame trace of %s: %s"
                                            % (g, entry["utterance"])))
                else:
                    w("<p class=\"note\">%s: no per-frame picture (%s).</p>"
                      % (esc(entry["utterance"]), esc(note)))
    w("</body></html>\n")
    return None if write else "".join(out)


def summary_cell(group, figure, r, digits=2):
    if r is None:
        return "<td class=\"num\" data-group=\"%s\" data-figure=\"%s\">\u2013</td>" % (
            esc(group), esc(figure))
    n, mean, low, high = r[4], r[5], r[7], r[8]
    return ("<td class=\"num\" data-group=\"%s\" data-figure=\"%s\" data-n=\"%d\" "
            "data-mean=\"%s\" data-ci-low=\"%s\" data-ci-high=\"%s\">%s<br>"
            "<span class=\"note\">n=%d</span></td>"
            % (esc(group), esc(figure), n, exact(mean), exact(low), exact(high),
               esc(interval_text(mean, low, high, digits)), n))


PAIRED_HEAD = ["figure", "level", "n", "mean difference [95 % interval]", "better side",
               "utterances where B is better"]


def paired_lines(content):
    """The paired rows as the page's lines: figure, level, n, text,
    better side, wins (None for band gains)."""
    a, b = content.paired
    lines = []
    for level, rows, _ in content.paired_levels:
        for r in rows:
            figure, better, n, mean, low, high, wins = r[0], r[2], r[3], r[4], r[5], \
                r[6], r[7]
            side = {"higher": "positive: %s better" % b,
                    "lower": "negative: %s better" % b}.get(better, "none (band gain)")
            if n == 0 and figure not in FIGURE_NAMES:
                continue
            lines.append((figure, level_name(content, level), n,
                          interval_text(mean, low, high), side,
                          None if wins is None else "%d of %d" % (wins, n), r))
    return lines


def paired_table_html(content):
    out = ["<div class=\"wide\"><table id=\"paired-table\"><thead><tr>"]
    a, b = content.paired
    head = list(PAIRED_HEAD)
    head[-1] = "utterances where %s is better" % b
    out.append("".join("<th>%s</th>" % esc(h) for h in head) + "</tr></thead><tbody>")
    for figure, level, n, text, side, wins, r in paired_lines(content):
        name = figure_label(content, figure)
        out.append("<tr><td>%s</td><td>%s</td><td class=\"num\">%d</td><td class=\"num\" "
                   "data-figure=\"%s\" data-mean=\"%s\">%s</td><td>%s</td><td class=\"num\">"
                   "%s</td></tr>" % (esc(name), esc(level), n, esc(figure), exact(r[4]),
                                     esc(text), esc(side), esc(wins or "\u2013")))
    notes = [note for _, _, note in content.paired_levels if note]
    out.append("</tbody></table></div>")
    for note in notes:
        out.append("<p class=\"note\">%s</p>" % esc(note))
    return "".join(out)


# ---------------------------------------------------------------------------
# Markdown, with the pictures in files beside it

def md(text):
    return str(text).replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ") \
        .replace("*", "\\*").replace("_", "\\_")


def render_markdown(content, picture_names):
    """The page as Markdown; picture_names maps "summary", "forest" and
    ("frames", group, index) to the file names written beside it."""
    out = []
    w = out.append
    warned = content.overview.warned_groups()
    w("# %s\n\n" % md(content.title))
    w("Groups by `%s`. Every interval is the 95 %% confidence interval of the mean "
      "(Student's t), n the records with a value of the figure.\n\n" % content.by)
    w("## What was run\n\n")
    for head, text in overview_items(content):
        if isinstance(text, list):
            w("- **%s**:\n" % head + "".join("  - %s\n" % md(t) for t in text))
        elif head == "made by":
            w("- **%s**: `%s`\n" % (head, text.replace("`", "'")))
        else:
            w("- **%s**: %s\n" % (head, md(text)))
    w("\n## Means per %s\n\n" % md(content.by))
    if warned:
        w("\u26a0 marks a group with warned pairs (kinds given); their figures may not be "
          "measurements of aligned, comparable signals.\n\n")
    rows, bands = wide_rows(content)
    w("| %s | %s |\n" % (md(content.by), " | ".join(
        md(figure_header(f)) + ": mean [95 % interval], n" for f, _, _ in FIGURES)))
    w("|---|" + "---:|" * len(FIGURES) + "\n")
    for g, cells in rows:
        name = md(g) + (" \u26a0 %s" % md(", ".join(warned[g])) if g in warned else "")
        w("| %s | %s |\n" % (name, " | ".join(md_cell(r) for _, r in cells[:len(FIGURES)])))
    if bands:
        w("\n### Band gains per %s (dB)\n\n%s\n\n" % (md(content.by), BAND_MEANING))
        w("| %s | %s |\n" % (md(content.by), " | ".join(
            "band %d (%s)" % (b, band_label(content, b)) for b in bands)))
        w("|---|" + "---:|" * len(bands) + "\n")
        for g, cells in rows:
            w("| %s | %s |\n" % (md(g), " | ".join(md_cell(r, 1)
                                                   for _, r in cells[len(FIGURES):])))
    w("\n## Summary picture\n\n")
    if "summary" in picture_names:
        w("![means and 95 %% intervals per %s](%s)\n" % (md(content.by),
                                                         picture_names["summary"]))
    if content.paired:
        a, b = content.paired
        w("\n## %s against %s, utterance by utterance\n\n" % (md(b), md(a)))
        w("Per figure the mean difference **%s \u2212 %s** over the utterances in both, "
          "with its 95 %% interval, and the number of utterances where %s is better.\n\n"
          % (md(b), md(a), md(b)))
        if "forest" in picture_names:
            w("![forest plot of %s \u2212 %s](%s)\n\n" % (md(b), md(a),
                                                           picture_names["forest"]))
        head = list(PAIRED_HEAD)
        head[-1] = "utterances where %s is better" % b
        w("| %s |\n|---|---|---:|---:|---|---:|\n" % " | ".join(md(h) for h in head))
        for figure, level, n, text, side, wins, _ in paired_lines(content):
            w("| %s | %s | %d | %s | %s | %s |\n" % (
                md(figure_label(content, figure)), md(level), n, text, md(side),
                wins or "\u2013"))
        for _, _, note in content.paired_levels:
            if note:
                w("\n%s\n" % md(note))
        w("\nFor band gains the difference is %s \u2212 %s in dB: a negative difference "
          "means %s removes more of the band's energy than %s. It is not scored better or "
          "worse.\n" % (md(b), md(a), md(b), md(a)))
    if content.worst.count > 0:
        w("\n## Worst utterances\n\nPer %s %s; each per-frame picture is a trace made "
          "for the report (the pair measured again by tarvik with its record's own "
          "settings).\n" % (md(content.by), worst_phrase(content.worst.count)))
        for g in content.groups:
            listed = content.worst.of(g)
            if not listed:
                continue
            w("\n### %s%s\n\n" % (md(g), " \u26a0" if g in warned else ""))
            w("| utterance | listed as | segmental SNR (dB) | LSD over bins (dB) | "
              "LSD over bands (dB) | warnings |\n|---|---|---:|---:|---:|---|\n")
            for entry, why in listed:
                fig = entry["figures"]
                w("| %s | %s | %s | %s | %s | %s |\n" % (
                    md(entry["utterance"]), md("; ".join(why)), fmt(fig[0]), fmt(fig[1]),
                    fmt(fig[2]), md("; ".join(entry["warnings"])) or "none"))
            w("\n")
            for k, (entry, _) in enumerate(listed):
                name = picture_names.get(("frames", g, k))
                if name:
                    w("![per-frame trace of %s: %s](%s)\n\n" % (md(g), md(entry["utterance"]),
                                                                 name))
                else:
                    note = content.frames.get((g, k), (None, "not made"))[1]
                    w("%s: no per-frame picture (%s).\n\n" % (md(entry["utterance"]),
                                                             md(note)))
    return "".join(out)


def worst_phrase(count):
    if count == 1:
        return "the utterance of lowest segmental SNR and the one of highest LSD over bins"
    return ("the %d utterances of lowest segmental SNR and the %d of highest LSD over bins"
            % (count, count))


def md_cell(r, digits=2):
    if r is None:
        return "\u2013"
    return "%s, n=%d" % (interval_text(r[5], r[7], r[8], digits), r[4])


# ---------------------------------------------------------------------------
# The forest plot of paired differences

def level_name(content, level):
    if level is not None:
        return "%s %s" % (content.within, level)
    return "pooled" if content.within else "all utterances"


def plot_forest(plt, content):
    """One panel per headline figure: per level of the within field and
    pooled, B - A with its 95 % interval, a zero line, which side is better
    written on the axis, and the count of utterances where B is better.
    Returns the figure, or None when no row has a difference."""
    a, b = content.paired
    levels = content.paired_levels
    panels = [f for f, _, _ in FIGURES
              if any(r[0] == f and r[3] > 0 for _, rows, _ in levels for r in rows)]
    if not panels:
        return None
    labels = [level_name(content, level) for level, _, _ in levels]
    fig, axes = plt.subplots(1, len(panels), figsize=(3.9 * len(panels) + 1.6,
                                                      0.5 * len(levels) + 2.0),
                             squeeze=False, sharey=True, layout="constrained")
    axes = axes[0]
    better = dict((f, d) for f, _, d in FIGURES)
    for ax, figure in zip(axes, panels):
        for y, (level, rows, _) in enumerate(levels):
            r = next((r for r in rows if r[0] == figure), None)
            if r is None or r[3] == 0:
                continue
            mean, low, high, n, wins = r[4], r[5], r[6], r[3], r[7]
            pooled = level is None
            colour = "black" if pooled else "tab:blue"
            if not math.isnan(low):
                ax.plot([low, high], [y, y], color=colour, linewidth=2.2,
                        solid_capstyle="butt")
            ax.plot([mean], [y], "D" if pooled else "o", color=colour, markersize=6)
            ax.annotate("%s better in %d of %d" % (b, wins, n), (mean, y),
                        xytext=(0, 8), textcoords="offset points", ha="center",
                        va="bottom", fontsize=7, color="#333333")
        ax.axvline(0.0, color="black", linewidth=0.8)
        if len(levels) > 1:
            # The pooled row apart from the levels above it.
            ax.axhline(len(levels) - 1.5, color="#999999", linewidth=0.6, linestyle="--")
        lo, hi = ax.get_xlim()
        span = max(abs(lo), abs(hi))
        ax.set_xlim(-span * 1.15, span * 1.15)
        side = "\u2192 %s better" % b if better[figure] == "higher" else \
            "\u2190 %s better" % b
        ax.set_xlabel("%s \u2212 %s (dB)\n%s" % (b, a, side), fontsize=8)
        ax.set_title("%s, %s is better" % (FIGURE_NAMES[figure], better[figure]), fontsize=9)
        ax.grid(axis="x", alpha=0.3)
        ax.tick_params(axis="x", labelsize=8)
    axes[0].set_yticks(range(len(levels)))
    axes[0].set_yticklabels(labels, fontsize=8)
    axes[0].set_ylim(len(levels) - 0.4, -0.6)
    fig.suptitle("%s \u2212 %s per utterance: mean and 95 %% interval%s"
                 % (b, a, " per %s and pooled" % content.within if content.within else ""),
                 fontsize=10)
    return fig
