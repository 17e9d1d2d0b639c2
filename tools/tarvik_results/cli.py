"""The entry point of tarvik-results: the options, the rules that refuse a
command line before anything is read, the table of modes, and the one
place that prints an error and chooses the exit status."""

import argparse
import os
import re
import shlex
import sys

from . import PROG
from .echo import Echo
from .errors import ResultsError, UsageError, escaped
from .outputs import check_outputs, write_output, write_statistics
from .plots import PLOT_RUN_LIMIT, picture_format, plot, plot_frames, plot_summary
from .readers import read_source
from .caveats import (MARK, any_known, check_same_settings, factor_columns, listing,
                      scan_keys, warned_columns)
from .report_run import make_report, trace_pair
from .stats import (PAIRED_COLUMNS, SUMMARY_COLUMNS, gather, left_out_notes, level_order,
                    paired_rows, summary_rows)
from .table import COLUMNS, write_table
from .vocabulary import load as load_vocabulary

# The value of --within's column in the rows pooled over its values.
POOLED = "(pooled)"

EXIT_SUCCESS = 0
EXIT_FAILURE = 1


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def make_parser():
    parser = Parser(
        prog=PROG,
        description="Convert tarvik results files (text band reports and condensed "
                    "lines, or JSON Lines from tarvik --json or tarvik-batch) into one table "
                    "with one row per band line or condensed line, and plot them; summarise "
                    "records per group with 95 % intervals, compare two groups utterance "
                    "by utterance, and plot a per-frame trace.",
        epilog="Summary columns: group, figure, unit, better, n, mean, std, ci_low, ci_high, "
               "median; paired columns: figure, unit, better, n, mean_difference, ci_low, "
               "ci_high, b_better; then, where the records carry their warnings, the warned "
               "pairs (warned_pairs, warned_by_kind; of A and of B when paired), and the "
               "value of --within. The columns of the table are described in the README "
               "(section tarvik-results; installed as share/doc/tarvik/README.md under the "
               "installation prefix) and at the top of this script. Exit status: 0 on "
               "success, 1 on a malformed input file (message names file and line), a refused "
               "output or a usage error.")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="results text file or JSON Lines file ('-' for standard input)")
    parser.add_argument("--format", choices=("csv", "jsonl", "md"), default=None,
                        help="output format: csv (default) or jsonl for the table; csv "
                             "(default) or md (Markdown) for --summary and --paired, where "
                             "-o FILE.csv or FILE.md decides")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the table or summary to FILE instead of standard output; "
                             "with --plot-frames, the picture")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw into FILE (.png, .svg or .pdf): the band gains and "
                             "condensed figures of each run, or with --summary each group's "
                             "means and 95 %% intervals; the table is then written only "
                             "with -o")
    parser.add_argument("--summary", action="store_true",
                        help="per group of --by and figure: n, mean, standard deviation, "
                             "95 %% interval of the mean (Student's t) and median")
    parser.add_argument("--paired", nargs=2, metavar=("A", "B"),
                        help="over the utterances in both groups A and B of --by: the mean "
                             "difference B - A per figure, its 95 %% interval and the "
                             "number of utterances where B is better")
    parser.add_argument("--by", metavar="FIELD[,FIELD...]",
                        help="record field, factor of the plan (or table column) whose value "
                             "makes the groups, e.g. condition; several, comma-separated, "
                             "group by their values together (system,snr)")
    parser.add_argument("--within", metavar="FIELD",
                        help="with --paired (and --report --paired): compare A and B within "
                             "each value of FIELD, a record field or factor (one row set per "
                             "value, matched by utterance) and pooled over them")
    parser.add_argument("--pool-settings", action="store_true",
                        help="with --paired: compare pairs measured with different settings "
                             "as they are, which is otherwise refused")
    parser.add_argument("--failures", action="store_true",
                        help="list the failed pairs: condition, utterance, label, the "
                             "factors and the error, CSV or Markdown as -o or --format says")
    parser.add_argument("--warnings", action="store_true",
                        help="list the warnings of the measured pairs, one row each: "
                             "condition, utterance, label, the factors, its code and text")
    parser.add_argument("--plot-frames", metavar="TRACE.csv",
                        help="plot the per-frame trace written by tarvik --frames into -o "
                             "FILE (.png, .svg or .pdf); a FILE given is the run's --json "
                             "record file, whose record of the trace names the pair and the "
                             "delay applied in the title")
    parser.add_argument("--report", metavar="OUT",
                        help="write one page (OUT.html, self-contained; or OUT.md with its "
                             "pictures beside it) with what was run, each group's means with "
                             "95 %% intervals, the summary picture, with --paired the "
                             "differences B - A as a forest plot, and the worst utterances "
                             "with their per-frame pictures; needs --by")
    parser.add_argument("--worst", metavar="N", type=whole_number, default=None,
                        help="with --report: per group the N utterances of lowest segmental "
                             "SNR and the N of highest distortion, each measured again for "
                             "its per-frame picture (default 3; 0: none)")
    return parser


def whole_number(word):
    if not re.fullmatch(r"[0-9]{1,6}", word):
        raise argparse.ArgumentTypeError("'%s' is not a whole number from 0 to 999999" % word)
    return int(word)


# ---------------------------------------------------------------------------
# The modes

def mode_of(args):
    if args.report:
        return "report"
    if args.plot_frames:
        return "plot-frames"
    if args.failures:
        return "failures"
    if args.warnings:
        return "warnings"
    if args.summary:
        return "summary"
    if args.paired:
        return "paired"
    return "table"


def output_format(args):
    """The output format: --format, or for a summary the extension of -o."""
    fmt = args.format or "csv"
    if mode_of(args) in ("summary", "paired", "failures", "warnings") and args.output:
        fmt = os.path.splitext(args.output)[1].lower()[1:]
    return fmt


def picture_problem(option, path):
    if path and picture_format(path) is None:
        return ("%s %s: unknown picture format; the name must end in .png, .svg or .pdf "
                "(PNG, SVG, PDF)" % (option, path))
    return None


def statistics(args):
    return (args.summary or args.paired) and not args.report


def report_problem(path):
    """A report's name that is not .html or .md, or whose directory is
    missing."""
    if os.path.splitext(path)[1].lower() not in (".html", ".md"):
        return ("--report %s: a report is written as .html (one self-contained page) or "
                ".md (Markdown with its pictures beside it)" % path)
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        return "cannot write %s (%s is not a directory)" % (path, directory)
    return None


def listing_mode(args):
    """--failures or --warnings: a list of pairs, written as a summary is."""
    return args.failures or args.warnings


def listing_word(args):
    return "--failures" if args.failures else "--warnings"


def tabular(args):
    return statistics(args) or listing_mode(args)


# The refusals of a command line, in the order they are weighed; the first
# that applies is reported. A "usage" refusal comes below the usage line.
# Each rule gives its text, or None when it does not apply.
RULES = [
    ("usage", lambda a: "--report writes one page: it takes no --summary, --plot, "
                        "--plot-frames, --format or -o"
     if a.report and (a.summary or a.plot or a.plot_frames or a.format or a.output) else None),
    ("usage", lambda a: "--report needs --by FIELD" if a.report and not a.by else None),
    ("usage", lambda a: "--within goes with --paired"
     if a.report and a.within and not a.paired else None),
    ("usage", lambda a: "--worst goes with --report"
     if not a.report and a.worst is not None else None),
    ("plain", lambda a: check_outputs([("--report", a.report)], a.files) if a.report else None),
    ("plain", lambda a: report_problem(a.report) if a.report else None),
    ("usage", lambda a: "--summary and --paired are two different tables: give one"
     if a.summary and a.paired else None),
    ("usage", lambda a: "--failures and --warnings are two different lists: give one"
     if a.failures and a.warnings else None),
    ("usage", lambda a: "%s lists pairs: it takes FILEs, -o and --format (no --summary, "
                        "--paired, --by, --plot or --plot-frames)" % listing_word(a)
     if listing_mode(a) and (statistics(a) or a.by or a.plot or a.plot_frames) else None),
    ("usage", lambda a: "--within goes with --paired" if a.within and not a.paired else None),
    ("usage", lambda a: "--pool-settings goes with --paired"
     if a.pool_settings and not a.paired else None),
    ("usage", lambda a: "%s needs --by FIELD" % ("--summary" if a.summary else "--paired")
     if statistics(a) and not a.by else None),
    ("usage", lambda a: "--by goes with --summary or --paired"
     if a.by and not statistics(a) and not a.report else None),
    ("usage", lambda a: "--plot-frames takes only -o FILE and the run's record file (no "
                        "--plot, --format, --summary or --paired)"
     if a.plot_frames and (statistics(a) or a.plot or a.format) else None),
    ("usage", lambda a: "--plot-frames reads its record file by name, not from standard "
                        "input"
     if a.plot_frames and "-" in a.files else None),
    ("usage", lambda a: "--plot-frames needs -o FILE.png, FILE.svg or FILE.pdf"
     if a.plot_frames and not a.output else None),
    ("usage", lambda a: "the following arguments are required: FILE"
     if not a.plot_frames and not a.files else None),
    ("usage", lambda a: "--plot goes with the table or with --summary, not with --paired"
     if a.paired and a.plot else None),
    ("plain", lambda a: picture_problem("--plot", a.plot)),
    ("plain", lambda a: picture_problem("-o", a.output) if a.plot_frames else None),
    ("usage", lambda a: "--format jsonl is for the table; a %s is csv or md"
                        % ("list" if listing_mode(a) else "summary")
     if tabular(a) and a.format == "jsonl" else None),
    ("plain", lambda a: "-o %s: a %s is written as .csv or .md (Markdown)"
                        % (a.output, "list" if listing_mode(a) else "summary")
     if tabular(a) and a.output and output_format(a) not in ("csv", "md") else None),
    ("usage", lambda a: "--format md is for --summary and --paired; the table is csv or jsonl"
     if not tabular(a) and not a.plot_frames and a.format == "md" else None),
    ("usage", lambda a: "--by %s: a field's name is missing" % a.by
     if a.by and "" in a.by.split(",") else None),
    ("plain", lambda a: check_outputs(
        ([("-o", a.output)] if a.output else []) + ([("--plot", a.plot)] if a.plot else []),
        a.files + ([a.plot_frames] if a.plot_frames else []))),
]


def refuse(args):
    """Raises the first refusal of the command line, if any."""
    for kind, rule in RULES:
        message = rule(args)
        if message:
            raise UsageError(message) if kind == "usage" else ResultsError(message)


def all_runs(files, echo, stdin=None):
    if stdin is None and "-" in files:
        stdin = sys.stdin.buffer
    for source in files:
        yield from read_source(source, echo, stdin)


def batch_keys(args):
    """For a table or list: the factors' (name, column) pairs of a table
    of batch records, or None when no input holds one; and standard input
    as read for it (or None)."""
    batch, names, spooled = scan_keys(args.files, sys.stdin.buffer if "-" in args.files
                                      else None)
    return (factor_columns(names, COLUMNS) if batch else None), spooled


def draw(picture, path):
    """Calls picture(path); a file that cannot be written is refused by its
    name."""
    try:
        picture(path)
    except OSError as e:
        raise ResultsError("cannot write %s (%s)" % (path, e.strerror)) from None


def note(text):
    """One line on standard error; the names in it (files, groups, values of
    a record) have their control characters escaped."""
    sys.stderr.write("%s: %s\n" % (PROG, escaped(text)))


def frames_mode(args):
    vocabulary = load_vocabulary()
    pair = None
    if args.files:
        pair = trace_pair(args.plot_frames, all_runs(args.files, Echo(vocabulary)))
        if pair is None:
            note("no record in %s wrote the trace %s (--frames); its title names no pair"
                 % (", ".join(args.files), args.plot_frames))
    draw(lambda path: plot_frames(args.plot_frames, path, vocabulary.trace_columns, pair),
         args.output)


def report_mode(args):
    vocabulary = load_vocabulary()
    echo = Echo(vocabulary)
    command = shlex.join([PROG] + list(args.argv))
    try:
        make_report(args, all_runs(args.files, echo), echo, vocabulary.trace_columns,
                    command, note)
    except OSError as e:
        raise ResultsError("cannot write %s (%s)" % (args.report, e.strerror)) from None


def statistics_mode(args):
    fmt = output_format(args)
    fields = args.by.split(",")
    wanted = set(args.paired) if args.paired else None
    found = gather(all_runs(args.files, Echo(load_vocabulary())), fields, wanted, args.within)
    groups = found.groups
    warned = any_known(groups)
    marks = []
    if args.summary:
        rows = summary_rows(groups)
        columns = SUMMARY_COLUMNS + (warned_columns() if warned else [])
        if warned:
            rows = [row + groups[row[0]].warned.cells() for row in rows]
        caption = ("Per %s: n, mean, standard deviation, 95 %% interval of the mean "
                   "(Student's t) and median of each figure." % args.by)
        shown = [row[0] for row in rows]
    else:
        a, b = args.paired
        if not args.pool_settings:
            check_same_settings(found.settings, args.paired)
        rows, notes = paired_rows(groups, a, b)
        sets = [(None, groups, rows)]
        if args.within:
            sets = []
            for level in level_order(found.levels):
                level_groups = found.levels[level]
                if not (a in level_groups and level_groups[a].rows and b in level_groups and
                        level_groups[b].rows):
                    notes.append("%s %s: no measured record of %s, not compared"
                                 % (args.within, level, a if a not in level_groups or
                                    not level_groups[a].rows else b))
                    continue
                level_rows, level_notes = paired_rows(level_groups, a, b)
                notes += ["%s %s: %s" % (args.within, level, text) for text in level_notes]
                sets.append((level, level_groups, level_rows))
            sets.append((POOLED, groups, rows))
        rows = []
        for level, level_groups, level_rows in sets:
            tail = (level_groups[a].warned.cells() + level_groups[b].warned.cells()) \
                if warned else []
            tail += [level] if args.within else []
            rows += [row + tail for row in level_rows]
        for text in notes:
            note(text)
        columns = PAIRED_COLUMNS + (warned_columns("a_") + warned_columns("b_") if warned
                                    else []) + ([args.within] if args.within else [])
        caption = ("%s %s against %s, over the utterances in both: mean difference "
                   "(%s \u2212 %s) with its 95 %% interval (Student's t), and the number of "
                   "utterances where %s is better." % (args.by, b, a, b, a, b))
        if args.within:
            caption += (" One set of rows per value of %s (utterances matched within it), "
                        "then the rows of all its values pooled (%s %s)."
                        % (args.within, args.within, POOLED))
        shown = []
        marks = [groups[key].warned.note(key) for key in (a, b)]
    for text in left_out_notes(groups):
        note(text)
    for key, group in groups.items():
        text = group.warned.note(key)
        if text:
            note(text)
    written = rows
    if fmt == "md" and warned:
        # A group with warned pairs is marked beside its name (in the
        # table only: the plot names the groups its own way).
        if shown:
            written = [[("%s %s" % (row[0], MARK)) if groups[row[0]].warned.warned else row[0]] +
                       row[1:] for row in rows]
        marked = [text for text in marks if text]
        if shown and any(groups[name].warned.warned for name in shown):
            caption += (" %s: a group with warned pairs (warned_pairs, warned_by_kind; "
                        "--warnings lists them)." % MARK)
        for text in marked:
            caption += " %s %s." % (MARK, text)
    texts = ["warned_by_kind", "a_warned_by_kind", "b_warned_by_kind"] + \
        ([args.within] if args.within else [])
    if not args.plot or args.output:
        write_output(args.output, lambda out: write_statistics(columns, written, fmt, out,
                                                               caption, texts))
    if args.plot:
        draw(lambda path: plot_summary(rows, groups, path, "Mean and 95 %% interval per %s"
                                       % args.by), args.plot)


def listing_main(args):
    fmt = output_format(args)
    factors, spooled = batch_keys(args)
    kind = "failures" if args.failures else "warnings"
    columns, rows, notes = listing(all_runs(args.files, Echo(load_vocabulary()), spooled),
                                   kind, factors or [])
    caption = ("The failed pairs, with the reason each failed." if kind == "failures" else
               "The warnings of the measured pairs, one row each, with the code and the text.")
    write_output(args.output, lambda out: write_statistics(
        columns, rows, fmt, out, caption, [c for c in columns if c != "line"]))
    for text in notes:
        note(text)


def table_mode(args):
    fmt = output_format(args)
    failed = {}
    kept = []
    echo = Echo(load_vocabulary())

    def runs(stdin=None):
        for run in all_runs(args.files, echo, stdin):
            if args.plot and run["layout"] != "failed":
                if len(kept) == PLOT_RUN_LIMIT:
                    raise ResultsError("--plot: more than %d runs are past reading side by "
                                       "side; --summary --by FIELD --plot draws their means "
                                       "with intervals" % PLOT_RUN_LIMIT)
                kept.append(run)
            yield run

    if args.output or not args.plot:
        factors, spooled = batch_keys(args)

        def table(out):
            write_table(runs(spooled), fmt, out, failed, factors)
        write_output(args.output, table)
    else:
        for run in runs():
            if run["layout"] == "failed":
                failed[run["source"]] = failed.get(run["source"], 0) + 1
    for source, count in failed.items():
        note("%s: %d record%s of failed pairs (holding 'error') make no row"
             % (source, count, "" if count == 1 else "s"))
    if args.plot:
        draw(lambda path: plot(kept, path, echo), args.plot)


# What each mode does once its command line is accepted.
MODES = {
    "table": table_mode,
    "summary": statistics_mode,
    "paired": statistics_mode,
    "plot-frames": frames_mode,
    "failures": listing_main,
    "warnings": listing_main,
    "report": report_mode,
}


def main(argv=None):
    """Runs tarvik-results on argv (sys.argv[1:] by default); returns the
    exit status. The only place that reports an error."""
    parser = make_parser()
    try:
        args = parser.parse_args(argv)
        args.argv = sys.argv[1:] if argv is None else argv
        refuse(args)
        MODES[mode_of(args)](args)
    except UsageError as e:
        parser.print_usage(sys.stderr)
        note(str(e))
        return EXIT_FAILURE
    except ResultsError as e:
        note(str(e))
        return EXIT_FAILURE
    return EXIT_SUCCESS
