"""The report's run: one pass over the records that gathers the groups'
figures, the paired groups per level of --within, what was run and the
worst utterances; then the pictures, each worst utterance measured again
by tarvik for its per-frame trace, and the page (report.py renders it)."""

import os
import shutil
import subprocess
import sys
import tempfile

from . import report
from .errors import InputError, ResultsError
from .outputs import same_file, write_beside
from .plots import figure_png, frames_figure, pyplot, summary_figure
from .stats import Group, field_value, left_out_notes, paired_rows, summary_rows


def utterance_of(run):
    """The utterance a run measures: its record's field, else its pair's
    names, else its place in its file."""
    try:
        return field_value(run, "utterance")
    except InputError:
        names = run.get("names") or {}
        if names.get("evaluated"):
            return "%s vs %s" % (names["evaluated"], names["reference"])
        return "%s:%d" % (run["source"], run["line"])


def make_report(args, runs, echo, trace_columns, command, note):
    """Reads the runs once and writes the report named by args.report
    (.html or .md) for args.by, args.paired, args.within and args.worst;
    note(text) takes the lines for standard error."""
    paired = tuple(args.paired) if args.paired else None
    worst_count = 3 if args.worst is None else args.worst
    groups = {}
    levels = {}
    overview = report.Overview()
    worst = report.Worst(worst_count)
    for run in runs:
        key = field_value(run, args.by)
        overview.add(run, key)
        group = groups.get(key)
        if group is None:
            group = groups[key] = Group(False)
        if run["layout"] == "failed":
            group.failed += 1
            continue
        group.add(run)
        worst.add(run, key, utterance_of(run))
        if paired and key in paired:
            # Paired by utterance as --paired pairs them; pooled over the
            # levels of --within, an utterance of each level is one of its own.
            utterance = field_value(run, "utterance")
            level = field_value(run, args.within) if args.within else None
            targets = [(None, "%s (%s %s)" % (utterance, args.within, level)
                        if args.within else utterance)]
            if args.within:
                targets.append((level, utterance))
            for lv, name in targets:
                per = levels.setdefault(lv, {})
                g = per.get(key)
                if g is None:
                    g = per[key] = Group(True)
                g.add(run, name)
    for text in left_out_notes(groups):
        note(text)
    rows = summary_rows(groups)
    paired_levels = []
    if paired:
        pooled = levels.get(None, {})
        for name in paired:
            if name not in pooled:
                raise ResultsError("--paired: no measured record has the value '%s'" % name)
        for lv in [lv for lv in levels if lv is not None] + [None]:
            per = levels[lv]
            missing = [name for name in paired if name not in per]
            if missing:
                paired_levels.append((lv, [], "%s %s: no record of %s, no difference"
                                      % (args.within, lv, " or ".join(missing))))
                continue
            level_rows, notes = paired_rows(per, *paired)
            for text in notes:
                note(text if lv is None else "%s %s: %s" % (args.within, lv, text))
            paired_levels.append((lv, level_rows, None))
    edges = {}
    for g in groups.values():
        for band, (e, _, _) in g.edges.items():
            edges.setdefault(band, set()).add(e)
    title = "tarvik report: %s by %s" % (", ".join(os.path.basename(f) for f in args.files),
                                          args.by)
    content = report.Content(
        title=title, command=command, by=args.by, paired=paired, within=args.within,
        overview=overview, summary=rows, groups=list(groups), paired_levels=paired_levels,
        pictures={}, worst=worst, frames={}, band_edges=edges)
    plt = pyplot("--report")
    if rows:
        _, fig = summary_figure(rows, groups, "Mean and 95 %% interval per %s" % args.by)
        content.pictures["summary"] = figure_png(plt, fig, dpi=110)
    if paired:
        fig = report.plot_forest(plt, content)
        if fig is not None:
            content.pictures["forest"] = figure_png(plt, fig, dpi=110)
    jobs = [(g, k, entry) for g in worst.groups() for k, (entry, _) in enumerate(worst.of(g))]
    with tempfile.TemporaryDirectory(prefix="tarvik-report.") as work:
        tool = tarvik_program()
        for (g, k, _), picture in zip(jobs, pictures_of(jobs, tool, work, echo,
                                                        trace_columns)):
            content.frames[(g, k)] = picture
    if os.path.splitext(args.report)[1].lower() == ".html":
        write_beside(args.report, "w", lambda out: report.render_html(content, out.write))
    else:
        write_markdown_report(content, args.report)


# Worst utterances measured again and drawn at the same time, at most.
PICTURE_WORKERS = 8


def _picture_job(job):
    index, group, entry, tool, work, echo, trace_columns = job
    place = os.path.join(work, str(index))
    os.mkdir(place)
    return remeasured_picture(entry, group, tool, place, echo, trace_columns)


def pictures_of(jobs, tool, work, echo, trace_columns):
    """The (PNG, note) of each worst utterance, in the jobs' order: each
    measured again and drawn in a process of its own, on as many of the
    cores this process may use as there are jobs (up to PICTURE_WORKERS)."""
    tasks = [(i, g, entry, tool, work, echo, trace_columns)
             for i, (g, _, entry) in enumerate(jobs)]
    workers = min(len(tasks), PICTURE_WORKERS, len(os.sched_getaffinity(0)))
    if workers <= 1:
        return [_picture_job(t) for t in tasks]
    import concurrent.futures
    import multiprocessing
    with concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("fork")) as pool:
        return list(pool.map(_picture_job, tasks))


def write_markdown_report(content, path):
    """The pictures beside the page, named after it, then the page."""
    stem = os.path.splitext(path)[0]
    names = {}
    pictures = [("summary", content.pictures.get("summary")),
                ("forest", content.pictures.get("forest"))]
    for (g, k), (png, _) in content.frames.items():
        pictures.append((("frames", g, k), png))
    count = 0
    for key, png in pictures:
        if not png:
            continue
        if isinstance(key, tuple):
            count += 1
            suffix = "frames-%d" % count
        else:
            suffix = key
        target = "%s.%s.png" % (stem, suffix)
        write_beside(target, "wb", lambda out: out.write(png))
        names[key] = os.path.basename(target)
    page = report.render_markdown(content, names)
    write_beside(path, "w", lambda out: out.write(page))


def tarvik_program():
    """The tarvik that measures a pair again: the one installed beside
    tarvik-results (the launcher's directory), else the first on PATH."""
    here = os.path.dirname(os.path.realpath(sys.argv[0])) if sys.argv and sys.argv[0] else ""
    return (here and shutil.which("tarvik", path=here)) or shutil.which("tarvik")


def remeasure_words(words, echo):
    """The record's words without its outputs (-t, --json, --frames) and
    --quiet: the same measurement, to be given outputs of its own."""
    kept = []
    i = 1
    while i < len(words):
        w = words[i]
        span = words[i:i + 2] if echo.takes_value(w) else words[i:i + 1]
        i += len(span)
        if w in ("--json", "--frames", "--quiet") or (not w.startswith("--") and w[:2] == "-t"):
            continue
        kept.extend(span)
    return kept


def delay_text(applied, rate, estimate=None):
    if applied is None:
        return "delay applied: not recorded"
    if applied == 0:
        if estimate:
            side = "evaluated signal lags" if estimate > 0 else "reference lags"
            return "no delay applied, though the %s by %d samples%s by the estimate" % (
                side, abs(estimate), " (%.1f ms)" % (1000.0 * abs(estimate) / rate)
                if rate else "")
        return "no delay applied"
    side = "evaluated" if applied > 0 else "reference"
    text = "delay applied: first %d samples of the %s dropped" % (abs(applied), side)
    if rate:
        text += " (%.1f ms)" % (1000.0 * abs(applied) / rate)
    return text


def pair_text(condition, utterance, names, applied, rate, estimate=None):
    """The title line of a per-frame picture: which pair it is and the
    delay applied."""
    head = "%s: %s" % (condition, utterance) if condition is not None else None
    files = ""
    if names and names.get("evaluated"):
        files = "evaluated %s vs reference %s" % (os.path.basename(names["evaluated"]),
                                                  os.path.basename(names["reference"]))
    parts = [p for p in (head, files) if p]
    return "%s; %s" % (", ".join(parts), delay_text(applied, rate, estimate))


def remeasured_picture(entry, group, tool, work, echo, trace_columns):
    """(PNG, note) of an utterance's per-frame picture, from a trace made by
    running tarvik again with its record's settings."""
    words = entry["words"]
    names = entry["names"] or {}
    if not words or not names.get("reference"):
        return None, "its record names no command line"
    if tool is None:
        return None, "no tarvik beside tarvik-results or on PATH to measure it again"
    needed = [names[k] for k in ("reference", "evaluated", "vad_file", "mask_file")
              if names.get(k)]
    cwd = None
    for place in (".", os.path.dirname(os.path.abspath(entry["source"]))):
        if all(os.path.exists(os.path.join(place, n)) for n in needed):
            cwd = place
            break
    if cwd is None:
        missing = [n for n in needed if not os.path.exists(n)]
        return None, "input file not found to measure it again: %s" % ", ".join(missing)
    trace = os.path.join(work, "trace.csv")
    results = os.path.join(work, "results.txt")
    for path in (trace, results):
        if os.path.exists(path):
            os.remove(path)
    command = [tool] + remeasure_words(words, echo) + ["--quiet", "-t", results, "--frames",
                                                       trace]
    try:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, "tarvik could not measure it again (%s)" % e
    if done.returncode != 0 or not os.path.exists(trace):
        said = (done.stderr or done.stdout).decode("utf-8", "replace").strip().splitlines()
        return None, "tarvik could not measure it again (%s)" % (said[-1] if said else
                                                                 "exit status %d"
                                                                 % done.returncode)
    rate = (entry["settings"] or {}).get("sampling_frequency")
    title = pair_text(group, entry["utterance"], names, entry["delay_applied"], rate,
                      entry["delay_estimate"])
    with open(trace, "rb") as f:
        if len(f.read(1 << 16).splitlines()) < 2:
            return None, "measured again, the pair holds no whole frame"
    try:
        plt, fig = frames_figure(trace, trace_columns, title, "--report",
                                 name="(measured again)", fixed=True)
    except ResultsError as e:
        # A trace without a frame, or one this reader cannot take.
        return None, str(e)
    return figure_png(plt, fig, dpi=90), None


def trace_pair(trace, runs):
    """The title line of a trace's picture from the record whose command
    line wrote it (--frames naming the same file), or None."""
    try:
        target = os.stat(trace)
    except OSError:
        target = None
    found = None
    for run in runs:
        if run["layout"] == "failed" or not run["words"]:
            continue
        words = run["words"]
        for i, w in enumerate(words[:-1]):
            if w != "--frames":
                continue
            for place in (".", os.path.dirname(os.path.abspath(run["source"]))):
                try:
                    st = os.stat(os.path.join(place, words[i + 1]))
                except OSError:
                    continue
                if target is not None and same_file(st, target):
                    found = run
    if found is None:
        return None
    fields = found["fields"]
    condition = fields.get("condition") if isinstance(fields.get("condition"), str) else None
    utterance = fields.get("utterance") if condition is not None else None
    rate = (found["settings"] or {}).get("sampling_frequency")
    extra = found.get("extra") or {}
    return pair_text(condition, utterance, found["names"], extra.get("delay_applied"), rate,
                     extra.get("delay_estimate"))
