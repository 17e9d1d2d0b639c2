#!/usr/bin/env bash
# cmake --install puts the tool, tarvik-results, the manual page, the record
# schema, the library and its headers under a prefix, and the installed
# tool and converter run from there.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/tarvik bin/tarvik-batch bin/tarvik-results share/man/man1/tarvik.1 \
         share/man/man1/tarvik-batch.1 share/doc/tarvik/tarvik.schema.json \
         share/doc/tarvik/README.md include/tarvik/tarvik.h include/tarvik/report.h \
         include/tarvik/version.h share/tarvik/tarvik-vocabulary.json; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -x "$prefix/bin/tarvik-results" ] || { echo "tarvik-results is not executable"; exit 1; }
ls "$prefix"/lib*/libtarvik.* >/dev/null
# The package hands its clients no compile option (the floating-point
# flags are the library's own).
if grep -q "INTERFACE_COMPILE_OPTIONS" "$prefix"/lib*/cmake/tarvik/*.cmake; then
  echo "the installed package exports compile options"; exit 1
fi

"$prefix/bin/tarvik" --version | grep -qx "tarvik [0-9]*\.[0-9]*\.[0-9]*"
"$prefix/bin/tarvik-batch" --version | grep -qx "tarvik-batch [0-9]*\.[0-9]*\.[0-9]*"
printf '  2.91,\t26.262024,\t29.501648\n' > "$prefix/res.txt"
out=$("$prefix/bin/tarvik-results" "$prefix/res.txt")
[ "$(printf '%s\n' "$out" | sed -n 2p | cut -d, -f4,33-)" = "condensed,2.91,26.262024,29.501648" ] ||
  { echo "installed tarvik-results gave: $out"; exit 1; }
# The installed launcher finds its package and the vocabulary file under the
# prefix, not in the source tree: run through a link from elsewhere, it
# reads a band report's echo.
for f in share/tarvik/python/tarvik_results/cli.py share/tarvik/tarvik-vocabulary.json; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
mkdir "$prefix/elsewhere"
ln -s "$prefix/bin/tarvik-results" "$prefix/elsewhere/tarvik-results"
printf '%s\n' "./tarvik -i r.pcm -o e.pcm -t res.txt -r 8000 " "For all Frames" \
  "Ener Ratio (Out/In) for critical band  0 (    0 Hz -  3750 Hz) = -4.454963 dB ( -64.15%)" \
  "" "$(printf '%0110d' 0 | tr 0 -)" "" > "$prefix/band.txt"
out=$(cd / && env -u PYTHONPATH -u TARVIK_VOCABULARY "$prefix/elsewhere/tarvik-results" "$prefix/band.txt")
[ "$(printf '%s\n' "$out" | sed -n 2p | cut -d, -f4,6,12)" = "band_report,r.pcm,8000" ] ||
  { echo "installed tarvik-results through a link gave: $out"; exit 1; }

# The installed report finds its page module under share/ and the installed
# tarvik beside it, with neither the source tree nor the build on PATH.
src=$(cd "$(dirname "$0")/.." && pwd)
"$prefix/bin/tarvik-batch" --quiet --plan "$src/examples/plan/plan.csv" --json "$prefix/runs.jsonl"
(cd "$prefix" && env PATH=/usr/bin:/bin "$prefix/bin/tarvik-results" --report r.html runs.jsonl \
  --by condition --worst 1 2>/dev/null)
pictures=$(grep -o '<img ' "$prefix/r.html" | wc -l)
# The summary picture and one per-frame picture per condition.
[ "$pictures" -eq 10 ] || { echo "installed report holds $pictures pictures, not 10"; exit 1; }
