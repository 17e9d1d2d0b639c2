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
