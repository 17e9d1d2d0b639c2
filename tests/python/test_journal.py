"""The results file's journal, end to end: a run killed at a chosen system
call (strace's fault injection), a file reached under two names, the
journal's name taken by the other output, the signals held during the
append on every thread, the syncs of a run, and write failures named with
their cause."""
import os
import resource
import shutil
import signal as signals
import subprocess
import time

import pytest

from conftest import binary, pcm_bytes, run, signal, write

needs_strace = pytest.mark.skipif(not shutil.which("strace"),
                                  reason="needs strace to stop or kill a run at a system call")

# LeakSanitizer cannot run under ptrace.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def traced(args, strace_words, cwd):
    """The tool under strace with `strace_words` (-e trace=..., -e inject=...)."""
    return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null"] + strace_words +
                          [binary()] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, env=TRACED_ENV)


def band_run(results, extra=()):
    return ["-i", "ref.pcm", "-o", "ref.pcm", "-t", results, "-r", "8000", "--quiet"] + list(extra)


@pytest.fixture
def pair_dir(tmp_path):
    write(tmp_path / "ref.pcm", pcm_bytes(signal(1600, 1)))
    return tmp_path


def report_of(d, results, extra=()):
    """The report a run appends to a fresh file called `results` (its echo
    names that file)."""
    fresh = d / "fresh"
    fresh.mkdir(exist_ok=True)
    write(fresh / "ref.pcm", (d / "ref.pcm").read_bytes())
    done = run(band_run(results, extra), cwd=fresh)
    assert done.returncode == 0, done.stdout
    text = (fresh / results).read_bytes()
    shutil.rmtree(fresh)
    return text


@needs_strace
@pytest.mark.parametrize("kind", ["symbolic link", "hard link"])
def test_a_run_killed_through_one_name_never_truncates_a_report_committed_through_another(
        pair_dir, kind):
    d = pair_dir
    write(d / "res.txt", b"")
    if kind == "symbolic link":
        os.symlink("res.txt", d / "other.txt")
    else:
        os.link(d / "res.txt", d / "other.txt")
    # Killed at the commit: its whole report is in the file, not committed.
    killed = traced(band_run("other.txt"), ["-e", "inject=ftruncate:signal=KILL:when=1"], d)
    assert killed.returncode == -signals.SIGKILL
    fragment = report_of(d, "other.txt")
    assert (d / "res.txt").read_bytes() == fragment
    committed = run(band_run("res.txt"), cwd=d)
    assert committed.returncode == 0
    mine = report_of(d, "res.txt")
    later = run(band_run("other.txt"), cwd=d)
    if kind == "symbolic link":
        # One journal for both names, beside the file: the fragment goes
        # before the report through the other name is appended.
        assert not os.path.exists(d / "other.txt-journal")
        assert (b"tarvik: results text file res.txt: removed the last %d bytes, left by a run "
                b"that ended while appending to it (the file is back at 0 bytes)\n"
                % len(fragment)) in committed.stderr
        assert later.returncode == 0
        assert (d / "res.txt").read_bytes() == mine + fragment
    else:
        # The journal under the other name no longer fits the file: left,
        # reported, nothing truncated, the run refused.
        assert later.returncode == 1
        assert b"Error writing results text file: other.txt !!" in later.stdout
        assert (b"tarvik: results text file other.txt: its journal other.txt-journal is stale "
                b"(it notes an append from byte 0 to %d, but the file's %d bytes end otherwise"
                % (len(fragment), len(fragment) + len(mine))) in later.stderr
        assert (d / "res.txt").read_bytes() == fragment + mine
        assert os.path.exists(d / "other.txt-journal")


def test_the_outputs_as_each_others_journal_are_refused_before_the_run(pair_dir):
    d = pair_dir
    cases = [
        (["-t", "res.txt", "--json", "res.txt-journal"],
         b"The JSON record file is the results text file's journal: --json res.txt-journal is "
         b"the journal name of -t res.txt !!\n"),
        (["-t", "runs.jsonl-journal", "--json", "runs.jsonl"],
         b"The results text file is the JSON record file's journal: -t runs.jsonl-journal is "
         b"the journal name of --json runs.jsonl !!\n"),
        # The trace is put in place at the end: its name need not exist.
        (["-t", "res.txt", "--frames", "res.txt-journal"],
         b"The frame trace file is the results text file's journal: --frames res.txt-journal "
         b"is the journal name of -t res.txt !!\n"),
        (["-t", "res.txt", "--json", "runs.jsonl", "--frames", "./runs.jsonl-journal"],
         b"The frame trace file is the JSON record file's journal: --frames "
         b"./runs.jsonl-journal is the journal name of --json runs.jsonl !!\n"),
    ]
    for words, message in cases:
        for name in os.listdir(d):
            if name != "ref.pcm":
                os.remove(d / name)
        done = run(["-i", "ref.pcm", "-o", "ref.pcm", "-r", "8000", "-m"] + words, cwd=d)
        assert done.returncode == 1
        assert done.stdout.endswith(message)
        assert all(os.path.getsize(d / name) == 0 for name in os.listdir(d) if name != "ref.pcm")


def test_a_file_at_the_journal_name_that_is_not_a_journal_is_left_and_the_run_refused(pair_dir):
    d = pair_dir
    write(d / "res.txt", b"earlier\n")
    write(d / "res.txt-journal", b"notes of my own\n")
    done = run(band_run("res.txt"), cwd=d)
    assert done.returncode == 1
    assert done.stdout.endswith(b"Error writing results text file: res.txt !!\n")
    assert done.stderr.endswith(
        b"tarvik: results text file res.txt: res.txt-journal, where its journal goes, is not a "
        b"journal of this file; it is left as it is: rename it, or name another file\n")
    assert (d / "res.txt").read_bytes() == b"earlier\n"
    assert (d / "res.txt-journal").read_bytes() == b"notes of my own\n"


def tracee_of(strace_pid, program):
    """The process of `program` that strace started (strace forks a probe
    of its own first)."""
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
                children = [int(c) for c in f.read().split()]
            for child in children:
                if os.path.realpath("/proc/%d/exe" % child) == os.path.realpath(program):
                    return child
        except OSError:
            pass
        time.sleep(0.001)
    raise AssertionError("strace started no %s" % program)


def signal_at_the_journal(args, journal, sig, cwd, stall):
    """Runs `args` under strace with every `stall` call delayed, sends `sig`
    to the process once `journal` appears; returns (status, stderr)."""
    proc = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + stall,
                             "-e", "inject=%s:delay_enter=150000" % stall] + args, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=TRACED_ENV)
    pid = tracee_of(proc.pid, args[0])
    deadline = time.time() + 60
    while not os.path.exists(journal) and time.time() < deadline and proc.poll() is None:
        time.sleep(0.0005)
    assert os.path.exists(journal), "the run made no journal"
    os.kill(pid, sig)
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err


# Every signal whose default action ends the process (SIGPIPE and SIGXFSZ
# are ignored: a write fails instead).
ENDING = [signals.SIGTERM, signals.SIGINT, signals.SIGHUP, signals.SIGQUIT, signals.SIGUSR1,
          signals.SIGUSR2, signals.SIGALRM]


@needs_strace
@pytest.mark.parametrize("threads", [1, 4])
def test_a_signal_during_the_append_waits_for_both_files_on_every_thread_count(pair_dir, threads):
    d = pair_dir
    extra = ["--json", "runs.jsonl", "--threads", str(threads)]
    report = report_of(d, "res.txt", extra)
    for sig in ENDING:
        for name in ("res.txt", "runs.jsonl"):
            if os.path.exists(d / name):
                os.remove(d / name)
        # Held in the append (every fsync is slowed): the signal waits until
        # both files are whole and synced, and the run exits 0.
        status, err = signal_at_the_journal([binary()] + band_run("res.txt", extra),
                                            d / "res.txt-journal", sig, d, "fsync")
        assert status == 0, (signals.Signals(sig).name, err)
        assert (d / "res.txt").read_bytes() == report
        assert (d / "runs.jsonl").read_bytes().count(b"\n") == 1
        assert not os.path.exists(d / "res.txt-journal")


@needs_strace
def test_a_single_run_syncs_both_files_and_the_journal_before_it_exits(pair_dir):
    d = pair_dir
    write(d / "res.txt", b"")
    write(d / "runs.jsonl", b"")
    done = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=openat,fsync,write,pwrite64,"
                           "ftruncate,unlink,linkat", "-o", "trace.txt", binary()] +
                          band_run("res.txt", ["--json", "runs.jsonl"]), cwd=d,
                          capture_output=True, timeout=120, env=TRACED_ENV)
    assert done.returncode == 0, done.stderr
    lines = (d / "trace.txt").read_text().splitlines()
    calls = []
    journal_fds = set()  # the journal is written unnamed, then linked
    for line in lines:
        call = line.split(None, 1)[1] if line[:1].isdigit() else line
        name = call.split("(", 1)[0]
        fd = call.split("(", 1)[1].split("<", 1)[0] if "(" in call else ""
        target = call.split("<", 1)[1].split(">", 1)[0] if "<" in call else ""
        if name == "openat" and "O_TMPFILE" in call:
            journal_fds.add(call.rsplit("= ", 1)[1].split("<", 1)[0])
        elif name == "linkat":
            target = "res.txt-journal"
        if fd in journal_fds and name != "openat":
            target = "res.txt-journal"
        calls.append((name, os.path.basename(target)))
    def first(name, target):
        return calls.index((name, target))
    def last(name, target):
        return len(calls) - 1 - calls[::-1].index((name, target))
    # The journal's body is synced before the first byte of either file,
    # both files are synced before the commit (the journal back to its
    # header), and the journal's commit is synced before the run exits.
    assert last("fsync", "res.txt-journal") > last("ftruncate", "res.txt-journal")
    body_synced = first("fsync", "res.txt-journal")
    assert body_synced < first("linkat", "res.txt-journal")
    assert body_synced < first("write", "res.txt") and body_synced < first("write", "runs.jsonl")
    commit = last("ftruncate", "res.txt-journal")
    assert first("fsync", "res.txt") < commit and first("fsync", "runs.jsonl") < commit


def test_a_write_failure_names_its_cause(pair_dir):
    d = pair_dir
    earlier = b"e" * 9000 + b"\n"
    write(d / "res.txt", earlier)
    # Room for the journal, not for the report beyond the earlier bytes.
    limit = len(earlier) + 200
    cases = [
        # A device: no journal, the write itself fails.
        (band_run("/dev/full"), {}, b"Error writing results text file: /dev/full !!\n",
         b"tarvik: cannot append to the results text file /dev/full: No space left on device\n"),
        # A file size limit: the report's write fails part way and is rolled back.
        (band_run("res.txt"), {"preexec_fn": lambda: resource.setrlimit(
            resource.RLIMIT_FSIZE, (limit, limit))},
         b"Error writing results text file: res.txt !!\n",
         b"tarvik: cannot append to the results text file res.txt: File too large\n"),
        # The frame trace, written as the frames are read.
        (band_run("res.txt", ["--frames", "/dev/full"]), {},
         b"Error writing frame trace file: /dev/full !!\n",
         b"tarvik: cannot write the frame trace file /dev/full: No space left on device\n"),
    ]
    for args, kwargs, message, cause in cases:
        done = subprocess.run([binary()] + args, cwd=d, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, **kwargs)
        assert done.returncode == 1
        assert done.stdout.endswith(message)
        assert done.stderr.endswith(cause), done.stderr
        assert (d / "res.txt").read_bytes() == earlier
        assert not os.path.exists(d / "res.txt-journal")


def other_file_system(tmp_path):
    """A directory on another file system than tmp_path (a memory file
    system), or None."""
    shm = "/dev/shm"
    if not os.path.isdir(shm) or not os.access(shm, os.W_OK) or \
            os.stat(shm).st_dev == os.stat(tmp_path).st_dev:
        return None
    return shm


# The calls at which a run is killed: every call that writes, syncs, cuts,
# names or removes a file, and every open.
KILL_CALLS = ("write", "pwrite64", "fsync", "ftruncate", "unlink", "link", "linkat", "openat")

# A kill before the commit, once both texts are written and synced: at the
# journal's truncation where the files share a journal, before the commit
# line where each file system has its own.
BEFORE_THE_COMMIT = {"one file system": "ftruncate:signal=KILL:when=1",
                     "two file systems": "pwrite64:signal=KILL:when=1"}


@needs_strace
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("layout", ["one file system", "two file systems"])
@pytest.mark.parametrize("phase", ["append", "roll-back"])
def test_a_pair_of_files_agrees_after_a_kill_at_any_call(pair_dir, phase, layout, threads):
    """A run killed at the n-th call of each kind (n from 1 until the run
    ends before it), in its append or in its roll-back of a killed run's
    append; the next run with both files leaves each report with its
    record, every report that exited 0 in place. (About 2 s each.)"""
    import tempfile
    d = pair_dir
    if layout == "two file systems":
        shm = other_file_system(d)
        if shm is None:
            pytest.skip("needs /dev/shm on a file system of its own")
        other = tempfile.mkdtemp(dir=shm)
    else:
        other = tempfile.mkdtemp(dir=d)
    try:
        record_file = os.path.join(other, "runs.jsonl")
        args = band_run("res.txt", ["--json", record_file, "--threads", str(threads)])
        assert run(args, cwd=d).returncode == 0
        report = (d / "res.txt").read_bytes()
        with open(record_file, "rb") as f:
            record = f.read()
        kills = 0
        for call in KILL_CALLS:
            for n in range(1, 60):
                write(d / "res.txt", report)
                write(record_file, record)
                if phase == "roll-back":
                    # A run killed before its commit leaves its journal
                    # and both texts: the killed run below rolls them back.
                    left = traced(args, ["-e", "inject=" + BEFORE_THE_COMMIT[layout]], d)
                    assert left.returncode == -signals.SIGKILL
                    assert (d / "res.txt").read_bytes() == report * 2
                killed = traced(args, ["-e", "inject=%s:signal=KILL:when=%d" % (call, n)], d)
                if killed.returncode == 0:
                    break
                assert killed.returncode == -signals.SIGKILL
                kills += 1
                again = run(args, cwd=d)
                assert again.returncode == 0, (call, n, again.stderr)
                results = (d / "res.txt").read_bytes()
                with open(record_file, "rb") as f:
                    records = f.read()
                # The killed run's report and record both, or neither.
                count = results.count(report)
                assert results == report * count and count in (2, 3), (call, n)
                assert records == record * count, (call, n, count, again.stderr)
                assert not os.path.exists(d / "res.txt-journal"), (call, n)
                assert not os.path.exists(record_file + "-journal"), (call, n)
            else:
                raise AssertionError("the run was still killed at %s call %d" % (call, n))
        assert kills > 20
    finally:
        shutil.rmtree(other)


@needs_strace
def test_two_runs_naming_two_files_in_either_role_never_wait_for_each_other(pair_dir):
    d = pair_dir
    write(d / "a.txt", b"")
    write(d / "b.txt", b"")
    # Each run's first lock held a moment longer: without one order of
    # taking the locks, each would hold one file and wait for the other.
    procs = [subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=flock",
                               "-e", "inject=flock:delay_exit=300000:when=1", binary()] +
                              band_run(first, ["--json", second]), cwd=d,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env=TRACED_ENV)
             for first, second in (("a.txt", "b.txt"), ("b.txt", "a.txt"))]
    try:
        for proc in procs:
            assert proc.wait(timeout=30) == 0
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    for name in ("a.txt", "b.txt"):
        assert (d / name).read_bytes().count(b"\n{") + (d / name).read_bytes().startswith(b"{") == 1


@needs_strace
def test_a_killed_runs_fragment_is_removed_only_under_the_files_lock(pair_dir):
    import fcntl
    d = pair_dir
    write(d / "res.txt", b"")
    killed = traced(band_run("res.txt"), ["-e", "inject=ftruncate:signal=KILL:when=1"], d)
    assert killed.returncode == -signals.SIGKILL
    fragment = (d / "res.txt").read_bytes()
    assert fragment
    with open(d / "res.txt", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        proc = subprocess.Popen([binary()] + band_run("res.txt"), cwd=d, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Past the notice of the wait (2 s), the file is as the killed run
        # left it.
        time.sleep(2.5)
        assert proc.poll() is None
        assert (d / "res.txt").read_bytes() == fragment
        fcntl.flock(held, fcntl.LOCK_UN)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0
    assert b"tarvik: waiting for the lock on the results text file res.txt" in err
    assert b"res.txt: removed the last %d bytes" % len(fragment) in err
    assert (d / "res.txt").read_bytes() == fragment
