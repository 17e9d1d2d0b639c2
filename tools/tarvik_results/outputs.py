"""Cells and files of the outputs: CSV and JSON cells, the Markdown and CSV
statistics tables, a file written beside its target and renamed over it,
standard output written only once the whole output is made, and the check
that no output is an input."""

import csv
import math
import os
import shutil
import sys
import tempfile

from .errors import ResultsError
from .readers import Number

def is_nan(value):
    if isinstance(value, Number):
        return value.lstrip("+-") == "nan"
    return isinstance(value, float) and math.isnan(value)


# A text cell that a spreadsheet would take for a formula: it gets a
# leading single quote, so that it is shown as the text it is.
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def text_cell(text):
    return "'" + text if text.startswith(FORMULA_START) else text


_NAN_TEXTS = {"nan", "+nan", "-nan"}


def csv_cell(value):
    # The common types first: this runs for every cell of the table.
    kind = type(value)
    if value is None:
        return ""
    if kind is Number:
        return "" if value in _NAN_TEXTS else value
    if kind is int:
        return str(value)
    if kind is float:
        return "" if value != value else repr(value)
    if kind is str:
        return text_cell(value)
    if is_nan(value):
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, Number):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, int):
        return str(value)
    return text_cell(str(value))


def json_value(value):
    if value is None or is_nan(value):
        return None
    if isinstance(value, Number):
        value = float(value)
    if isinstance(value, float) and math.isinf(value):
        return None
    return value


class CsvWriter:
    """CSV rows ended by "\n". A row with a carriage return in a cell is
    written with every cell quoted: the csv module quotes a cell only for
    the characters of its own line end, and a reader takes a bare CR for
    the end of the row."""

    def __init__(self, out):
        self.plain = csv.writer(out, lineterminator="\n")
        self.quoted = csv.writer(out, lineterminator="\n", quoting=csv.QUOTE_ALL)

    def writerow(self, cells):
        if "\r" in "".join(cells):
            self.quoted.writerow(cells)
        else:
            self.plain.writerow(cells)




def md_cell(value):
    if value is None or isinstance(value, float) and math.isnan(value):
        return ""
    if isinstance(value, float):
        return "%.3f" % value
    return str(value).replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")


# The Markdown columns of texts, set flush left; figures are set flush right.
TEXT_COLUMNS = ("group", "figure", "unit", "better")


def write_statistics(columns, rows, fmt, out, caption, texts=()):
    """The rows as CSV, or as a Markdown table under its caption; `texts`
    names further columns of texts."""
    if fmt == "md":
        out.write(caption + "\n\n")
        out.write("| " + " | ".join(columns) + " |\n")
        out.write("|" + "|".join("---" if c in TEXT_COLUMNS or c in texts
                                 else "---:" for c in columns) + "|\n")
        for row in rows:
            out.write("| " + " | ".join(md_cell(v) for v in row) + " |\n")
        return
    writer = CsvWriter(out)
    writer.writerow(columns)
    for row in rows:
        writer.writerow([csv_cell(v) for v in row])




def write_beside(path, mode, write):
    """Calls write(file) on a new file in the target's directory, then
    renames it over the target; on any failure the new file is removed and
    the target is left as it was."""
    directory = os.path.dirname(path) or "."
    fd, partial = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".",
                                   suffix=".partial")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        if "b" in mode:
            out = os.fdopen(fd, mode)
        else:
            out = os.fdopen(fd, mode, encoding="utf-8", errors="surrogateescape", newline="")
        with out:
            write(out)
        os.replace(partial, path)
    except BaseException:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise


# More runs than this are past reading as bars side by side.


def same_file(a, b):
    return a.st_dev == b.st_dev and a.st_ino == b.st_ino


def check_outputs(outputs, inputs):
    """Refuses an output that is one of the inputs (the same file under any
    name, or through a link), or two outputs that are one file; before
    anything is read or written. Returns the refusal's text, or None."""
    seen = []
    for option, path in outputs:
        try:
            st = os.stat(path)
        except OSError:
            st = None
        for other_option, other_path, other in seen:
            if os.path.abspath(path) == os.path.abspath(other_path) or \
                    st is not None and other is not None and same_file(st, other):
                return "%s %s and %s %s name the same file" % (other_option, other_path,
                                                              option, path)
        seen.append((option, path, st))
        if st is None:
            continue
        for source in inputs:
            try:
                ist = os.fstat(0) if source == "-" else os.stat(source)
            except OSError:
                continue
            if same_file(st, ist):
                shown = "standard input" if source == "-" else source
                return "%s %s is the input %s; the output would destroy it" % (
                    option, path, shown)
    return None


def write_output(path, fmt_writer):
    """Writes through fmt_writer(out): to path (beside it, then renamed) or
    to standard output once the whole output is made (spooled to a
    temporary file, so that a failed input leaves standard output empty)."""
    if path:
        try:
            write_beside(path, "w", fmt_writer)
        except OSError as e:
            raise ResultsError("cannot write %s (%s)" % (path, e.strerror)) from None
        return
    with tempfile.TemporaryFile("w+", encoding="utf-8", errors="surrogateescape",
                                newline="") as spool:
        try:
            fmt_writer(spool)
            spool.flush()
            spool.seek(0)
        except OSError as e:
            raise ResultsError("cannot write a temporary file (%s)" % e.strerror) from None
        try:
            shutil.copyfileobj(spool.buffer, sys.stdout.buffer)
            sys.stdout.buffer.flush()
        except OSError as e:
            raise ResultsError("cannot write standard output (%s)" % e.strerror) from None


