#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the example program there
# against the installed package alone (find_package(tarvik)), and checks
# that its figures are the tool's, byte for byte, on the shipped examples.
# Usage: installed_prefix_test.sh SOURCE_DIR BUILD_DIR TARVIK_BINARY
set -euo pipefail
src=$1
build=$2
tool=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

mkdir -p "$work/client"
cp "$src/examples/compare_pair.cc" "$work/client/"
cat > "$work/client/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(client LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(tarvik 1.1 REQUIRED)
add_executable(compare_pair compare_pair.cc)
target_link_libraries(compare_pair PRIVATE tarvik::engine)
CMAKE
cmake -S "$work/client" -B "$work/client/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/client/build" >/dev/null

ref=$src/examples/reference_16k.pcm
eval=$src/examples/evaluated_16k.pcm
"$work/client/build/compare_pair" "$ref" "$eval" 16000 > "$work/api.txt"

"$tool" -i "$ref" -o "$eval" -t "$work/tool.txt" -r 16000 >/dev/null
"$tool" -i "$ref" -o "$eval" -t "$work/tool.txt" -r 16000 -m >/dev/null

# The tool's band lines without their prefix, then its condensed line.
{ sed -n 's/^Ener Ratio (Out\/In) for critical band/band/p' "$work/tool.txt"; tail -n 1 "$work/tool.txt"; } \
  > "$work/expected.txt"
head -n -1 "$work/api.txt" > "$work/api_figures.txt"
if ! diff -u "$work/expected.txt" "$work/api_figures.txt"; then
  echo "installed example and tool disagree" >&2
  exit 1
fi
[ -x "$work/prefix/bin/tarvik" ] || { echo "tarvik not installed" >&2; exit 1; }
echo "installed example agrees with the tool: $(wc -l < "$work/expected.txt") lines"
