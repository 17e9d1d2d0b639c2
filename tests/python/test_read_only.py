"""Outputs on a read-only file system, end to end on a real read-only mount:
a memory file system mounted in a mount namespace of the test's own
(unshare -m, so that nothing outlives the run), the run's files put in,
then remounted read-only. A file bound in from a writable directory stands
for a results file that can be written in a directory that cannot (its
journal cannot be made). Each failure names its cause, nothing is half
written, and a run's kill is put right by the next run."""
import os
import shutil
import signal as signals
import subprocess

import pytest

from conftest import binary, pcm_bytes, signal, write

BATCH = os.path.abspath(os.environ.get("TARVIK_BATCH", os.path.join(
    os.path.dirname(binary()), "tarvik-batch")))

# LeakSanitizer cannot run under ptrace.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")

# In a mount namespace of its own: $D/stage's files copied onto a memory
# file system at $D/ro, remounted read-only, each name of $BINDS bound over
# from $D/rw; the command run in $D/ro; what $D/ro then holds copied to
# $D/seen (the mounts go with the namespace).
IN_READ_ONLY = r'''
set -e
mount -t tmpfs tmpfs "$D/ro"
cp -a "$D/stage/." "$D/ro/"
mount -o remount,ro "$D/ro"
for name in $BINDS; do mount --bind "$D/rw/$name" "$D/ro/$name"; done
cd "$D/ro"
set +e
"$@"
status=$?
cp -a "$D/ro/." "$D/seen/"
exit $status
'''


def mount_namespace_reason(tmp_path):
    """Why a read-only mount of the test's own cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to mount a read-only file system"
    if not shutil.which("unshare") or not shutil.which("mount"):
        return "needs unshare and mount"
    probe = tmp_path / "probe"
    probe.mkdir()
    done = subprocess.run(["unshare", "-m", "sh", "-c",
                           'mount -t tmpfs tmpfs "$1" && mount -o remount,ro "$1"', "sh",
                           str(probe)], capture_output=True, timeout=30)
    probe.rmdir()
    if done.returncode != 0:
        return "cannot mount a read-only memory file system in a mount namespace (%s)" % (
            done.stderr.decode(errors="replace").strip())
    return None


@pytest.fixture
def read_only(tmp_path):
    """A runner of commands with $D/ro read-only; the test fills $D/stage
    (what the read-only file system holds) and $D/rw (writable)."""
    reason = mount_namespace_reason(tmp_path)
    if reason:
        pytest.skip(reason)
    for name in ("stage", "ro", "rw", "seen"):
        (tmp_path / name).mkdir()
    write(tmp_path / "stage" / "ref.pcm", pcm_bytes(signal(1600, 1)))
    write(tmp_path / "stage" / "out.pcm", pcm_bytes(signal(1600, 2, 0.5)))

    def run(command, binds=(), traced=()):
        for name in binds:
            # the mount point of a bound file
            write(tmp_path / "stage" / name, b"")
        seen = tmp_path / "seen"
        shutil.rmtree(seen)
        seen.mkdir()
        done = subprocess.run(["unshare", "-m", "sh", "-c", IN_READ_ONLY, "sh"] + list(traced) +
                              command, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=300, env=dict(TRACED_ENV, D=str(tmp_path),
                                                    BINDS=" ".join(binds)))
        return done
    run.dir = tmp_path
    return run


def pair(results, extra=()):
    return ["-i", "ref.pcm", "-o", "out.pcm", "-t", results, "-r", "8000", "--quiet"] + list(extra)


def plain_report(d, words):
    """What the run appends to a fresh results file of the same name (its
    echo names the files) on a writable file system."""
    plain = d / "plain"
    shutil.rmtree(plain, ignore_errors=True)
    (plain / "rw").mkdir(parents=True)
    shutil.copytree(d / "stage", plain / "ro")
    done = subprocess.run([binary()] + words, cwd=plain / "ro", stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stdout
    return (plain / "ro" / "res.txt").read_bytes()


EARLIER = b"a report of an earlier run\n"

# The results file on the read-only file system (existing, or to be made),
# or the record file there beside a writable results file: refused when the
# file is opened, the system's reason on standard error, nothing written.
OPEN_REFUSALS = [
    ("existing results file", pair("res.txt"), b"Error opening results text file: res.txt !!\n",
     b"tarvik: -t res.txt: Read-only file system\n"),
    ("new results file", pair("new.txt"), b"Error opening results text file: new.txt !!\n",
     b"tarvik: -t new.txt: Read-only file system\n"),
    ("existing record file", pair("../rw/res.txt", ["--json", "runs.jsonl"]),
     b"Error opening JSON record file: runs.jsonl !!\n",
     b"tarvik: --json runs.jsonl: Read-only file system\n"),
    ("trace file", pair("../rw/res.txt", ["--frames", "trace.csv"]),
     b"Error opening frame trace file: trace.csv !!\n",
     b"tarvik: --frames trace.csv: Read-only file system\n"),
]


@pytest.mark.parametrize("words,message,cause", [c[1:] for c in OPEN_REFUSALS],
                         ids=[c[0] for c in OPEN_REFUSALS])
def test_an_output_on_a_read_only_file_system_is_refused_with_its_cause(read_only, words,
                                                                        message, cause):
    d = read_only.dir
    write(d / "stage" / "res.txt", EARLIER)
    write(d / "stage" / "runs.jsonl", EARLIER)
    write(d / "rw" / "res.txt", EARLIER)
    done = read_only([binary()] + words)
    assert done.returncode == 1
    assert done.stdout.endswith(message)
    assert done.stderr == cause
    assert sorted(os.listdir(d / "seen")) == ["out.pcm", "ref.pcm", "res.txt", "runs.jsonl"]
    for held in (d / "seen" / "res.txt", d / "seen" / "runs.jsonl", d / "rw" / "res.txt"):
        assert held.read_bytes() == EARLIER


def test_a_results_file_whose_directory_takes_no_journal_is_appended_with_the_reason_said(
        read_only):
    d = read_only.dir
    words = pair("res.txt", ["--json", "../rw/runs.jsonl"])
    want_report = plain_report(d, words)
    write(d / "rw" / "res.txt", EARLIER)
    done = read_only([binary()] + words, binds=["res.txt"])
    assert done.returncode == 0, done.stdout
    assert done.stderr == (
        b"tarvik: results text file res.txt: cannot write its journal res.txt-journal "
        b"(Read-only file system): a run killed while appending would leave a partial record "
        b"in it\n")
    assert (d / "rw" / "res.txt").read_bytes() == EARLIER + want_report
    assert (d / "rw" / "runs.jsonl").read_bytes().count(b"\n") == 1

    # Killed before its commit: the record file's journal notes the results
    # file's append too, and the next run takes both back.
    if not shutil.which("strace"):
        pytest.skip("needs strace to kill a run at its commit")
    killed = read_only([binary()] + words, binds=["res.txt"], traced=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=ftruncate:signal=KILL:when=1"])
    assert killed.returncode == 128 + signals.SIGKILL
    assert (d / "rw" / "res.txt").read_bytes() == EARLIER + want_report * 2
    again = read_only([binary()] + words, binds=["res.txt"])
    assert again.returncode == 0
    assert (b"tarvik: results text file res.txt: removed the last %d bytes, left by a run that "
            b"ended while appending to it (the file is back at %d bytes)\n"
            % (len(want_report), len(EARLIER) + len(want_report))) in again.stderr
    assert (d / "rw" / "res.txt").read_bytes() == EARLIER + want_report * 2
    assert (d / "rw" / "runs.jsonl").read_bytes().count(b"\n") == 2
    assert not os.path.exists(d / "rw" / "runs.jsonl-journal")

    # Killed again, then a run appending to the results file alone: the
    # journal no longer fits that file's end, and the report appended since
    # is never taken back.
    killed = read_only([binary()] + words, binds=["res.txt"], traced=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=ftruncate:signal=KILL:when=1"])
    assert killed.returncode == 128 + signals.SIGKILL
    alone = read_only([binary()] + pair("res.txt"), binds=["res.txt"])
    assert alone.returncode == 0
    held = (d / "rw" / "res.txt").read_bytes()
    assert held == EARLIER + want_report * 3 + plain_report(d, pair("res.txt"))
    both = read_only([binary()] + words, binds=["res.txt"])
    assert both.returncode == 0
    assert (d / "rw" / "res.txt").read_bytes() == held + want_report
    assert b"results text file res.txt: removed" not in both.stderr


def write_plan(d, count):
    rows = ["c,ref.pcm,out.pcm,8000,%s,u%d" % ("-m" if k % 2 else "-k 0", k)
            for k in range(count)]
    write(d / "stage" / "plan.csv",
          ("condition,reference,evaluated,rate,options,label\n" + "\n".join(rows) +
           "\n").encode())


# The batch's record file, results file or lock file on the read-only file
# system: refused before any pair, the reason on one line, nothing written.
BATCH_REFUSALS = [
    ("record file", ["--json", "b.jsonl"], [],
     b"tarvik-batch: cannot open the record file b.jsonl: Read-only file system\n"),
    ("results file", ["--json", "../rw/b.jsonl", "-t", "b.txt"], [],
     b"tarvik-batch: cannot open the results text file b.txt: Read-only file system\n"),
    # The record file writable, its directory not: no lock file.
    ("lock file", ["--json", "b.jsonl"], ["b.jsonl"],
     b"tarvik-batch: cannot open the lock file b.jsonl-lock of the record file b.jsonl: "
     b"Read-only file system\n"),
]


@pytest.mark.parametrize("words,binds,cause", [c[1:] for c in BATCH_REFUSALS],
                         ids=[c[0] for c in BATCH_REFUSALS])
def test_a_batch_output_on_a_read_only_file_system_is_refused_with_its_cause(read_only, words,
                                                                             binds, cause):
    d = read_only.dir
    write_plan(d, 3)
    write(d / "stage" / "b.txt", EARLIER)
    write(d / "rw" / "b.jsonl", b"")
    done = read_only([BATCH, "--quiet", "--plan", "plan.csv", "--resume"] + words, binds=binds)
    assert (done.returncode, done.stderr) == (1, cause)
    assert (d / "seen" / "b.txt").read_bytes() == EARLIER
    assert (d / "rw" / "b.jsonl").read_bytes() == b""
    assert sorted(os.listdir(d / "rw")) == ["b.jsonl"]


def test_a_batch_whose_results_file_takes_no_journal_says_so_and_resumes_agreeing(read_only):
    d = read_only.dir
    write_plan(d, 4)
    words = [BATCH, "--quiet", "--plan", "plan.csv", "-j", "1", "--json", "../rw/b.jsonl",
             "-t", "b.txt"]
    write(d / "rw" / "b.txt", b"")
    whole = read_only(words, binds=["b.txt"])
    assert whole.returncode == 0
    # Said once for the batch, not once a record.
    assert whole.stderr == (
        b"tarvik: results text file b.txt: cannot write its journal b.txt-journal (Read-only "
        b"file system): a run killed while appending would leave a partial record in it\n")
    records, reports = (d / "rw" / "b.jsonl").read_bytes(), (d / "rw" / "b.txt").read_bytes()
    if not shutil.which("strace"):
        pytest.skip("needs strace to kill the batch before a commit")
    for name in ("b.jsonl", "b.jsonl-lock"):
        os.remove(d / "rw" / name)
    write(d / "rw" / "b.txt", b"")
    # Killed before its third commit; the resume rolls back both files and
    # runs that pair again.
    killed = read_only(words, binds=["b.txt"], traced=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=ftruncate:signal=KILL:when=3"])
    assert killed.returncode == 128 + signals.SIGKILL
    resumed = read_only(words + ["--resume"], binds=["b.txt"])
    assert resumed.returncode == 0, resumed.stderr
    assert b"tarvik: results text file b.txt: removed the last " in resumed.stderr
    assert (d / "rw" / "b.jsonl").read_bytes() == records
    assert (d / "rw" / "b.txt").read_bytes() == reports
