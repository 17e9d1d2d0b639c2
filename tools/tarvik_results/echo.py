"""The command-line echo of a band report: its words, and the run's names
and settings as tarvik's option scan takes them from those words."""

import re
import struct


# Which words are options and which of them take the next word come from
# the vocabulary (the tool's option table); what follows is what this reader
# makes of the options it interprets.

# Options naming a file: a file name may hold blanks, a number does not.
FILE_KEYS = set("iotvs") | {"--json", "--frames"}
# Options a run cannot be without, and -v, whose presence the frame
# selection line of a band report shows.
REQUIRED_KEYS = set("iotr")
# Options whose run writes no band report: -m writes a condensed line,
# --help and --version write nothing. In the echo of a band report such
# words are pieces of a file name.
NO_BAND_REPORT = {"m", "--help", "--version"}
# The files the names of the table's columns come from.
NAME_KEYS = {"i": "reference", "o": "evaluated", "v": "vad_file", "s": "mask_file",
             "t": "results_file", "--json": "json_file"}
# The options whose words make the settings columns.
SETTING_KEYS = set("rflkbcw")
# Every option this reader gives a meaning, by its key (letter, or long
# word): each must be in the vocabulary.
INTERPRETED_KEYS = FILE_KEYS | REQUIRED_KEYS | NO_BAND_REPORT | set(NAME_KEYS) | SETTING_KEYS

# First upper band edge of each band set in Hz: the lowest band decides
# whether the window is long enough (two frequency steps of Fs/l_fft).
FIRST_EDGE = [100.0, 3750.0, 16000.0, 8000.0, 100.0, 100.0]

_ESCAPE = re.compile(r"\\(\\|n|r|t|x[0-9A-Fa-f]{2})")


def unescape(word):
    """Undoes the escapes of an echoed word: \\\\ is one backslash, \\n, \\r,
    \\t and \\xhh the control characters. A backslash followed by anything
    else (an older echo, which left backslashes as they were) stays as it is."""
    def repl(m):
        code = m.group(1)
        return {"\\": "\\", "n": "\n", "r": "\r", "t": "\t"}.get(code) or \
            chr(int(code[1:], 16))
    return _ESCAPE.sub(repl, word)


class Ambiguous(Exception):
    """An echo that more than one command line could have written."""


def c_int32(word):
    """Integer conversion of the option words: blanks, sign, digits; 32-bit."""
    m = re.match(r"[ \t\n\v\f\r]*([+-]?)([0-9]*)", word)
    value = int(m.group(2) or "0") % (1 << 32)
    if m.group(1) == "-":
        value = (-value) % (1 << 32)
    return value - (1 << 32) if value >= (1 << 31) else value


def low16(value):
    value &= 0xFFFF
    return value - 0x10000 if value >= 0x8000 else value


def float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def c_strtod(word):
    m = re.match(r"[ \t\n\v\f\r]*([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)", word)
    return float(m.group(1)) if m else 0.0


class Echo:
    """The reader of echoed command lines, made from the vocabulary: which
    words are options, which take the next word, the accepted rates and the
    defaults of the settings."""

    def __init__(self, vocabulary):
        self.vocabulary = vocabulary
        self.rates = tuple(float(f) for f in vocabulary.sampling_frequencies)
        options = vocabulary.options
        # The words as sets: this runs for every word of every echo.
        self.long_words = {o.word for o in options if o.long}
        self.long_value = {o.word for o in options if o.long and o.takes_value}
        self.letters = {o.letter for o in options if o.letter}
        self.value_letters = {o.letter for o in options if o.letter and o.takes_value}
        self.flags = {o.key for o in options if not o.takes_value}
        self.default_band_set = vocabulary.default("-k")
        self.default_first_band = vocabulary.default("-b")
        self.default_last_band = vocabulary.default("-c")
        self.default_worst_case = vocabulary.default("-w")

    def is_option_word(self, word):
        """A word that tarvik's option scan takes for an option: a long
        option's whole word, or "-" and an option's letter, whatever
        follows it."""
        if word.startswith("--"):
            return word in self.long_words
        return len(word) >= 2 and word[0] == "-" and word[1] in self.letters

    def takes_value(self, word):
        if word.startswith("--"):
            return word in self.long_value
        return len(word) >= 2 and word[0] == "-" and word[1] in self.value_letters

    @staticmethod
    def option_key(word):
        return word if word.startswith("--") else word[1]

    def is_echo_option(self, word):
        """An option word as it can stand in the echo of a band report."""
        return self.is_option_word(word) and self.option_key(word) not in NO_BAND_REPORT

    def split(self, text):
        """Splits the echo into words: each word was written followed by one
        blank. A word that does not stand where an option may stand can only be
        the rest of a file name holding a blank: it is joined to the word before
        it. Returns None when the words cannot be a command line tarvik ran;
        raises Ambiguous when a file name holding a blank could end at more than
        one option word."""
        words = [unescape(w) for w in text[:-1].split(" ")]
        out = [words[0]]
        i = 1
        # The program's own path may hold blanks too.
        while i < len(words) and not self.is_echo_option(words[i]):
            out[0] += " " + words[i]
            i += 1
        while i < len(words):
            w = words[i]
            if not self.is_echo_option(w):
                return None
            out.append(w)
            i += 1
            if self.takes_value(w):
                if i >= len(words):
                    return None
                value = words[i]
                i += 1
                while i < len(words) and not self.is_echo_option(words[i]):
                    value += " " + words[i]
                    i += 1
                out.append(value)
        if self.ambiguous(out):
            raise Ambiguous()
        return out

    def ambiguous(self, words):
        """True when the words, read as the echo's primary reading, could also
        be read with a file name that swallows a repeated option: "-o x -o y"
        may be "-o 'x -o y'". The other reading must keep every option a run
        needs (and -v, which the frame selection line shows) and give other
        names or settings. Only spans that take in a repeated option are
        weighed: a run names each option once unless a name holds one."""
        units = []
        i = 1
        while i < len(words):
            units.append(self.option_key(words[i]))
            i += 2 if self.takes_value(words[i]) else 1
        count = {}
        last = {}
        for k, key in enumerate(units):
            count[key] = count.get(key, 0) + 1
            last[key] = k
        repeated = {key for key, n in count.items() if n > 1 and key not in self.flags}
        if not repeated:
            return False
        guarded = REQUIRED_KEYS | {"v"}
        # a = -1 stands for the program's own path.
        for a in range(-1, len(units)):
            if a >= 0 and units[a] not in FILE_KEYS:
                continue
            removed = {}
            spans_repeat = False
            changes = False
            for b in range(a + 1, min(len(units), a + 65)):
                key = units[b]
                removed[key] = removed.get(key, 0) + 1
                if key in guarded and removed[key] == count[key]:
                    break
                spans_repeat = spans_repeat or key in repeated
                changes = changes or (last[key] == b and key not in self.flags)
                # The swallowing name itself counts when no later occurrence
                # of its option replaces it.
                own = a >= 0 and last[units[a]] <= b
                if spans_repeat and (changes or own):
                    return True
        return False

    def scannable(self, words):
        """True when every word stands where tarvik's option scan accepts it."""
        i = 1
        while i < len(words):
            if not self.is_option_word(words[i]):
                return False
            i += 2 if self.takes_value(words[i]) else 1
        return i == len(words) and len(words) >= 1

    def settings(self, words):
        """The run's names and settings, from the words as tarvik scanned them
        (a later occurrence of an option replaces an earlier one). Returns None
        when the words are not those of a run tarvik could complete."""
        names = {name: None for name in NAME_KEYS.values()}
        fs = None
        frame = 0
        window = 0
        band_set = self.default_band_set
        first_band = self.default_first_band
        last_band = self.default_last_band
        wc_len = self.default_worst_case
        i = 1
        while i < len(words):
            w = words[i]
            if not self.takes_value(w):
                i += 1
                continue
            letter = self.option_key(w)
            value = words[i + 1]
            i += 2
            if letter in NAME_KEYS:
                names[NAME_KEYS[letter]] = value
            elif letter == "r":
                fs = float32(c_strtod(value))
            elif letter in ("f", "l"):
                length = min(low16(c_int32(value)), 4096)
                if letter == "f":
                    frame = length
                else:
                    window = length
            elif letter == "k":
                band_set = c_int32(value)
            elif letter == "b":
                first_band = low16(c_int32(value))
            elif letter == "c":
                last_band = low16(c_int32(value))
            elif letter == "w":
                wc_len = min(max(c_int32(value), 20), 200)
        if fs not in self.rates or not 0 <= band_set <= 5 or None in (names["reference"],
                                                                   names["evaluated"],
                                                                   names["results_file"]):
            return None
        if frame == 0:
            frame = int(fs * float32(0.02) + 0.5)
        if window == 0:
            window = frame
        if frame < 0 or window < 0:
            return None
        # The lowest band must span two frequency steps of Fs / window length.
        e0 = min(FIRST_EDGE[band_set], fs * 0.5)
        if e0 < 2.0 * fs / window:
            window = int(2.0 * fs / e0)
        transform = 1
        while transform < window:
            transform *= 2
        settings = {"sampling_frequency": int(fs), "frame_length": frame,
                    "window_length": window, "transform_size": transform,
                    "band_set": band_set, "first_band": first_band, "last_band": last_band,
                    "worst_case_length": wc_len, "vad": names["vad_file"] is not None,
                    "mask": names["mask_file"] is not None}
        return names, settings
