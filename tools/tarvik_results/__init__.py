"""tarvik-results as a package: the entry point and its table of modes
(cli), the command-line echo of a band report (echo), the readers of
results files, JSON records and frame traces (readers), the table (table),
the statistics per group (stats), the pictures (plots), the cells and
files of the outputs (outputs), the tool's vocabulary file (vocabulary),
and the report: its page and forest plot from plain data (report) and its
one pass over the records with the worst utterances measured again
(report_run).
Every helper raises errors.ResultsError; only cli prints and chooses the
exit status."""

PROG = "tarvik-results"
