"""tarvik-results as a package: the entry point and its table of modes
(cli), the command-line echo of a band report (echo), the readers of
results files, JSON records and frame traces (readers), the table (table),
the statistics per group (stats), the pictures (plots), the cells and
files of the outputs (outputs) and the tool's vocabulary file (vocabulary).
Every helper raises errors.ResultsError; only cli prints and chooses the
exit status."""

PROG = "tarvik-results"
