"""tarvik-results' modules imported directly: the vocabulary file and its
refusals, the echo of a band report read with the vocabulary, and the
statistics against SciPy."""
import json
import math
import os
import random
import sys

import pytest

from conftest import SOURCE

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from tarvik_results import echo, stats, vocabulary  # noqa: E402
from tarvik_results.errors import ResultsError  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vocabulary_fixture.json")


@pytest.fixture(scope="module")
def reader():
    """The echo reader made from the build's vocabulary file."""
    return echo.Echo(vocabulary.load())


def settings(fs, frame, window, transform, band_set=1):
    return {"sampling_frequency": fs, "frame_length": frame, "window_length": window,
            "transform_size": transform, "band_set": band_set, "first_band": 0,
            "last_band": 24, "worst_case_length": 50, "vad": False, "mask": False}


# echo line, its words (None: not a command line tarvik ran), the names of
# the reference and the evaluated file, and the settings, worked out by hand.
ECHO_CASES = [
    # Long options taking a word, before -o: the word is not part of a name.
    ("./tarvik -i ref.pcm --threads 4 -o eval.pcm -t r.txt -r 16000 ",
     ["./tarvik", "-i", "ref.pcm", "--threads", "4", "-o", "eval.pcm", "-t", "r.txt", "-r",
      "16000"], "ref.pcm", "eval.pcm", settings(16000, 320, 320, 512)),
    ("./tarvik -i ref.pcm --pipe-memory 64 -o eval.pcm -t r.txt -r 16000 ",
     ["./tarvik", "-i", "ref.pcm", "--pipe-memory", "64", "-o", "eval.pcm", "-t", "r.txt",
      "-r", "16000"], "ref.pcm", "eval.pcm", settings(16000, 320, 320, 512)),
    # Blanks in the program's path and in a name; a flag at the end.
    ("/opt/my tools/tarvik -r 8000 -i a b.pcm -o e.pcm -t r.txt -k 0 --quiet ",
     ["/opt/my tools/tarvik", "-r", "8000", "-i", "a b.pcm", "-o", "e.pcm", "-t", "r.txt",
      "-k", "0", "--quiet"], "a b.pcm", "e.pcm", settings(8000, 160, 160, 256, band_set=0)),
    ("./tarvik -i x -o y -t r -r 16000 --delay auto --frames t r.csv ",
     ["./tarvik", "-i", "x", "-o", "y", "-t", "r", "-r", "16000", "--delay", "auto",
      "--frames", "t r.csv"], "x", "y", settings(16000, 320, 320, 512)),
    # A word that follows a letter takes the next word all the same.
    ("./tarvik -r16000 -i a -o b -t r ", None, None, None, None),
]


@pytest.mark.parametrize("line,words,reference,evaluated,expected", ECHO_CASES)
def test_echo_words_and_settings(reader, line, words, reference, evaluated, expected):
    got = reader.split(line)
    parsed = reader.settings(got) if got else None
    if words is None:
        assert parsed is None
        return
    assert got == words
    names, found = parsed
    assert (names["reference"], names["evaluated"]) == (reference, evaluated)
    assert found == expected


def test_echo_with_a_repeated_option_is_ambiguous(reader):
    with pytest.raises(echo.Ambiguous):
        reader.split("./tarvik -i a -o x -o y -t r -r 8000 ")


def test_every_option_the_reader_interprets_is_in_the_vocabulary(reader):
    known = {o.key for o in reader.vocabulary.options}
    assert echo.INTERPRETED_KEYS - known == set()


def fixture_doc():
    with open(FIXTURE) as f:
        return json.load(f)


def mutated(change):
    doc = fixture_doc()
    change(doc)
    return json.dumps(doc)


def set_option(k, key, value):
    def change(doc):
        doc["options"][k][key] = value
    return change


REFUSALS = [
    ("[]", "not a JSON object"),
    ("{", "broken JSON"),
    (mutated(lambda d: d.pop("trace_columns")), "no list 'trace_columns'"),
    (mutated(set_option(0, "takes_value", 1)), "a wrong type for 'takes_value'"),
    (mutated(lambda d: d["options"][0].pop("help")), "an option without 'help'"),
    (mutated(set_option(0, "long", "in")), "not one letter or one long word"),
    (mutated(set_option(0, "letter", "io")), "not one letter or one long word"),
    (mutated(set_option(0, "batch", "sometimes")), "unknown batch policy 'sometimes'"),
    (mutated(set_option(1, "letter", "i")), "an option given twice"),
    (mutated(lambda d: d.update(sampling_frequencies=[8000, "16000"])),
     "sampling frequencies that are not positive whole numbers"),
    (mutated(lambda d: d.update(trace_columns=[])), "trace columns that are not names"),
]


@pytest.mark.parametrize("text,message", REFUSALS)
def test_a_broken_vocabulary_is_refused_by_its_name(text, message):
    with pytest.raises(ResultsError) as refused:
        vocabulary.parse(text, "v.json")
    assert str(refused.value).startswith("v.json: not a tarvik vocabulary file (")
    assert message in str(refused.value)


def test_the_fixture_reads_and_words_act_as_the_scan_reads_them():
    v = vocabulary.parse(open(FIXTURE).read(), FIXTURE)
    assert v.option("-r16000").word == "-r"
    assert v.option("--threads").takes_value and not v.option("--quiet").takes_value
    assert v.option("--thread") is None and v.option("-x") is None and v.option("x") is None
    assert v.default("-k") == 1
    with pytest.raises(ResultsError, match="no whole-number default of -f"):
        v.default("-f")


def test_the_vocabulary_is_looked_for_where_the_variable_says(tmp_path):
    missing = str(tmp_path / "none.json")
    with pytest.raises(ResultsError) as refused:
        vocabulary.load({vocabulary.ENVIRONMENT: missing})
    assert str(refused.value) == ("%s: cannot be read (No such file or directory); "
                                  "TARVIK_VOCABULARY names the vocabulary file "
                                  "tarvik-vocabulary.json" % missing)
    # Without the variable: two directories above the package (installed,
    # share/tarvik/), then the source tree's build directory.
    assert vocabulary.candidates({}) == [os.path.join(SOURCE, "tarvik-vocabulary.json"),
                                         os.path.join(SOURCE, "build", "tarvik-vocabulary.json")]


# ---------------------------------------------------------------------------
# Statistics against SciPy

scipy_stats = pytest.importorskip("scipy.stats")


def reference_describe(values):
    import numpy
    n = len(values)
    mean = float(numpy.mean(values))
    std = float(numpy.std(values, ddof=1))
    low, high = scipy_stats.t.interval(0.95, n - 1, loc=mean, scale=scipy_stats.sem(values))
    return n, mean, std, low, high, float(numpy.median(values))


rng = random.Random(11)
SAMPLES = [
    [1.0, 2.0],
    [-3.5, 0.25, 7.0, 7.0, -1.0],
    [rng.gauss(12.0, 4.0) for _ in range(30)],
    [rng.uniform(-40.0, 5.0) for _ in range(101)],
]


@pytest.mark.parametrize("values", SAMPLES)
def test_describe_agrees_with_scipy(values):
    assert stats.describe(values) == pytest.approx(reference_describe(values), rel=1e-12,
                                                   abs=1e-12)


def test_describe_of_one_and_no_value():
    n, mean, std, low, high, median = stats.describe([4.5])
    assert (n, mean, median) == (1, 4.5, 4.5)
    assert all(math.isnan(x) for x in (std, low, high))
    assert stats.describe([])[0] == 0 and all(math.isnan(x) for x in stats.describe([])[1:])


def run_of(condition, utterance, seg_snr, lsd_bin, line):
    return {"layout": "condensed", "source": "runs.jsonl", "line": line, "frames": [1, 1, 1],
            "figures": [seg_snr, lsd_bin, None], "bands": [],
            "fields": {"condition": condition, "utterance": utterance}}


def test_paired_differences_agree_with_scipy():
    a_snr = [10.0, 11.5, 9.0, 12.25, 8.0]
    b_snr = [10.5, 11.0, 10.0, 13.0, 8.75]
    a_lsd = [5.0, 4.0, 6.0, 5.5, 4.5]
    b_lsd = [4.0, 4.5, 5.0, 5.0, 4.0]
    runs = [run_of("a", "u%d" % k, s, d, k) for k, (s, d) in enumerate(zip(a_snr, a_lsd))]
    runs += [run_of("b", "u%d" % k, s, d, 10 + k) for k, (s, d) in enumerate(zip(b_snr, b_lsd))]
    # An utterance of b alone has no partner.
    runs.append(run_of("b", "alone", 99.0, 0.0, 20))
    groups = stats.collect(iter(runs), "condition", {"a", "b"})
    rows, notes = stats.paired_rows(groups, "a", "b")
    assert notes == ["0 utterances of a and 1 of b have no partner in the other, not counted"]
    by_figure = {r[0]: r for r in rows}
    for name, a, b, wins in (("seg_snr", a_snr, b_snr, 4), ("lsd_bin", a_lsd, b_lsd, 4)):
        figure, unit, better, n, mean, low, high, b_better = by_figure[name]
        interval = scipy_stats.ttest_rel(b, a).confidence_interval(0.95)
        assert (n, b_better) == (5, wins)
        assert (mean, low, high) == pytest.approx(
            (sum(y - x for x, y in zip(a, b)) / 5, interval.low, interval.high), rel=1e-12)
    # lsd_band has no value in either group: no difference is counted.
    assert by_figure["lsd_band"][3] == 0
