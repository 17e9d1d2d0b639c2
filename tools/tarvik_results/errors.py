"""The one error route of tarvik-results: every helper raises a
ResultsError (or one of its kinds); only the entry point prints it, after
the program's name, and chooses the exit status."""


class ResultsError(Exception):
    """A run that cannot go on: its text is the whole message."""


class UsageError(ResultsError):
    """A command line that asks for no valid mode: reported below the usage
    line."""


class InputError(ResultsError):
    """A results file that cannot be read as it stands: named file and line
    (line 0: the file as a whole)."""

    def __init__(self, source, line, message):
        super().__init__("%s:%d: %s" % (source, line, message) if line else
                         "%s: %s" % (source, message))


def escaped(text):
    """`text` with its control characters (C0, DEL, C1) written as escapes,
    \\t, \\n, \\r or \\xhh (\\u00hh for C1), a byte that is not UTF-8
    (read with surrogateescape) as \\xhh: a name from a results file or a
    command line can then neither move the terminal's cursor nor end the
    line and start a forged one. Every other character, the backslash too,
    is written as it is, so that a message about a name without control
    characters reads as it always did."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch in NAMED_ESCAPES:
            out.append(NAMED_ESCAPES[ch])
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif 0x80 <= code < 0xA0:
            out.append("\\u%04x" % code)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        else:
            out.append(ch)
    return "".join(out)


NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
