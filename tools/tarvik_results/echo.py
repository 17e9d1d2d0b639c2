"""The command-line echo of a band report: its words, and the run's names
and settings as tarvik's option scan takes them from those words."""

import re
import struct


# Options taking the next word, and the one taking none, as tarvik scans them:
# a word "-X..." acts as option X whatever follows the letter.
VALUE_LETTERS = set("iotrvsflkbcw")
FLAG_LETTERS = set("m")
LONG_VALUE = {"--json", "--delay", "--frames"}
LONG_FLAG = {"--quiet", "--help", "--version"}
# Options naming a file: a file name may hold blanks, a number does not.
FILE_KEYS = set("iotvs") | {"--json", "--frames"}
# Options a run cannot be without, and -v, whose presence the frame
# selection line of a band report shows.
REQUIRED_KEYS = set("iotr")

# First upper band edge of each band set in Hz: the lowest band decides
# whether the window is long enough (two frequency steps of Fs/l_fft).
FIRST_EDGE = [100.0, 3750.0, 16000.0, 8000.0, 100.0, 100.0]
RATES = (8000.0, 16000.0, 32000.0, 48000.0)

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


def is_option_word(word):
    if word.startswith("--"):
        return word in LONG_VALUE or word in LONG_FLAG
    return len(word) >= 2 and word[0] == "-" and (word[1] in VALUE_LETTERS or
                                                 word[1] in FLAG_LETTERS)


def is_echo_option(word):
    """An option word as it can stand in the echo of a band report: a run
    given -m writes a condensed line, and one given --help or --version
    writes nothing, so such words there are pieces of a file name."""
    if word in ("--help", "--version"):
        return False
    return is_option_word(word) and word[1] not in FLAG_LETTERS


class Ambiguous(Exception):
    """An echo that more than one command line could have written."""


def split_echo(text):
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
    while i < len(words) and not is_echo_option(words[i]):
        out[0] += " " + words[i]
        i += 1
    while i < len(words):
        w = words[i]
        if not is_echo_option(w):
            return None
        out.append(w)
        i += 1
        if takes_value(w):
            if i >= len(words):
                return None
            value = words[i]
            i += 1
            while i < len(words) and not is_echo_option(words[i]):
                value += " " + words[i]
                i += 1
            out.append(value)
    if echo_ambiguous(out):
        raise Ambiguous()
    return out


def option_key(word):
    return word if word.startswith("--") else word[1]


def echo_ambiguous(words):
    """True when the words, read as the echo's primary reading, could also
    be read with a file name that swallows a repeated option: "-o x -o y"
    may be "-o 'x -o y'". The other reading must keep every option a run
    needs (and -v, which the frame selection line shows) and give other
    names or settings. Only spans that take in a repeated option are
    weighed: a run names each option once unless a name holds one."""
    units = []
    i = 1
    while i < len(words):
        units.append(option_key(words[i]))
        i += 2 if takes_value(words[i]) else 1
    count = {}
    last = {}
    for k, key in enumerate(units):
        count[key] = count.get(key, 0) + 1
        last[key] = k
    repeated = {key for key, n in count.items() if n > 1 and key != "--quiet"}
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
            changes = changes or (last[key] == b and key != "--quiet")
            # The swallowing name itself counts when no later occurrence
            # of its option replaces it.
            own = a >= 0 and last[units[a]] <= b
            if spans_repeat and (changes or own):
                return True
    return False


def takes_value(word):
    return word in LONG_VALUE or (not word.startswith("--") and word[1] in VALUE_LETTERS)


def scannable(words):
    """True when every word stands where tarvik's option scan accepts it."""
    i = 1
    while i < len(words):
        if not is_option_word(words[i]):
            return False
        i += 2 if takes_value(words[i]) else 1
    return i == len(words) and len(words) >= 1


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


def settings_from_words(words):
    """The run's names and settings, from the words as tarvik scanned them
    (a later occurrence of an option replaces an earlier one). Returns None
    when the words are not those of a run tarvik could complete."""
    names = {"reference": None, "evaluated": None, "vad_file": None, "mask_file": None,
             "results_file": None, "json_file": None}
    letter_name = {"i": "reference", "o": "evaluated", "v": "vad_file", "s": "mask_file",
                   "t": "results_file"}
    fs = None
    frame = 0
    window = 0
    band_set = 1
    first_band = 0
    last_band = 24
    wc_len = 50
    i = 1
    while i < len(words):
        w = words[i]
        if w in LONG_FLAG:
            i += 1
            continue
        if w in LONG_VALUE:
            if w == "--json":
                names["json_file"] = words[i + 1]
            i += 2
            continue
        letter = w[1]
        if letter in FLAG_LETTERS:
            i += 1
            continue
        value = words[i + 1]
        i += 2
        if letter in letter_name:
            names[letter_name[letter]] = value
        elif letter == "r":
            fs = float32(c_strtod(value))
        elif letter in "fl":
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
    if fs not in RATES or not 0 <= band_set <= 5 or None in (names["reference"],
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


