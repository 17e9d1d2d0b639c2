#!/bin/sh
# The manual page formats without a single warning (groff -ww) and holds
# every section a manual page of a command has.
# Usage: man_page_test.sh GROFF PAGE
set -e
groff=$1
page=$2
out=$("$groff" -ww -man -z "$page" 2>&1)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q "^\.SH \"*$section\"*\$" "$page" || { echo "no section $section"; exit 1; }
done
