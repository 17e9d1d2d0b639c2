#!/usr/bin/env python3
"""Independent reference model of the tarvik results file.

Usage:  model.py PROGNAME -i ref -o eval -t results -r Fs [options]
Prints the text the tool must append to the results file on stdout, and
exits 0; exits 1 (printing nothing) when the run must fail.

As a library: model(words) -> (ok, text, info)
"""
import math
import re
import struct
import sys
from array import array

# ---------------------------------------------------------------- helpers


def f32(x):
    """Round a double to the nearest single-precision value."""
    return struct.unpack('<f', struct.pack('<f', x))[0]


def s16(v):
    """Low 16 bits, two's complement."""
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def s32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v >= 0x80000000 else v


def conv_int(word):
    """atoi-like: skip blanks, optional sign, digits; 32-bit wrap."""
    i = 0
    n = len(word)
    while i < n and word[i] in ' \t\n\v\f\r':
        i += 1
    neg = False
    if i < n and word[i] in '+-':
        neg = word[i] == '-'
        i += 1
    acc = 0
    while i < n and word[i].isdigit() and word[i] in '0123456789':
        acc = s32(acc * 10 + (ord(word[i]) - 48))
        i += 1
    return s32(-acc) if neg else acc


_FLT = re.compile(r'[ \t\n\v\f\r]*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)')


def conv_real(word):
    m = _FLT.match(word)
    return float(m.group(1)) if m else 0.0


def read_s16(fh, count):
    """Read up to count int16 LE values; returns list of whole values."""
    data = fh.read(2 * count)
    nwhole = len(data) // 2
    return list(struct.unpack('<%dh' % nwhole, data[:2 * nwhole]))


class Fail(Exception):
    pass


F_002 = f32(0.02)
F_001 = f32(0.01)
F_054 = f32(0.54)
F_046 = f32(0.46)
TWO_PI_F = f32(2.0 * math.pi)          # 6.2831854820251465
ENER_FLOOR = f32(0.03)                 # 0.029999999329447746

CRIT_BAND_SETS = [
    [100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000,
     2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500,
     40000],
    [3750, 7300, 16000, 40000],
    [16000, 40000],
    [8000, 40000],
    [100, 4000, 7500, 9600, 12800, 16000, 40000],
    [100, 4000, 8000, 14000, 15000, 16000, 40000],
]

# ---------------------------------------------------------------- FFT


def real_fft(x, n, m):
    """In-place real FFT on array('f') x (stores round to single)."""
    # 1. bit reversal
    j = 0
    for i in range(n - 1):
        if i < j:
            x[i], x[j] = x[j], x[i]
        k = n // 2
        while k <= j:
            j -= k
            k //= 2
        j += k
    # 2. length-two butterflies
    for p in range(0, n, 2):
        a = x[p]
        b = x[p + 1]
        x[p] = a + b
        x[p + 1] = a - b
    # 3. further stages
    cos = math.cos
    sin = math.sin
    for r in range(2, m + 1):
        Q = 1 << (r - 2)
        H = 1 << (r - 1)
        G = 1 << r
        e = f32(TWO_PI_F / G)
        for i in range(0, n, G):
            a = x[i]
            b = x[i + H]
            x[i] = a + b
            x[i + H] = a - b
            x[i + H + Q] = -x[i + H + Q]
            if Q > 1:
                ang = e
                for jj in range(1, Q):
                    i1 = i + jj
                    i2 = i + H - jj
                    i3 = i + H + jj
                    i4 = i + G - jj
                    X1 = x[i1]
                    X2 = x[i2]
                    X3 = x[i3]
                    X4 = x[i4]
                    c = cos(ang)
                    s = sin(ang)
                    ang = ang + e
                    t1 = f32(X3 * c + X4 * s)
                    t2 = X3 * s - X4 * c
                    x[i4] = X2 - t2
                    x[i3] = -X2 - t2
                    x[i2] = X1 - t1
                    x[i1] = X1 + t1


# ---------------------------------------------------------------- model


def transform_size(l_fft, Fs):
    """(log2 N, N, bin width) for a window of l_fft samples: N is the
    smallest power of two not below l_fft (the 0.5 keeps an exact power of
    two from being doubled), the bin width Fs / N in single precision."""
    log2_n_fft = int(math.log(l_fft - 0.5) / math.log(2.0)) + 1
    n_fft = 1
    for _ in range(log2_n_fft):
        n_fft *= 2
    return log2_n_fft, n_fft, f32(Fs / n_fft)


def model(words):
    """words: the full argv (program name first).

    Returns (ok, text, info); ok False means the run must end on a failure
    and append nothing.
    """
    info = {}
    try:
        text = _run(words, info)
        return True, text, info
    except Fail as exc:
        info['fail'] = str(exc)
        return False, '', info


def _run(words, info):
    if len(words) < 5:
        raise Fail('usage: few words')
    opened = []
    files = {}
    Fs = -1.0
    l_frame = 0
    l_fft = 0
    band_set = 1
    first_band = 0
    last_band = 24
    short_report = False
    i = 1
    n = len(words)
    while i < n:
        w = words[i]
        if len(w) < 2 or w[0] != '-':
            raise Fail('usage: not an option %r' % w)
        letter = w[1]
        if letter == 'm':
            short_report = True
            i += 1
            continue
        if letter not in 'iotrvsflkbcw':
            raise Fail('usage: bad letter %r' % w)
        if i + 1 >= n:
            raise Fail('usage: missing argument')
        arg = words[i + 1]
        i += 2
        if letter in 'iotv' and arg == '':
            raise Fail('usage: empty file name')
        if letter in 'iovs':
            try:
                fh = open(arg, 'rb')
            except OSError:
                raise Fail('open error %s' % arg)
            opened.append(fh)
            files[letter] = fh
        elif letter == 't':
            files['t'] = arg   # the results file is not touched here
        elif letter == 'r':
            Fs = f32(conv_real(arg))
        elif letter == 'f':
            l_frame = s16(conv_int(arg))
            if l_frame > 4096:
                l_frame = 4096
        elif letter == 'l':
            l_fft = s16(conv_int(arg))
            if l_fft > 4096:
                l_fft = 4096
        elif letter == 'k':
            v = conv_int(arg) & 0xFFFFFFFF
            if v > 5:
                raise Fail('invalid set')
            band_set = v
        elif letter == 'b':
            first_band = s16(conv_int(arg))
        elif letter == 'c':
            last_band = s16(conv_int(arg))
        elif letter == 'w':
            pass
    if l_frame == 0:
        l_frame = int(Fs * F_002 + 0.5)
    if l_fft == 0:
        l_fft = l_frame
    if 'i' not in files or 'o' not in files or 't' not in files \
            or not (Fs >= 0):
        raise Fail('usage: missing required')
    if Fs not in (8000.0, 16000.0, 32000.0, 48000.0):
        raise Fail('incorrect Fs')
    # deliberate start-up checks of the tool
    if l_frame < 0 or l_fft < 0:
        raise Fail('negative length')
    if first_band < 0 or first_band > 25:
        raise Fail('first_band out of range')

    # ---- prepare_band_set
    row = [f32(v) for v in CRIT_BAND_SETS[band_set]] + \
        [0.0] * (25 - len(CRIT_BAND_SETS[band_set]))
    ener_in = [0.0] * 27
    ener_out = [0.0] * 27
    half_fs = Fs * 0.5
    n_bands = 0
    for k in range(25):
        if row[k] == 0.0:
            break
        if half_fs < row[k]:
            row[k] = half_fs
        n_bands += 1
    edges = row
    e0 = edges[0]
    if e0 < 2.0 * Fs / l_fft:
        l_fft = s16(int(2.0 * Fs / e0))
        info['raised'] = l_fft

    # ---- prepare_analysis
    l_buf = l_fft if l_fft > l_frame else l_frame
    diff = l_fft - l_frame
    ctr_offset = int(diff / 2) if diff >= 0 else -((-diff) // 2)
    l_hist = l_buf - l_frame
    frame_start = ctr_offset if ctr_offset >= 0 else 0
    win_start = -ctr_offset if ctr_offset < 0 else 0
    l_preroll = l_hist - frame_start if l_hist > 0 else 0
    step = f32(6.2831853 / (l_fft - 1))
    ham = [f32(F_054 - F_046 * math.cos(k * step)) for k in range(l_fft)]

    # ---- derive_transform_size
    log2_n_fft, n_fft, bin_width = transform_size(l_fft, Fs)
    bin_scale = 4.0 / (float(l_fft) * float(l_fft))
    half = n_fft // 2
    info.update(l_frame=l_frame, l_fft=l_fft, n_fft=n_fft,
                l_preroll=l_preroll, band_set=band_set,
                first_band=first_band, last_band=last_band)

    ref_buf = [0.0] * 4096
    eval_buf = [0.0] * 4096
    fref = files['i']
    feval = files['o']

    # ---- read_preroll
    if l_hist > 0:
        s = read_s16(fref, l_preroll)
        if len(s) < l_preroll:
            raise Fail('preroll reference short')
        ref_buf[frame_start:l_hist] = [float(v) for v in s]
        s = read_s16(feval, l_preroll)
        if len(s) < l_preroll:
            raise Fail('preroll evaluated short')
        eval_buf[frame_start:l_hist] = [float(v) for v in s]

    # ---- frame loop
    frame_count = F_001
    level_sum = F_001
    weighted_snr_sum = 0.0
    lsd_bin_acc = 0.0
    lsd_band_acc = 0.0
    vad_fh = files.get('v')
    mask_fh = files.get('s')
    log10 = math.log10
    measured = 0
    nframes = 0
    while True:
        ev = read_s16(feval, l_frame)
        if len(ev) < l_frame:
            break
        rf = read_s16(fref, l_frame)
        if len(rf) < l_frame:
            break
        nframes += 1
        eval_buf[l_hist:l_buf] = [float(v) for v in ev]
        ref_buf[l_hist:l_buf] = [float(v) for v in rf]
        vad_flag = 1
        if vad_fh is not None:
            v = read_s16(vad_fh, 1)
            if len(v) < 1:
                raise Fail('VAD short')
            vad_flag = v[0]
        mask_value = 1
        if mask_fh is not None:
            mv = read_s16(mask_fh, l_frame)
            if len(mv) < l_frame:
                raise Fail('mask short')
            mask_value = mv[0]
        if mask_value == 1:
            measured += 1
            # -- segmental SNR
            sig = F_001
            noise = F_001
            for p in range(frame_start, frame_start + l_frame):
                r = ref_buf[p]
                e = eval_buf[p]
                sig += r * r
                d = r - e
                noise += d * d
            frame_snr = f32(10.0 * log10(sig / (noise + 0.1) + 0.00001))
            frame_level = 10.0 * log10(sig / float(l_frame) + 0.00001)
            if frame_level < 0:
                frame_level = 0.0
            level_sum = f32(level_sum + frame_level)
            weighted_snr_sum = f32(weighted_snr_sum + frame_snr * frame_level)
            # -- window and transform
            xr = array('f', [0.0]) * n_fft
            xe = array('f', [0.0]) * n_fft
            for k in range(l_fft):
                xr[k] = ref_buf[win_start + k] * ham[k]
                xe[k] = eval_buf[win_start + k] * ham[k]
            real_fft(xr, n_fft, log2_n_fft)
            real_fft(xe, n_fft, log2_n_fft)
            # -- bin scan set-up (first-band skip)
            k0 = 1
            f0 = bin_width
            if first_band > 0 and f0 <= edges[first_band - 1]:
                while f0 <= edges[first_band - 1]:
                    f0 += bin_width
                    k0 += 1
            # -- band energies
            if vad_flag != 0:
                k = k0
                f = f0
                j = 0
                while True:
                    sr = 0.0
                    se = 0.0
                    nb = 0
                    ej = edges[j]
                    while f <= ej:
                        a = xr[k]
                        b = xr[n_fft - k]
                        sr += (a * a + b * b) * bin_scale
                        a = xe[k]
                        b = xe[n_fft - k]
                        se += (a * a + b * b) * bin_scale
                        nb += 1
                        k += 1
                        f += bin_width
                    if nb == 0:
                        mr = ENER_FLOOR
                        me = ENER_FLOOR
                    else:
                        mr = sr / nb
                        me = se / nb
                        if mr < ENER_FLOOR:
                            mr = ENER_FLOOR
                        if me < ENER_FLOOR:
                            me = ENER_FLOOR
                    ener_in[j] += mr
                    ener_out[j] += me
                    if k < n_fft - k:
                        j += 1
                    else:
                        break
            # -- log distortion
            frame_bin_sum = 0.0
            frame_bin_count = 0.0
            frame_band_sum = 0.0
            frame_band_count = 0.0
            k = k0
            f = f0
            b = first_band
            if k < half:
                while True:
                    if b > last_band or b >= 25:
                        break
                    band_sum = 0.0
                    band_bins = 0
                    eb = edges[b]
                    while f <= eb:
                        a = xr[k]
                        c = xr[n_fft - k]
                        pr = a * a + c * c
                        a = xe[k]
                        c = xe[n_fft - k]
                        pe = a * a + c * c
                        ld = log10(pr + 0.00001) - log10(pe + 0.00001)
                        sq = ld * ld
                        frame_bin_sum += sq
                        band_sum += sq
                        frame_bin_count += 1.0
                        band_bins += 1
                        f += bin_width
                        k += 1
                    mm = band_sum / band_bins if band_bins != 0 else 0.0
                    frame_band_sum = f32(frame_band_sum + mm)
                    frame_band_count += 1.0
                    b += 1
                    if not (k < half):
                        break
            frame_bin_sum = f32(frame_bin_sum)
            if frame_bin_count == 0.0:
                tb = math.nan
            else:
                tb = math.sqrt(100.0 * frame_bin_sum / frame_bin_count)
            if frame_band_count == 0.0:
                tn = math.nan
            else:
                tn = math.sqrt(100.0 * frame_band_sum / frame_band_count)
            lsd_bin_acc = f32(lsd_bin_acc + tb)
            lsd_band_acc = f32(lsd_band_acc + tn)
            frame_count = f32(frame_count + 1.0)
        # -- advance buffers
        if l_hist > 0:
            ref_buf[0:l_hist] = ref_buf[l_frame:l_frame + l_hist]
            eval_buf[0:l_hist] = eval_buf[l_frame:l_frame + l_hist]

    info.update(frames=nframes, measured=measured)
    seg_snr = weighted_snr_sum / level_sum
    lsd_bin = f32(lsd_bin_acc / frame_count)
    lsd_band = f32(lsd_band_acc / frame_count)

    out = []
    if short_report:
        out.append('%6.2f,\t' % seg_snr)
        out.append(('%f,\t' % lsd_bin) if not math.isnan(lsd_bin)
                   else 'nan,\t')
        out.append(('%f\n' % lsd_band) if not math.isnan(lsd_band)
                   else 'nan\n')
    else:
        out.append(''.join('%s ' % w for w in words) + '\n')
        out.append('For %s Frames\n' %
                   ('Only ACTIVE' if 'v' in files else 'all'))
        for bi in range(27):
            ei = ener_in[bi]
            if ei == 0.0 or math.isnan(ei):
                break
            ratio = ener_out[bi] / ei
            db = 10.0 * math.log10(ratio + 0.00001)
            pct = (ratio - 1.0) * 100.0
            lo = 0.0 if bi == 0 else edges[bi - 1]
            hi = edges[bi]
            out.append('Ener Ratio (Out/In) for critical band %2i '
                       '(%5.0f Hz - %5.0f Hz) =%+10.6f dB (%+7.2f%%)\n'
                       % (bi, lo, hi, db, pct))
        out.append('\n' + '-' * 110 + '\n\n')
    return ''.join(out)


if __name__ == '__main__':
    ok, text, info = model(sys.argv[1:])
    if not ok:
        sys.exit(1)
    sys.stdout.write(text)
