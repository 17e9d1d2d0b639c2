"""What a batch record carries beside its figures, so that a figure travels
with the caveats of its measurement: its keys (condition, utterance, label
and the design's factors), its alignment and its warnings. The table's
columns for them, the lists of failed and warned pairs, the count of warned
pairs of a group, and the settings that the pairs of one comparison must
share."""

import json
import shutil
import tempfile

from .errors import InputError, ResultsError

KEY_COLUMNS = ["condition", "utterance", "label"]
CAVEAT_COLUMNS = ["delay_applied", "delay_lag", "inverted", "warnings", "error"]

# Beside a group's name in a Markdown table: the group has warned pairs.
MARK = "\u26a0"


# ---------------------------------------------------------------------------
# Reading: the members of a record beside its figures

def record_caveats(source, lineno, rec):
    """The factors, warnings and alignment of a record, checked: factors an
    object of texts, warnings a list of objects each with a text code and
    text. Each is None where the record does not carry it (a record of a
    version before it, or of tarvik without the batch)."""
    factors = rec.get("factors")
    if factors is not None and (not isinstance(factors, dict) or
                                not all(isinstance(v, str) for v in factors.values())):
        raise InputError(source, lineno, "record with a wrong type for 'factors'")
    warnings = rec.get("warnings")
    if warnings is not None and (not isinstance(warnings, list) or not all(
            isinstance(w, dict) and isinstance(w.get("code"), str) and
            isinstance(w.get("text"), str) for w in warnings)):
        raise InputError(source, lineno, "record with a wrong type for 'warnings' (a list of "
                         "objects with a code and a text)")
    delay = rec.get("delay")
    if delay is not None and not isinstance(delay, dict):
        raise InputError(source, lineno, "record with a wrong type for 'delay'")
    settings = rec.get("settings")
    return {"factors": factors, "warnings": warnings, "delay": delay,
            "record_settings": settings if isinstance(settings, dict) else None}


# ---------------------------------------------------------------------------
# What the inputs hold, before the table is written

def _key_end(line, name):
    """Where the value of member `name` (quoted, as bytes) of a record line
    begins, or -1: a quote inside a text is escaped, so an unescaped quoted
    name followed by a colon is a key."""
    at = line.find(name)
    while at >= 0:
        end = at + len(name)
        if at == 0 or line[at - 1] != 0x5C:  # not after a backslash
            while end < len(line) and line[end] in b" \t":
                end += 1
            if end < len(line) and line[end] == 0x3A:  # ':'
                return end + 1
        at = line.find(name, at + 1)
    return -1


def _line_keys(line):
    """Whether a record line (bytes) is a batch record, and its factors'
    names, without decoding the whole record."""
    if _key_end(line, b'"condition"') < 0:
        return False, ()
    at = _key_end(line, b'"factors"')
    if at < 0:
        return True, ()
    text = line[at:].decode("utf-8", "surrogateescape").lstrip()
    try:
        factors, _ = json.JSONDecoder().raw_decode(text)
    except ValueError:
        # The reader names the broken line when it comes to it.
        return True, ()
    return True, tuple(factors) if isinstance(factors, dict) else ()


def scan_keys(files, stdin):
    """Whether any input holds a batch record, and the factors' names in
    the order they are first met; a pass over the JSON Lines inputs before
    the table is written. Standard input is read once: into a temporary
    file, which is returned to be read in its place (else None)."""
    spooled = None
    if "-" in files and stdin is not None:
        spooled = tempfile.TemporaryFile()
        shutil.copyfileobj(stdin, spooled)
        spooled.seek(0)
    batch, names = False, {}
    for source in files:
        stream = spooled if source == "-" else None
        try:
            if stream is None:
                stream = open(source, "rb")
        except OSError:
            continue  # The reader refuses it by its name.
        try:
            first = True
            for raw in stream:
                line = raw.strip()
                if not line:
                    continue
                if first and not line.startswith(b"{"):
                    break  # A results text file.
                first = False
                is_batch, keys = _line_keys(line)
                batch = batch or is_batch
                for key in keys:
                    names.setdefault(key, None)
        except OSError:
            pass
        finally:
            if source == "-":
                stream.seek(0)
            else:
                stream.close()
    return batch, list(names), spooled


# ---------------------------------------------------------------------------
# The table's columns

def factor_columns(names, taken):
    """(factor, column) for each factor: its own name, or factor_NAME where
    the table has a column of that name already."""
    out = []
    used = set(taken) | set(KEY_COLUMNS) | set(CAVEAT_COLUMNS)
    for name in names:
        column = name if name not in used else "factor_" + name
        used.add(column)
        out.append((name, column))
    return out


def batch_columns(factors):
    return KEY_COLUMNS + [column for _, column in factors] + CAVEAT_COLUMNS


def warning_codes(run):
    """The codes of the run's warnings joined by ';' ('' for none), None
    where the record does not say."""
    warnings = run.get("warnings")
    return None if warnings is None else ";".join(w["code"] for w in warnings)


def caveat_cells(run, factors):
    """The values of the batch columns of one run."""
    fields = run["fields"]
    cells = {key: fields.get(key) for key in KEY_COLUMNS}
    own = run.get("factors") or {}
    for name, column in factors:
        cells[column] = own.get(name)
    delay = run.get("delay") or {}
    estimate = delay.get("estimate") if isinstance(delay.get("estimate"), dict) else {}
    cells["delay_applied"] = delay.get("applied")
    cells["delay_lag"] = estimate.get("lag")
    cells["inverted"] = estimate.get("inverted")
    cells["warnings"] = warning_codes(run)
    cells["error"] = run.get("error")
    return cells


# ---------------------------------------------------------------------------
# The lists of --failures and --warnings

def pair_keys(run, factors):
    fields = run["fields"]
    own = run.get("factors") or {}
    return [fields.get("condition"), fields.get("utterance"), fields.get("label")] + \
        [own.get(name) for name, _ in factors]


def listing(runs, kind, factors):
    """The columns and rows of the list of failed pairs ('failures': one row
    each, with its error) or of warnings ('warnings': one row per warning of
    a measured pair, with its code and text), and the notes on the records
    whose warnings are not known."""
    keys = KEY_COLUMNS + [column for _, column in factors]
    rows = []
    silent = {}  # source -> measured records that do not carry their warnings
    for run in runs:
        where = [run["source"], run["line"]]
        if kind == "failures":
            if run["layout"] == "failed":
                rows.append(pair_keys(run, factors) + [run["error"]] + where)
        elif run["layout"] != "failed":
            if run.get("warnings") is None:
                silent[run["source"]] = silent.get(run["source"], 0) + 1
            for warning in run.get("warnings") or ():
                rows.append(pair_keys(run, factors) + [warning["code"], warning["text"]] +
                            where)
    tail = ["error"] if kind == "failures" else ["code", "text"]
    notes = ["%s: %d record%s without a warnings list (written before records had one, or a "
             "text report): their warnings are not known" % (source, n, "" if n == 1 else "s")
             for source, n in silent.items()]
    return keys + tail + ["source", "line"], rows, notes


# ---------------------------------------------------------------------------
# Warned pairs per group

class Warned:
    """The measured pairs of a group with a warning, in all and per code."""

    def __init__(self):
        self.known = False    # a record of the group carries its warnings
        self.pairs = 0
        self.warned = 0
        self.by_code = {}

    def add(self, run):
        self.pairs += 1
        warnings = run.get("warnings")
        if warnings is None:
            return
        self.known = True
        codes = []
        for warning in warnings:
            if warning["code"] not in codes:
                codes.append(warning["code"])
        if codes:
            self.warned += 1
        for code in codes:
            self.by_code[code] = self.by_code.get(code, 0) + 1

    def kinds_text(self):
        """'delay=40;inverted=2', codes in the order first met."""
        return ";".join("%s=%d" % item for item in self.by_code.items())

    def cells(self):
        if not self.known:
            return [None, None]
        return [self.warned, self.kinds_text()]

    def note(self, name):
        """The line on standard error for a group with warned pairs."""
        if not self.warned:
            return None
        return ("%s: %d of %d pairs warned: %s (--warnings lists them)"
                % (name, self.warned, self.pairs,
                   ", ".join("%s %d" % item for item in self.by_code.items())))


def warned_columns(prefix=""):
    return [prefix + "warned_pairs", prefix + "warned_by_kind"]


def any_known(groups):
    return any(g.warned.known for g in groups.values())


# ---------------------------------------------------------------------------
# The settings of a comparison

def delay_word(run):
    """The run's --delay (the last one given): a number of samples or
    auto; 0 without one. A lag that --delay auto found is the pair's own,
    not a setting."""
    words = run.get("words") or []
    word = "0"
    for i, w in enumerate(words[:-1]):
        if w == "--delay":
            word = words[i + 1]
    return word


def settings_of(run):
    """What the pair was measured with, as (name, value) pairs: every
    member of the record's settings (those of a text report's echo), and
    the --delay given."""
    settings = run.get("record_settings") or run.get("settings") or {}
    return tuple(sorted((k, v) for k, v in settings.items()
                        if v is None or isinstance(v, (str, int, float, bool)))) + \
        (("delay", delay_word(run)),)


def check_same_settings(tally, groups_named):
    """Refuses a comparison whose pairs were measured with different
    settings, naming the first setting that differs, its values and the
    pairs of each group that have each. `tally` counts the pairs of each
    group by settings_of."""
    if len(tally) <= 1:
        return
    variants = [dict(v) for v in tally]
    names = sorted(set().union(*variants), key=lambda k: (k == "delay", k))
    key = next(k for k in names if any(v.get(k) != variants[0].get(k) for v in variants[1:]))
    values = {}
    for variant, counts in tally.items():
        entry = values.setdefault(dict(variant).get(key), {})
        for name, count in counts.items():
            entry[name] = entry.get(name, 0) + count
    # Values in the order of their texts, the groups in the order named.
    parts = ["%s %s (%s)" % (key, _shown(value), ", ".join(
        "%s: %d pair%s" % (name, counts[name], "" if counts[name] == 1 else "s")
        for name in groups_named if name in counts))
        for value, counts in sorted(values.items(), key=lambda item: _shown(item[0]))]
    raise ResultsError("--paired: the pairs of %s were measured with different settings: %s; "
                       "measure them alike, or give --pool-settings to compare them as they are"
                       % (" and ".join(groups_named), " and ".join(parts)))


def _shown(value):
    if value is None:
        return "none"
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)
