#!/usr/bin/env python3
"""Differential comparison of the built tarvik binary against model.py.

Usage: compare.py [N_RANDOM] [SEED] [--keep]
Generates a fixed list of directed cases plus N_RANDOM random cases, runs
the tool on each (fresh results file, own directory), computes the model's
text, and compares byte for byte (and the failure exit status 1).
"""
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if os.environ.get('REFMODEL_FILE'):   # mutation runs: an altered model copy
    import types
    model = types.ModuleType('model')
    with open(os.environ['REFMODEL_FILE']) as _fh:
        exec(compile(_fh.read(), os.environ['REFMODEL_FILE'], 'exec'),
             model.__dict__)
else:
    import model  # noqa: E402

_HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get('TARVIK_BINARY',
                      os.path.join(_HERE, '..', '..', 'build', 'tarvik'))
WORK = os.environ.get('REFMODEL_WORK',
                      os.path.join(_HERE, '..', '..', 'build', 'crosscheck_cases'))
FS_LIST = [8000, 16000, 32000, 48000]


def clip(v):
    return max(-32768, min(32767, int(v)))


def pack(vals):
    return struct.pack('<%dh' % len(vals), *vals)


# ------------------------------------------------------------- signals

def gen_signal(rng, n, fs):
    kind = rng.choice(['noise', 'noise', 'gauss', 'sine', 'sines', 'silence',
                       'clip', 'bursts', 'tiny', 'dc'])
    if kind == 'noise':
        a = rng.choice([1, 3, 30, 300, 3000, 20000, 32767])
        s = [rng.randint(-a, a) for _ in range(n)]
    elif kind == 'gauss':
        sd = rng.choice([0.5, 5, 100, 2000, 12000, 30000])
        s = [clip(round(rng.gauss(0, sd))) for _ in range(n)]
    elif kind == 'sine':
        fr = rng.uniform(20, fs / 2)
        a = rng.choice([1, 50, 1000, 16000, 32767, 40000])
        ph = rng.uniform(0, 6.3)
        s = [clip(round(a * math.sin(2 * math.pi * fr * t / fs + ph)))
             for t in range(n)]
    elif kind == 'sines':
        comps = [(rng.uniform(20, fs / 2), rng.uniform(10, 8000))
                 for _ in range(rng.randint(2, 4))]
        s = [clip(round(sum(a * math.sin(2 * math.pi * fr * t / fs)
                            for fr, a in comps))) for t in range(n)]
    elif kind == 'silence':
        s = [0] * n
    elif kind == 'clip':
        s = [rng.choice([-32768, 32767, -32767, 32766, 0, -1, 1])
             for _ in range(n)]
    elif kind == 'tiny':
        s = [rng.choice([0, 0, 0, 1, -1]) for _ in range(n)]
    elif kind == 'dc':
        c = rng.choice([-32768, -5, 7, 1000, 32767])
        s = [c] * n
    else:  # bursts: noise with silence stretches
        s = []
        while len(s) < n:
            seg = rng.randint(1, max(1, n // 4))
            if rng.random() < 0.5:
                s += [0] * seg
            else:
                a = rng.choice([10, 1000, 30000])
                s += [rng.randint(-a, a) for _ in range(seg)]
        s = s[:n]
    return kind, s


def gen_eval(rng, ref):
    kind = rng.choice(['same', 'scaled', 'plusnoise', 'plusnoise', 'indep',
                       'zeros', 'double', 'half', 'negate', 'delay'])
    n = len(ref)
    if kind == 'same':
        e = list(ref)
    elif kind == 'scaled':
        g = rng.choice([0.1, 0.5, 0.9, 1.1, 1.7, 3.0])
        e = [clip(round(v * g)) for v in ref]
    elif kind == 'plusnoise':
        a = rng.choice([1, 2, 20, 500, 5000])
        e = [clip(v + rng.randint(-a, a)) for v in ref]
    elif kind == 'indep':
        e = gen_signal(rng, n, 16000)[1]
    elif kind == 'zeros':
        e = [0] * n
    elif kind == 'double':
        e = [clip(2 * v) for v in ref]
    elif kind == 'half':
        e = [v // 2 for v in ref]
    elif kind == 'negate':
        e = [clip(-v) for v in ref]
    else:
        d = rng.randint(1, 50)
        e = [0] * d + list(ref[:n - d])
    return kind, e


# ------------------------------------------------------------- cases

def rand_lengths(rng, fs, bset):
    """Return (f_word or None, l_word or None)."""
    c = rng.random()
    picked = [(80, 512), (160, 255), (157, 160), (159, 160), (160, 161),
                (160, 128), (100, None), (None, 100), (64, 4), (10, 5),
                (1, 4), (3, 7), (320, 1024), (480, 960), (1000, 300),
                (2048, 4096), (4096, None), (256, 257), (17, 2049),
                (None, 5), (None, 2), (None, 1), (512, 50),
              (0, None), (None, 0), (0, 0), (0, 4096)]
    if c < 0.25:
        return None, None
    if c < 0.6:
        return rng.choice(picked)
    f = rng.choice([None, rng.randint(1, 64), rng.randint(64, 1200),
                    rng.randint(1, 4096)])
    lf = rng.choice([None, rng.randint(1, 64), rng.randint(64, 1200),
                     rng.randint(1, 4096)])
    return f, lf


def sizes_of(fs, bset, f, lf):
    """Rough sizes for the budget (same derivation as the model)."""
    l_frame = f if f else int(fs * model.F_002 + 0.5)
    l_frame = min(l_frame, 4096)
    l_fft = lf if lf else l_frame
    l_fft = min(l_fft, 4096)
    e0 = min(model.CRIT_BAND_SETS[bset][0], fs / 2)
    if e0 < 2.0 * fs / l_fft:
        l_fft = int(2.0 * fs / e0)
    n_fft = 1
    while n_fft < l_fft:
        n_fft *= 2
    pre = (l_fft - l_frame + 1) // 2 if l_fft > l_frame else 0
    return l_frame, l_fft, n_fft, pre


def make_case(rng, idx, directed=None):
    c = {'idx': idx}
    fs = rng.choice(FS_LIST)
    bset = rng.choice([None, 0, 1, 2, 3, 4, 5])
    f, lf = rand_lengths(rng, fs, bset if bset is not None else 1)
    c.update(fs=fs, bset=bset, f=f, l=lf)
    c['b'] = rng.choice([None, None, 0, 1, 2, 3, rng.randint(0, 25), 24, 25])
    c['c'] = rng.choice([None, None, None, 0, 1, 2, 3, 6, 24, 25, 30,
                         rng.randint(-3, 40), -1, 1000])
    c['m'] = rng.random() < 0.5
    c['vad'] = rng.random() < 0.3
    c['mask'] = rng.random() < 0.3
    c['fsword'] = rng.choice([str(fs)] * 6 + ['%d.0' % fs, '%ge3' % (fs / 1000)])
    c['seed'] = rng.randint(0, 2 ** 31)
    c['frames'] = None
    if directed:
        c.update(directed)
    return c


def build_files(c, d):
    rng = random.Random(c['seed'])
    fs = c['fs']
    bset = c['bset'] if c['bset'] is not None else 1
    l_frame, l_fft, n_fft, pre = sizes_of(fs, bset, c['f'], c['l'])
    budget = 2.5e6
    per = max(1, n_fft * max(1, n_fft.bit_length() - 1))
    maxf = int(max(1, min(300, budget / per)))
    if c['frames'] is None:
        r = rng.random()
        if r < 0.05:
            nfr = 0
        elif r < 0.15:
            nfr = rng.randint(1, 3)
        else:
            nfr = rng.randint(2, maxf)
    else:
        nfr = c['frames']
    nsamp = pre + nfr * l_frame + rng.choice([0, 0, 0, rng.randint(0, l_frame)])
    if rng.random() < 0.04 and pre > 0:
        nsamp = rng.randint(0, pre + l_frame - 1)   # short pre-roll or no frame
    if 'nsamp' in c:
        nsamp = c['nsamp']
    rkind, ref = gen_signal(rng, nsamp, fs)
    ekind, ev = gen_eval(rng, ref)
    if c.get('ekind') == 'same':
        ekind, ev = 'same', list(ref)
    # unequal lengths / odd bytes sometimes
    rb = pack(ref)
    eb = pack(ev)
    tweak = rng.random()
    if tweak < 0.08:
        eb = eb[:max(0, len(eb) - 2 * rng.randint(1, l_frame))]
    elif tweak < 0.16:
        rb = rb[:max(0, len(rb) - 2 * rng.randint(1, l_frame))]
    elif tweak < 0.22:
        rb = rb + b'\x01'
        eb = eb + b'\x7f\x00\x05'
    with open(os.path.join(d, 'ref.pcm'), 'wb') as fh:
        fh.write(rb)
    with open(os.path.join(d, 'eval.pcm'), 'wb') as fh:
        fh.write(eb)
    nfr_real = max(0, (min(len(rb), len(eb)) // 2 - pre) // l_frame) \
        if min(len(rb), len(eb)) // 2 >= pre else 0
    desc = {'rkind': rkind, 'ekind': ekind, 'ref_samples': len(rb) // 2,
            'eval_samples': len(eb) // 2, 'frames_expected': nfr_real}
    if c['vad']:
        vals = [rng.choice([0, 1, 1, 1, -1, 2, 0, 32767]) for _ in range(nfr_real)]
        if rng.random() < 0.2:
            vals = [0] * nfr_real
        if rng.random() < 0.1 and nfr_real > 0:
            vals = vals[:rng.randint(0, nfr_real - 1)]
        else:
            vals += [rng.choice([0, 1])] * rng.randint(0, 3)
        with open(os.path.join(d, 'vad.pcm'), 'wb') as fh:
            fh.write(pack(vals))
        desc['vad_values'] = len(vals)
    if c['mask']:
        vals = []
        firsts = []
        for _ in range(nfr_real):
            fv = rng.choice([1, 1, 1, 0, 2, -1])
            firsts.append(fv)
            vals += [fv] + [rng.choice([0, 1, 5]) for _ in range(l_frame - 1)]
        if rng.random() < 0.1 and nfr_real > 0:
            vals = vals[:rng.randint(0, len(vals) - 1)]
        with open(os.path.join(d, 'mask.pcm'), 'wb') as fh:
            fh.write(pack(vals))
        desc['mask_values'] = len(vals)
    return desc


def argv_of(c):
    a = [TOOL, '-i', 'ref.pcm', '-o', 'eval.pcm', '-t', 'res.txt',
         '-r', c['fsword']]
    opts = []
    if c['f'] is not None:
        opts.append(['-f', str(c['f'])])
    if c['l'] is not None:
        opts.append(['-l', str(c['l'])])
    if c['bset'] is not None:
        opts.append(['-k', str(c['bset'])])
    if c['b'] is not None:
        opts.append(['-b', str(c['b'])])
    if c['c'] is not None:
        opts.append(['-c', str(c['c'])])
    if c['vad']:
        opts.append(['-v', 'vad.pcm'])
    if c['mask']:
        opts.append(['-s', 'mask.pcm'])
    if c['m']:
        opts.append(['-m'])
    if c.get('extra') and not c.get('extra_last'):
        opts.append(c['extra'])
    random.Random(c['seed'] + 1).shuffle(opts)
    for o in opts:
        a += o
    if c.get('extra_last'):
        a += c['extra']
    return a


def run_case(c):
    d = os.path.join(WORK, 'case%04d' % c['idx'])
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    desc = build_files(c, d)
    argv = argv_of(c)
    texts = []
    resname = c.get('resfile', 'res.txt')
    runs = [argv]
    if c.get('twice'):
        # a second run into the same results file, other layout
        runs.append([w for w in argv if w != '-m'] if c['m']
                    else argv + ['-m'])
    mtext = ''
    ok = True
    problems = []
    for av in runs:
        p = subprocess.run(av, cwd=d, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=600)
        tool_rc = p.returncode
        cwd = os.getcwd()
        os.chdir(d)
        try:
            ok, t, info = model.model(av)
        finally:
            os.chdir(cwd)
        mtext += t
    try:
        with open(os.path.join(d, resname), 'rb') as fh:
            tool_text = fh.read()
    except FileNotFoundError:
        tool_text = None
    if resname != 'res.txt':
        # the first results file named is created but receives nothing
        if not os.path.exists(os.path.join(d, 'res.txt')) or \
                os.path.getsize(os.path.join(d, 'res.txt')) != 0:
            problems.append('first -t file not created empty')
    mtext_b = mtext.encode()
    if ok:
        if tool_text != mtext_b:
            problems.append('text differs')
        if tool_rc != 0:
            problems.append('tool rc %d on a normal run' % tool_rc)
    else:
        if tool_rc != 1:
            problems.append('expected failure rc 1, got %d' % tool_rc)
        if tool_text not in (b'', None):
            problems.append('failure run wrote results')
    res = {'case': c, 'argv': argv, 'desc': desc, 'ok': ok,
           'info': {k: v for k, v in info.items()},
           'tool_rc': tool_rc, 'problems': problems,
           'tool_text': tool_text.decode('latin1') if tool_text is not None else None,
           'model_text': mtext}
    if not problems and '--keep' not in sys.argv:
        shutil.rmtree(d, ignore_errors=True)
    return res


def directed_cases(rng):
    """Hand-picked settings the random draw could miss."""
    D = []

    def add(**kw):
        D.append(kw)
    for fs in FS_LIST:
        for k in range(6):
            add(fs=fs, bset=k, f=None, l=None, b=None, c=None, m=True,
                vad=False, mask=False, fsword=str(fs))
            add(fs=fs, bset=k, f=None, l=None, b=None, c=None, m=False,
                vad=True, mask=False, fsword=str(fs))
    # geometry examples with known layouts
    for f, l in [(80, 512), (160, 255), (157, 160), (159, 160), (1, 4096),
                 (4096, 1), (160, 128), (4, 4), (2, 3)]:
        for m in (True, False):
            add(fs=8000, bset=rng.choice([0, 1]), f=f, l=l, b=None, c=None,
                m=m, vad=False, mask=True, fsword='8000',
                frames=(3 if max(f, l) > 2000 else None))
    # nan cases of the distortion
    for b, c in [(3, 1), (2, -1), (5, 7), (5, 30), (25, 24), (24, 24),
                 (4, 4), (0, 0), (3, 3), (10, 24), (25, 30), (6, 6),
                 (4, 24), (2, 2), (1, 0)]:
        for k in (0, 1, 2, 3, 4, 5):
            add(fs=rng.choice(FS_LIST), bset=k, f=None, l=None, b=b, c=c,
                m=True, vad=False, mask=False, fsword=None)
    # identical / zero / zero frames
    for fs in FS_LIST:
        add(fs=fs, bset=None, f=None, l=None, b=None, c=None, m=True,
            vad=False, mask=False, fsword=str(fs), ekind='same')
        add(fs=fs, bset=0, f=None, l=None, b=None, c=None, m=False,
            vad=False, mask=False, fsword=str(fs), ekind='same')
        add(fs=fs, bset=None, f=None, l=None, b=None, c=None, m=True,
            vad=False, mask=False, fsword=str(fs), nsamp=0)
        add(fs=fs, bset=None, f=None, l=None, b=None, c=None, m=False,
            vad=True, mask=False, fsword=str(fs), nsamp=50)
    # command-line oddities that change settings
    for extra in (['-w', '500'], ['-w', '3'], ['-f', '65636'],
                  ['-l', '65536'], ['-k', 'abc'], ['-f', '20ms'],
                  ['-l', '70000'], ['-c', '65560'], ['-b', '+2']):
        add(fs=16000, bset=None, f=None, l=None, b=None, c=None,
            m=rng.random() < 0.5, vad=False, mask=False, fsword='16000',
            extra=extra, frames=5)
    # start-up failures: exit status 1, nothing appended
    for extra in (['-k', '6'], ['-k', '-1'], ['-r', '12000'], ['-r', '0'],
                  ['-r', '-8000'], ['-f', '-5'], ['-l', '40000'],
                  ['-b', '26'], ['-b', '-1'], ['-x', '1'], ['-D', '1'],
                  ['-s', 'missing.pcm'], ['-v', ''], ['-s', ''], ['-'],
                  ['stray'], ['-c']):
        add(fs=8000, bset=None, f=None, l=None, b=None, c=None, m=False,
            vad=False, mask=False, fsword='8000', extra=extra, frames=3,
            extra_last=True)
    # two runs into one results file, both layouts
    for fs in FS_LIST:
        for m in (True, False):
            add(fs=fs, bset=rng.choice([0, 1, 4]), f=None, l=None, b=None,
                c=None, m=m, vad=rng.random() < 0.5, mask=False,
                fsword=str(fs), twice=True)
    # -t given twice; option words with trailing characters
    add(fs=16000, bset=None, f=None, l=None, b=None, c=None, m=False,
        vad=False, mask=False, fsword='16000', extra=['-t', 'res2.txt'],
        resfile='res2.txt', extra_last=True)
    add(fs=16000, bset=None, f=None, l=None, b=None, c=None, m=True,
        vad=False, mask=False, fsword='16000', extra=['-tab', 'res2.txt'],
        resfile='res2.txt', extra_last=True)
    add(fs=8000, bset=2, f=None, l=None, b=None, c=None, m=False,
        vad=True, mask=True, fsword='8000', extra=['-moo', '-wide', '77'])
    for w in ('16000.0001', '1.6e4', '16000Hz', ' 16000'):
        add(fs=16000, bset=None, f=None, l=None, b=None, c=None, m=True,
            vad=False, mask=False, fsword=w)
    return D


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    n_random = int(args[0]) if args else 300
    seed = int(args[1]) if len(args) > 1 else 12345
    rng = random.Random(seed)
    os.makedirs(WORK, exist_ok=True)
    cases = []
    for dc in directed_cases(rng):
        c = make_case(rng, len(cases), dc)
        if c['fsword'] is None:
            c['fsword'] = str(c['fs'])
        cases.append(c)
    for _ in range(n_random):
        cases.append(make_case(rng, len(cases)))
    results = []
    with ProcessPoolExecutor(max_workers=14) as ex:
        for r in ex.map(run_case, cases):
            results.append(r)
    bad = [r for r in results if r['problems']]
    with open(os.path.join(WORK, 'last_results.json'), 'w') as fh:
        json.dump(results, fh, indent=1)
    nfail = sum(1 for r in results if not r['ok'])
    print('cases: %d  (model failure runs: %d)  mismatches: %d'
          % (len(results), nfail, len(bad)))
    for r in bad:
        print('=' * 70)
        print('case', r['case']['idx'], r['problems'])
        print('argv:', ' '.join(repr(a) for a in r['argv']))
        print('case:', r['case'])
        print('files:', r['desc'], 'info:', r['info'])
        print('tool rc', r['tool_rc'])
        print('--- tool text:\n%s' % r['tool_text'])
        print('--- model text:\n%s' % r['model_text'])
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
