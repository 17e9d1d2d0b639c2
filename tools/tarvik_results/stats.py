"""Statistics of the figures per group of records: grouping, the mean with
its 95 % interval (Student's t), the median, and the paired differences of
two groups utterance by utterance."""

import array
import math
import statistics

from .caveats import Warned, settings_of
from .errors import InputError, ResultsError
from .outputs import json_value
from .table import rows_of


# Each figure's unit and which way is better. A band's gain is the energy
# of the evaluated signal over the reference's in that band: 0 dB keeps it,
# a negative gain removes energy. Neither way is better in itself (a noise
# suppressor fed the noisy signal as reference should remove energy), so a
# band gain has no better direction and no count of utterances where B is
# better.
FIGURE_BETTER = {"seg_snr": "higher", "lsd_bin": "lower", "lsd_band": "lower"}
BAND_BETTER = "none"
UNIT = "dB"
SUMMARY_COLUMNS = ["group", "figure", "unit", "better", "n", "mean", "std", "ci_low",
                   "ci_high", "median"]
PAIRED_COLUMNS = ["figure", "unit", "better", "n", "mean_difference", "ci_low", "ci_high",
                  "b_better"]


def better_of(figure):
    return FIGURE_BETTER.get(figure, BAND_BETTER)


def figures_of(run):
    """The (figure, value) pairs of a run; the value is None where the run
    has none (a null or non-finite figure, a band without energy). A text
    band report carries no segmental SNR or distortion, a condensed line no
    band gain: those figures are not the run's at all."""
    out = []
    if not (run["layout"] == "band_report" and run["frames"] is None):
        for name, value in zip(("seg_snr", "lsd_bin", "lsd_band"), run["figures"]):
            out.append((name, value))
    for band in run["bands"]:
        out.append(("band_%d_db" % band["band"], band["db"]))
    result = []
    for name, value in out:
        value = json_value(value)
        value = float(value) if value is not None else None
        result.append((name, value if value is not None and math.isfinite(value) else None))
    return result


def field_value(run, field):
    """The value of a factor of the record's design, of a record field (or
    of a table column, for a text run) as it is shown: a group is named by
    it."""
    factors = run.get("factors") or {}
    if field in factors:
        value = factors[field]
    elif field in run["fields"]:
        value = run["fields"][field]
    else:
        base = rows_of(run)[0] if run["layout"] != "failed" else {}
        if field not in base:
            raise InputError(run["source"], run["line"], "record without '%s'" % field)
        value = base[field]
    if value is None:
        raise InputError(run["source"], run["line"], "record with a null '%s'" % field)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return str(value)


class Group:
    """The figures of one group's records, each as a compact array; with
    `paired`, one row per utterance (NaN where it has no value)."""

    def __init__(self, paired):
        self.values = {}
        self.missing = {}
        self.failed = 0
        self.edges = {}
        self.paired = paired
        self.rows = {}
        self.warned = Warned()

    def check_edges(self, run, edges):
        for band in run["bands"]:
            key = (band["lower_hz"], band["upper_hz"])
            seen = edges.setdefault(band["band"], (key, run["source"], run["line"]))
            if seen[0] != key:
                raise InputError(run["source"], run["line"],
                                 "band %d spans %g-%g Hz, but %g-%g Hz in %s:%d: band gains of "
                                 "different band layouts are not one figure"
                                 % (band["band"], key[0], key[1], seen[0][0], seen[0][1],
                                    seen[1], seen[2]))

    def add(self, run, utterance=None):
        self.check_edges(run, self.edges)
        self.warned.add(run)
        figures = figures_of(run)
        if self.paired:
            if utterance in self.rows:
                raise InputError(run["source"], run["line"],
                                 "utterance '%s' appears a second time in its group"
                                 % utterance)
            row = len(self.rows)
            self.rows[utterance] = row
            for column in self.values.values():
                column.append(math.nan)
        for name, value in figures:
            if name not in self.values:
                self.values[name] = array.array("d", [math.nan] * len(self.rows)) \
                    if self.paired else array.array("d")
                self.missing[name] = 0
            if self.paired:
                self.values[name][row] = math.nan if value is None else value
            elif value is not None:
                self.values[name].append(value)
            if value is None:
                self.missing[name] += 1


def t_quantile(n):
    """The 97.5 % quantile of Student's t with n - 1 degrees of freedom."""
    try:
        from scipy.stats import t
    except ImportError:
        raise ResultsError("the 95 % intervals need SciPy (Debian package python3-scipy), "
                           "which is not installed") from None
    return float(t.ppf(0.975, n - 1))


def describe(values):
    """n, mean, sample standard deviation, 95 % interval of the mean
    (Student's t) and median of the values."""
    n = len(values)
    nan = math.nan
    if n == 0:
        return 0, nan, nan, nan, nan, nan
    mean = math.fsum(values) / n
    median = statistics.median(values)
    if n == 1:
        return 1, mean, nan, nan, nan, median
    std = math.sqrt(math.fsum((x - mean) ** 2 for x in values) / (n - 1))
    half = t_quantile(n) * std / math.sqrt(n)
    return n, mean, std, mean - half, mean + half, median


def group_name(run, fields):
    """The name of the run's group: the values of the fields, joined by
    '/' (sysB/snr05)."""
    return "/".join(field_value(run, field) for field in fields)


class Collected:
    """The groups of a summary or comparison: `groups` by name; with a
    field to compare within, also `levels`: its values, each with the
    groups of the records of that value; `settings`: what the compared
    pairs were measured with, counted per group."""

    def __init__(self):
        self.groups = {}
        self.levels = {}
        self.settings = {}


def _group(groups, key, paired):
    group = groups.get(key)
    if group is None:
        group = groups[key] = Group(paired)
    return group


def collect(runs, field, wanted=None):
    """Groups the runs by the field's value (all groups, or those named in
    `wanted`, each with its records by utterance)."""
    return gather(runs, [field], wanted).groups


def gather(runs, fields, wanted=None, within=None):
    """Groups the runs by the values of the fields (all groups, or those
    named in `wanted`, each with its records by utterance; with `within`,
    also per value of that field, and by the value and utterance in the
    pooled groups)."""
    found = Collected()
    paired = wanted is not None
    for run in runs:
        key = group_name(run, fields)
        if paired and key not in wanted:
            continue
        level = field_value(run, within) if within else None
        group = _group(found.groups, key, paired)
        level_group = _group(found.levels.setdefault(level, {}), key, paired) if within \
            else None
        if run["layout"] == "failed":
            group.failed += 1
            if level_group:
                level_group.failed += 1
            continue
        utterance = field_value(run, "utterance") if paired else None
        if paired:
            tally = found.settings.setdefault(settings_of(run), {})
            tally[key] = tally.get(key, 0) + 1
        if level_group:
            level_group.add(run, utterance)
            utterance = (level, utterance)
        group.add(run, utterance)
    return found


def level_order(levels):
    """The values of a field to compare within: by number where each is
    one, else as texts."""
    try:
        return sorted(levels, key=float)
    except ValueError:
        return sorted(levels)


def without_value(group):
    """The figures of which no record of the group has a value (a band above
    half the sampling frequency), in the table's order: they make no row."""
    return sorted((name for name, values in group.values.items() if len(values) == 0),
                  key=figure_order)


def left_out_notes(groups):
    """The notes on what the groups' figures leave out: failed pairs, records
    without a value of a figure, figures without a value in any record."""
    notes = []
    for key, group in groups.items():
        if group.failed:
            notes.append("%s: %d failed pair%s (records holding 'error'), not counted"
                         % (key, group.failed, "" if group.failed == 1 else "s"))
        if group.paired:
            continue
        empty = without_value(group)
        for name, count in group.missing.items():
            if count and name not in empty:
                notes.append("%s: %d record%s without a value of %s, not counted"
                             % (key, count, "" if count == 1 else "s", name))
        if empty:
            notes.append("%s: %d figure%s without a value in any record, left out: %s"
                         % (key, len(empty), "" if len(empty) == 1 else "s", ", ".join(empty)))
    return notes


def figure_order(name):
    """The three figures first, then the bands by number."""
    if name in FIGURE_BETTER:
        return (0, list(FIGURE_BETTER).index(name))
    return (1, int(name.split("_")[1]))


def summary_rows(groups):
    rows = []
    for key, group in groups.items():
        empty = without_value(group)
        for name in sorted(group.values, key=figure_order):
            if name in empty:
                continue
            values = group.values[name]
            rows.append([key, name, UNIT, better_of(name)] + list(describe(values)))
    return rows


def is_b_better(better, a, b):
    if better == "higher":
        return b > a
    return b < a


def paired_rows(groups, a, b):
    """The rows of the paired comparison of groups a and b, and the notes on
    the utterances that have no partner in the other group."""
    ga, gb = groups.get(a), groups.get(b)
    for key, group in ((a, ga), (b, gb)):
        if group is None or not group.rows:
            raise ResultsError("--paired: no measured record has the value '%s'" % key)
    for band, (edges, source, line) in ga.edges.items():
        other = gb.edges.get(band)
        if other and other[0] != edges:
            raise InputError(other[1], other[2], "band %d spans %g-%g Hz, but %g-%g Hz in "
                             "%s:%d: band gains of different band layouts are not one figure"
                             % (band, other[0][0], other[0][1], edges[0], edges[1], source,
                                line))
    common = [(ga.rows[u], gb.rows[u]) for u in ga.rows if u in gb.rows]
    alone_a, alone_b = len(ga.rows) - len(common), len(gb.rows) - len(common)
    notes = []
    if alone_a or alone_b:
        notes.append("%d utterance%s of %s and %d of %s have no partner in the other, "
                     "not counted" % (alone_a, "" if alone_a == 1 else "s", a, alone_b, b))
    rows = []
    names = sorted(set(ga.values) | set(gb.values), key=figure_order)
    for name in names:
        va, vb = ga.values.get(name), gb.values.get(name)
        differences = array.array("d")
        better = better_of(name)
        scored = better != BAND_BETTER
        wins = 0 if scored else None
        if va is not None and vb is not None:
            for ra, rb in common:
                x, y = va[ra], vb[rb]
                if not (math.isnan(x) or math.isnan(y)):
                    differences.append(y - x)
                    if scored:
                        wins += is_b_better(better, x, y)
        n, mean, _, low, high, _ = describe(differences)
        rows.append([name, UNIT, better, n, mean, low, high, wins])
    return rows, notes


