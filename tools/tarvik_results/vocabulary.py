"""The tool's vocabulary as the build writes it from the C++ tables: the
options (letter or long word, whether each takes the next word, its help
line, default and batch policy), the columns of the per-frame trace and the
accepted sampling frequencies, in the JSON file tarvik-vocabulary.json.

Where it is looked for, in this order:
  1. the file named by the environment variable TARVIK_VOCABULARY;
  2. installed: share/tarvik/tarvik-vocabulary.json, two directories above
     this package (which cmake --install puts in share/tarvik/python/);
  3. in the source tree: build/tarvik-vocabulary.json, the build directory
     beside tools/.
"""

import json
import os

from .errors import ResultsError

FILE_NAME = "tarvik-vocabulary.json"
ENVIRONMENT = "TARVIK_VOCABULARY"
BATCH_POLICIES = ("every_pair", "batch_only", "refused")


class Option:
    """One row of the option table."""

    def __init__(self, letter, long, takes_value, help, default, batch, batch_reason):
        self.letter, self.long, self.takes_value = letter, long, takes_value
        self.help, self.default = help, default
        self.batch, self.batch_reason = batch, batch_reason

    @property
    def word(self):
        """The option as it is written: "-i" or "--threads"."""
        return "--" + self.long if self.long else "-" + self.letter

    @property
    def key(self):
        """The letter of a letter option, the whole word of a long one."""
        return self.word if self.long else self.letter


class Vocabulary:
    """The options by the word they are written with, the trace's leading
    columns and the accepted sampling frequencies."""

    def __init__(self, options, trace_columns, sampling_frequencies, warning_codes=None):
        self.options = list(options)
        self.trace_columns = list(trace_columns)
        self.sampling_frequencies = list(sampling_frequencies)
        self.warning_codes = warning_codes
        self._letters = {o.letter: o for o in self.options if o.letter}
        self._longs = {"--" + o.long: o for o in self.options if o.long}

    def option(self, word):
        """The option a word of a command line acts as, or None: a long
        option by its whole word, a letter option by the letter after "-"
        whatever follows it (as tarvik's scan reads "-r16000")."""
        if word.startswith("--"):
            return self._longs.get(word)
        if len(word) >= 2 and word[0] == "-":
            return self._letters.get(word[1])
        return None

    def default(self, word):
        """The default of an option as a whole number."""
        option = self.option(word)
        try:
            return int(option.default)
        except (AttributeError, TypeError, ValueError):
            raise ResultsError("the vocabulary gives no whole-number default of %s" % word) \
                from None


def _field(source, row, key, kinds, nullable=False):
    if key not in row:
        raise ResultsError("%s: not a tarvik vocabulary file (an option without '%s')"
                           % (source, key))
    value = row[key]
    if value is None and nullable:
        return None
    if isinstance(value, bool) != (bool in kinds) or not isinstance(value, kinds):
        raise ResultsError("%s: not a tarvik vocabulary file (an option with a wrong type "
                           "for '%s')" % (source, key))
    return value


def parse(text, source):
    """The vocabulary in a file's text; source names the file in a refusal."""
    def refuse(what):
        raise ResultsError("%s: not a tarvik vocabulary file (%s)" % (source, what))

    try:
        doc = json.loads(text)
    except ValueError as e:
        refuse("broken JSON: %s" % e)
    if not isinstance(doc, dict):
        refuse("not a JSON object")
    for key in ("options", "trace_columns", "sampling_frequencies"):
        if not isinstance(doc.get(key), list):
            refuse("no list '%s'" % key)
    options = []
    for row in doc["options"]:
        if not isinstance(row, dict):
            refuse("an option that is not an object")
        letter = _field(source, row, "letter", (str,), nullable=True)
        long = _field(source, row, "long", (str,), nullable=True)
        if (letter is None) == (long is None) or letter is not None and len(letter) != 1 or \
                long is not None and (not long or long.startswith("-")):
            refuse("an option that is not one letter or one long word")
        batch = _field(source, row, "batch", (str,))
        if batch not in BATCH_POLICIES:
            refuse("unknown batch policy '%s'" % batch)
        options.append(Option(letter, long, _field(source, row, "takes_value", (bool,)),
                              _field(source, row, "help", (str,)),
                              _field(source, row, "default", (str,), nullable=True), batch,
                              _field(source, row, "batch_reason", (str,), nullable=True)))
    words = [o.word for o in options]
    if len(set(words)) != len(words):
        refuse("an option given twice")
    columns = doc["trace_columns"]
    if not columns or not all(isinstance(c, str) and c for c in columns):
        refuse("trace columns that are not names")
    rates = doc["sampling_frequencies"]
    if not rates or not all(isinstance(f, int) and not isinstance(f, bool) and f > 0
                            for f in rates):
        refuse("sampling frequencies that are not positive whole numbers")
    codes = doc.get("warning_codes")
    if codes is not None and not (isinstance(codes, list) and
                                  all(isinstance(c, str) for c in codes)):
        refuse("warning codes that are not names")
    return Vocabulary(options, columns, rates, codes)


def candidates(environ=None):
    """The places the vocabulary file is looked for, in order."""
    environ = os.environ if environ is None else environ
    if environ.get(ENVIRONMENT):
        return [environ[ENVIRONMENT]]
    package = os.path.dirname(os.path.abspath(__file__))
    return [os.path.normpath(os.path.join(package, "..", "..", FILE_NAME)),
            os.path.normpath(os.path.join(package, "..", "..", "build", FILE_NAME))]


def load(environ=None):
    """The vocabulary from the first place that holds the file."""
    places = candidates(environ)
    for path in places:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        except (OSError, UnicodeDecodeError) as e:
            raise ResultsError("%s: cannot be read (%s)" % (
                path, getattr(e, "strerror", None) or e)) from None
        return parse(text, path)
    if len(places) == 1:
        raise ResultsError("%s: cannot be read (No such file or directory); %s names the "
                           "vocabulary file %s" % (places[0], ENVIRONMENT, FILE_NAME))
    raise ResultsError("cannot find the vocabulary file %s (looked for %s); set %s to its path"
                       % (FILE_NAME, " and ".join(places), ENVIRONMENT))
