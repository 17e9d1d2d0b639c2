#!/usr/bin/env bash
# Makes a small example signal pair for tarvik, next to this script:
#   reference_16k.pcm  noisy speech, as fed into a noise suppressor
#   evaluated_16k.pcm  the same speech after a crude suppression stage
#   vad_16k.pcm        one value per 20 ms frame: 1 = speech, 0 = noise only
# All files are headerless signed 16-bit little-endian mono, 16000 Hz
# (the VAD file holds one such value per 320-sample frame).
# Needs the Debian packages espeak-ng and sox, and python3 for the VAD step.
# Reruns give the same bytes: sox runs in repeatable mode (-R) without dither (-D).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

rate=16000
raw=(-t raw -r "$rate" -e signed -b 16 -c 1 -L)
sx() { sox -R -D -V1 "$@"; }

# 1. Speech, with some silence before and after it so the
#    reference has noise-only stretches.
#    The total length is rounded up to whole 20 ms frames (320 samples).
espeak-ng -v en -s 165 -w "$tmp/speech.wav" \
  "The quick brown fox jumps over the lazy dog. Call me tomorrow."
sx "$tmp/speech.wav" -r "$rate" -c 1 -b 16 -e signed "$tmp/padded.wav" \
  norm -6 pad 0.4 0.3
frame=320
len="$(soxi -s "$tmp/padded.wav")"
sx "$tmp/padded.wav" "$tmp/speech16.wav" \
  pad 0 "$(( (frame - len % frame) % frame ))s"

# 2. Reference: speech plus moderate pink noise of the same length.
nsamp="$(soxi -s "$tmp/speech16.wav")"
sx -r "$rate" -c 1 -n -b 16 -e signed "$tmp/noise.wav" \
  synth "${nsamp}s" pinknoise vol 0.05
sx -m -v 1 "$tmp/speech16.wav" -v 1 "$tmp/noise.wav" "$tmp/reference.wav"

# 3. Evaluated: noise reduction with a profile taken from the leading
#    noise-only stretch, then a band limit and a small gain change.
#    None of these effects shifts the signal in time. noisered drops the
#    last block of its input, so the input gets a short zero tail first;
#    the result is then cut (or padded) to the reference length exactly.
sx "$tmp/reference.wav" -n trim 0 0.4 noiseprof "$tmp/noise.prof"
sx "$tmp/reference.wav" "$tmp/processed.wav" \
  pad 0 4096s noisered "$tmp/noise.prof" 0.25 highpass 100 lowpass 7000 gain -2
psamp="$(soxi -s "$tmp/processed.wav")"
if [ "$psamp" -lt "$nsamp" ]; then
  sx "$tmp/processed.wav" "$tmp/evaluated.wav" pad 0 "$((nsamp - psamp))s"
else
  sx "$tmp/processed.wav" "$tmp/evaluated.wav" trim 0 "${nsamp}s"
fi

sx "$tmp/reference.wav" "${raw[@]}" "$here/reference_16k.pcm"
sx "$tmp/evaluated.wav" "${raw[@]}" "$here/evaluated_16k.pcm"

ref_bytes="$(stat -c %s "$here/reference_16k.pcm")"
eval_bytes="$(stat -c %s "$here/evaluated_16k.pcm")"
if [ "$ref_bytes" -ne "$eval_bytes" ]; then
  echo "length mismatch: $ref_bytes vs $eval_bytes bytes" >&2
  exit 1
fi

# 4. VAD from the reference: a 20 ms frame is speech when its energy is
#    more than 10 dB above the noise floor (the 10th percentile of frame
#    energies).
python3 - "$here/reference_16k.pcm" "$here/vad_16k.pcm" <<'PY'
import array, sys
frame = 320
x = array.array("h")
with open(sys.argv[1], "rb") as f:
    x.frombytes(f.read())
if sys.byteorder != "little":
    x.byteswap()
energies = [sum(v * v for v in x[i:i + frame]) / frame
            for i in range(0, len(x) - frame + 1, frame)]
floor = sorted(energies)[len(energies) // 10]
vad = array.array("h", (1 if e > 10.0 * max(floor, 1.0) else 0 for e in energies))
if sys.byteorder != "little":
    vad.byteswap()
with open(sys.argv[2], "wb") as f:
    f.write(vad.tobytes())
PY

echo "samples: $((ref_bytes / 2)) ($(soxi -d "$tmp/reference.wav"))"
