"""The readers: results text files (band reports and condensed lines), JSON
Lines files of records (tarvik --json, tarvik-batch), each read line by line
so that memory is bounded by the longest line, and the per-frame trace of
tarvik --frames."""

import csv
import json
import math
import re

from .caveats import record_caveats
from .echo import Ambiguous
from .errors import InputError, ResultsError

SETTING_KEYS = ["sampling_frequency", "frame_length", "window_length", "transform_size",
                "band_set", "first_band", "last_band", "worst_case_length", "vad", "mask"]


class Number(str):
    """A figure exactly as the text file prints it (digits kept for CSV)."""


# ---------------------------------------------------------------------------
# Reading a file line by line: memory bounded by the longest line

# A line of a results text file; a JSON record (a line that begins with "{")
# is read whole whatever its length, as tarvik-batch may write one of any
# length (a plan's label is in it twice).
LINE_LIMIT = 16 << 20


class Lines:
    """The lines of one input, read as they are needed, with a look-ahead of
    a few lines. A line is kept without its line end ("\n", or "\r\n");
    `tail` is set when the last line has no line end."""

    def __init__(self, source, stream):
        self.source, self.stream = source, stream
        self.ahead = []
        self.read_count = 0
        self.tail = False
        self.done = False

    def _fill(self, k):
        while len(self.ahead) <= k and not self.done:
            raw = self.stream.readline(LINE_LIMIT + 1)
            if not raw:
                self.done = True
                break
            self.read_count += 1
            if len(raw) > LINE_LIMIT:
                if not raw.lstrip().startswith(b"{"):
                    raise InputError(self.source, self.read_count,
                                     "line longer than %d MiB" % (LINE_LIMIT >> 20))
                try:
                    raw += self.stream.readline()
                except MemoryError:
                    raise InputError(self.source, self.read_count,
                                     "JSON record too long to hold in memory") from None
            text = raw.decode("utf-8", errors="surrogateescape")
            if text.endswith("\n"):
                text = text[:-1]
                if text.endswith("\r"):
                    text = text[:-1]
            else:
                self.tail = True
            self.ahead.append((self.read_count, text))

    def get(self, k=0):
        """The k-th line ahead, or None past the end."""
        self._fill(k)
        return self.ahead[k][1] if k < len(self.ahead) else None

    def number(self, k=0):
        """Line number of the k-th line ahead (the last line's past the end)."""
        self._fill(k)
        return self.ahead[k][0] if k < len(self.ahead) else self.read_count

    def advance(self, k=1):
        self._fill(k - 1)
        del self.ahead[:k]


# ---------------------------------------------------------------------------
# Text results files

_NUM = r"[+-]?(?:[0-9]+\.[0-9]+|nan|inf)"
CONDENSED = re.compile(r"^ *(%s),\t(%s),\t(%s)$" % (r"-?(?:[0-9]+\.[0-9]{2}|nan|inf)",
                                                   r"-?(?:[0-9]+\.[0-9]{6}|nan|inf)",
                                                   r"-?(?:[0-9]+\.[0-9]{6}|nan|inf)"))
BAND_LINE = re.compile(
    r"^Ener Ratio \(Out/In\) for critical band ([ 0-9][0-9]) "
    r"\( *([0-9]+) Hz - *([0-9]+) Hz\) = *([+-](?:[0-9]+\.[0-9]{6}|nan|inf)) dB "
    r"\( *([+-](?:[0-9]+\.[0-9]{2}|nan|inf))%\)$")
SELECTION = {"For Only ACTIVE Frames": True, "For all Frames": False}
SEPARATOR = "-" * 110


def read_text(source, lines, echo):
    """Yields the runs of a results text file, one at a time."""
    def fail(lineno, message):
        raise InputError(source, lineno, message)

    while lines.get(0) is not None:
        line, lineno = lines.get(0), lines.number(0)
        m = CONDENSED.match(line)
        if m:
            yield {"layout": "condensed", "line": lineno, "words": None, "names": None,
                   "settings": None, "frames": None, "fields": {},
                   "figures": [Number(v) for v in m.groups()], "bands": []}
            lines.advance()
            continue
        if not line.endswith(" "):
            fail(lineno, "neither a condensed line nor the command-line echo of a band report")
        start = lineno
        try:
            words = echo.split(line)
        except Ambiguous:
            fail(lineno, "ambiguous command-line echo: a file name holding a blank may end "
                 "at more than one option word; the run's --json record names its files "
                 "for sure")
        parsed = echo.settings(words) if words else None
        if parsed is None:
            fail(lineno, "command-line echo of a band report that tarvik could not have run")
        names, settings = parsed
        lines.advance()
        if lines.get(0) is None:
            fail(start, "band report truncated after its command-line echo")
        if lines.get(0) not in SELECTION:
            fail(lines.number(0), "expected 'For Only ACTIVE Frames' or 'For all Frames'")
        if SELECTION[lines.get(0)] != settings["vad"]:
            fail(lines.number(0), "frame selection line does not match the echoed -v option")
        lines.advance()
        bands = []
        while lines.get(0) is not None and lines.get(0).startswith("Ener Ratio"):
            b = BAND_LINE.match(lines.get(0))
            if not b:
                fail(lines.number(0), "garbled band line")
            band, lower, upper = int(b.group(1)), int(b.group(2)), int(b.group(3))
            expected_lower = bands[-1]["upper_hz"] if bands else 0
            if band != len(bands) or lower != expected_lower or upper < lower:
                fail(lines.number(0), "band line out of sequence (band %d, %d Hz - %d Hz)"
                     % (band, lower, upper))
            bands.append({"line": lines.number(0), "band": band, "lower_hz": lower,
                          "upper_hz": upper, "reference_energy": None,
                          "evaluated_energy": None, "ratio": None,
                          "db": Number(b.group(4).lstrip("+")),
                          "percent": Number(b.group(5).lstrip("+"))})
            lines.advance()
        if lines.get(0) is not None and lines.get(0) != "":
            fail(lines.number(0), "expected a band line or the empty line that ends the band "
                 "report begun at line %d" % start)
        if lines.get(1) is not None and lines.get(1) != SEPARATOR:
            fail(lines.number(1), "expected the separator line of 110 hyphens")
        if lines.get(2) is None or lines.get(2) != "":
            fail(start, "band report without its separator (truncated?)")
        lines.advance(3)
        yield {"layout": "band_report", "line": start, "words": words, "names": names,
               "settings": settings, "frames": None, "fields": {},
               "figures": [None, None, None], "bands": bands}
    if lines.tail:
        fail(lines.number(), "last line has no line end (truncated file?)")


# ---------------------------------------------------------------------------
# JSON Lines files written with --json

def _require(source, lineno, obj, key, kinds, nullable=False):
    if not isinstance(obj, dict) or key not in obj:
        raise InputError(source, lineno, "record without '%s'" % key)
    value = obj[key]
    if value is None and nullable:
        return None
    if isinstance(value, bool) and bool not in kinds or not isinstance(value, kinds):
        raise InputError(source, lineno, "record with a wrong type for '%s'" % key)
    return value


def scalar_fields(rec):
    return {k: v for k, v in rec.items()
            if v is None or isinstance(v, (str, int, float, bool))}


class Refused(ValueError):
    """A JSON text that the record's reader does not take."""


def _non_finite(word):
    raise Refused("the non-finite number %s" % word)


def _float(text):
    value = float(text)
    if not math.isfinite(value):
        raise Refused("a number beyond the range of a double")
    return value


def _int(text):
    try:
        return int(text)
    except ValueError:
        # Python reads at most sys.get_int_max_str_digits() digits.
        raise Refused("a number of %d digits" % len(text.lstrip("-"))) from None


def _object(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise Refused("the key '%s' twice in one object" % key)
        obj[key] = value
    return obj


def parse_record(text):
    """One JSON record. A JSON text tarvik cannot have written is refused
    with Refused (its reason as the text): NaN, Infinity and -Infinity, a
    number beyond the range of a double (1e400), a whole number of more
    digits than Python reads, and a key twice in one object (a reader that
    kept the last would take a figure the writer did not mean)."""
    return json.loads(text, parse_constant=_non_finite, parse_float=_float, parse_int=_int,
                      object_pairs_hook=_object)


def record_extra(rec):
    """What a report reads of a record beyond its figures, where present:
    the version, the reference's sample count, the delay applied and the
    lag estimated, the warnings and the factors (records of earlier
    versions lack some)."""
    reference = rec["inputs"].get("reference") or {}
    delay = rec.get("delay")
    estimate = delay.get("estimate") if isinstance(delay, dict) else None
    lag = estimate.get("lag") if isinstance(estimate, dict) else None
    factors = rec.get("factors")
    return {"version": rec.get("version"), "samples": reference.get("samples"),
            "delay_applied": delay.get("applied") if isinstance(delay, dict) else None,
            "delay_estimate": lag if isinstance(lag, int) else None,
            "warnings": rec.get("warnings"),
            "factors": factors if isinstance(factors, dict) else {}}


def read_jsonl(source, lines, echo):
    """Yields the runs of a JSON Lines file, one record at a time. A record
    of a pair that failed (it holds 'error') is yielded with the layout
    'failed' and no figures."""
    while lines.get(0) is not None:
        text, lineno = lines.get(0), lines.number(0)
        lines.advance()
        if not text.strip():
            continue
        try:
            rec = parse_record(text)
        except Refused as e:
            raise InputError(source, lineno, "JSON record with %s" % e) from None
        except json.JSONDecodeError as e:
            raise InputError(source, lineno, "broken JSON record (%s)" % e.msg) from None
        except ValueError as e:
            raise InputError(source, lineno, "broken JSON record (%s)" % e) from None
        except RecursionError:
            raise InputError(source, lineno, "broken JSON record (nested too deeply)") from None
        if isinstance(rec, dict) and "error" in rec:
            if not isinstance(rec["error"], str) or any(
                    k in rec for k in ("seg_snr", "lsd_bin", "lsd_band", "bands")):
                raise InputError(source, lineno, "record of a failed pair with figures, "
                                 "or with an 'error' that is not a text")
            factors = rec.get("factors")
            failed = {"layout": "failed", "line": lineno, "fields": scalar_fields(rec),
                      "error": rec["error"],
                      "extra": {"factors": factors if isinstance(factors, dict) else {}}}
            failed.update(record_caveats(source, lineno, rec))
            yield failed
            continue
        if not isinstance(rec, dict) or rec.get("tool") != "tarvik":
            raise InputError(source, lineno, "not a tarvik record")
        num = (int, float)
        layout = _require(source, lineno, rec, "layout", (str,))
        if layout not in ("band_report", "condensed"):
            raise InputError(source, lineno, "unknown layout '%s'" % layout)
        words = _require(source, lineno, rec, "command_line", (list,))
        if not all(isinstance(w, str) for w in words):
            raise InputError(source, lineno, "record with a wrong type for 'command_line'")
        inputs = _require(source, lineno, rec, "inputs", (dict,))
        names = {"results_file": None, "json_file": None}
        for key, col in (("reference", "reference"), ("evaluated", "evaluated"),
                         ("vad", "vad_file"), ("mask", "mask_file")):
            entry = _require(source, lineno, inputs, key, (dict,),
                             nullable=key in ("vad", "mask"))
            names[col] = None if entry is None else _require(source, lineno, entry, "name",
                                                             (str,))
        if echo.scannable(words):
            parsed = echo.settings(words)
            if parsed:
                names["results_file"] = parsed[0]["results_file"]
                names["json_file"] = parsed[0]["json_file"]
        s = _require(source, lineno, rec, "settings", (dict,))
        settings = {}
        for key in SETTING_KEYS:
            settings[key] = _require(source, lineno, s, key,
                                     (bool,) if key in ("vad", "mask") else (int,))
        fr = _require(source, lineno, rec, "frames", (dict,))
        frames = [_require(source, lineno, fr, k, (int,)) for k in ("read", "measured",
                                                                     "active")]
        figures = [_require(source, lineno, rec, k, num, nullable=True)
                   for k in ("seg_snr", "lsd_bin", "lsd_band")]
        bands = []
        for entry in _require(source, lineno, rec, "bands", (list,)):
            band = {"line": lineno}
            band["band"] = _require(source, lineno, entry, "band", (int,))
            for k in ("lower_hz", "upper_hz", "reference_energy", "evaluated_energy"):
                band[k] = _require(source, lineno, entry, k, num)
            for k in ("ratio", "db", "percent"):
                band[k] = _require(source, lineno, entry, k, num, nullable=True)
            bands.append(band)
        run = {"layout": layout, "line": lineno, "words": words, "names": names,
               "settings": settings, "frames": frames, "figures": figures,
               "bands": bands, "fields": scalar_fields(rec), "extra": record_extra(rec)}
        run.update(record_caveats(source, lineno, rec))
        yield run


def read_source(source, echo, stdin=None):
    """Yields the runs of one input file (failed pairs' records included),
    each with its source and its run number within the source."""
    try:
        stream = stdin if source == "-" else open(source, "rb")
    except OSError as e:
        raise InputError(source, 0, "cannot be read (%s)" % e.strerror) from None
    try:
        lines = Lines(source, stream)
        # A JSON Lines file begins with "{" after any white space.
        k = 0
        while lines.get(k) is not None and not lines.get(k).strip():
            k += 1
        first = lines.get(k)
        reader = read_jsonl if first is not None and first.lstrip().startswith("{") \
            else read_text
        number = 0
        try:
            for run in reader(source, lines, echo):
                run["source"] = source
                if run["layout"] != "failed":
                    number += 1
                    run["run"] = number
                yield run
        except OSError as e:
            raise InputError(source, lines.number(), "cannot be read (%s)" % e.strerror) \
                from None
    finally:
        if source != "-":
            stream.close()




# ---------------------------------------------------------------------------
# Per-frame trace plot

# The trace's columns that the plot draws, its time and its two gates.
TRACE_SERIES = ["reference_level_db", "evaluated_level_db", "snr_db", "lsd_bin_db",
                "lsd_band_db"]
TRACE_USED = ["start_s", "measured", "active"] + TRACE_SERIES


def trace_rows(path, columns):
    """Yields the rows of a frame trace after checking that its header row
    begins with the trace's columns (the vocabulary's); each row a dict of
    the columns the plot uses, an empty cell as NaN."""
    missing = [c for c in TRACE_USED if c not in columns]
    if missing:
        raise ResultsError("the vocabulary's trace columns lack %s" % ", ".join(missing))
    try:
        f = open(path, newline="", encoding="utf-8", errors="surrogateescape")
    except OSError as e:
        raise InputError(path, 0, "cannot be read (%s)" % e.strerror) from None
    with f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header is None or header[:len(columns)] != columns:
            raise InputError(path, 1, "not a tarvik frame trace (its header row must begin "
                             "with %s)" % ",".join(columns))
        where = {c: header.index(c) for c in columns}
        for row in reader:
            line = reader.line_num
            if len(row) != len(header):
                raise InputError(path, line, "row of %d cells under a header of %d"
                                 % (len(row), len(header)))
            values = {}
            for c in ("start_s",) + tuple(TRACE_SERIES):
                cell = row[where[c]]
                try:
                    values[c] = float(cell) if cell else math.nan
                except ValueError:
                    raise InputError(path, line, "'%s' in column %s is not a number"
                                     % (cell, c)) from None
            if math.isnan(values["start_s"]):
                raise InputError(path, line, "row without its start time")
            for c in ("measured", "active"):
                if row[where[c]] not in ("0", "1"):
                    raise InputError(path, line, "column %s holds '%s', not 0 or 1"
                                     % (c, row[where[c]]))
                values[c] = row[where[c]] == "1"
            yield values


