#!/usr/bin/env python3
"""A power-loss model of the results file's append, replayed from a system
call trace.

A run of the tool (one report and one record appended, synced) is traced
with strace. The trace is replayed on a model of the files in the work
directory: each file is a list of its data operations (write, pwrite,
ftruncate) and the directory a list of its name operations (create, link,
unlink, rename). A power failure just before operation k keeps, of each
file and of the directory, everything up to its last fsync before k and any
prefix of what came after it (the disk may have written some of it, in
order per file, nothing across files or between a file and its directory).
Each such state is written out, and the same command is run on it once
more; then the two files must agree: the earlier reports, the traced run's
report and record both or neither, and the new run's, each whole. A state
after the traced run's exit must hold its report. Where that next run rolls
a fragment back, it is traced too and the same is done at each of its
operations (a power failure during the roll-back), followed by a third run.

Usage: bench/power_loss_model.py TOOL [TOOL ...]
Prints, per tool, the states tried at each level and those that disagree
(or whose next run was refused, with the reason on standard error).
"""
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile

CALLS = "openat,write,pwrite64,ftruncate,fsync,fdatasync,link,linkat,unlink,unlinkat,rename,close"
ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
STATE_CAP = 4096


def unhex(text):
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text)


def split_args(text):
    """The top-level arguments of a traced call."""
    args, depth, quoted, start = [], 0, False, 0
    for i, c in enumerate(text):
        if quoted:
            if c == '"' and text[i - 1] != "\\":
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "<[{(":
            depth += 1
        elif c in ">]})":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
    args.append(text[start:].strip())
    return args


def string_arg(arg):
    return unhex(arg.strip('"').encode()) if arg.startswith('"') else None


def number(arg):
    return int(re.match(r"-?\d+", arg).group(0))


class Trace:
    """The operations of a traced run on the work directory `work`: a list of
    (kind, object, payload); kinds "data" (payload: a function of bytes),
    "sync" (object or the directory), "name" (payload: a function of the
    name table)."""

    def __init__(self, work, initial):
        self.ops = []
        self.fds = {}
        self.names = dict((n, n) for n in initial)  # name -> object
        self.work = work
        self.next_object = 0

    def new_object(self):
        self.next_object += 1
        return "#%d" % self.next_object

    def local(self, path):
        path = path.decode("utf-8", "surrogateescape")
        full = os.path.normpath(os.path.join(self.work, path))
        return os.path.basename(full) if os.path.dirname(full) == self.work else None

    def name_op(self, change):
        change(self.names)
        self.ops.append(("name", "dir", change))

    def add(self, call, args, result):
        if result < 0:
            return
        if call == "openat":
            path = string_arg(args[1])
            flags = args[2]
            if "O_TMPFILE" in flags:
                obj = self.new_object()
            else:
                name = self.local(path)
                if name is None:
                    if os.path.normpath(path.decode()) == self.work or path == b".":
                        self.fds[result] = ("dir", False)
                    return
                if "O_DIRECTORY" in flags:
                    return
                obj = self.names.get(name)
                if obj is None:
                    if "O_CREAT" not in flags:
                        return
                    obj = self.new_object()
                    self.name_op(lambda t, n=name, o=obj: t.__setitem__(n, o))
            self.fds[result] = (obj, "O_APPEND" in flags)
        elif call in ("write", "pwrite64"):
            fd = number(args[0])
            if fd not in self.fds or self.fds[fd][0] == "dir":
                return
            obj, append = self.fds[fd]
            data = string_arg(args[1])[:result]
            offset = number(args[3]) if call == "pwrite64" else None

            def put(content, data=data, offset=offset, append=append):
                at = len(content) if (append and offset is None) else offset
                if at is None:
                    at = len(content)  # the tool's own writes are appends or pwrites
                content = content.ljust(at, b"\0")
                return content[:at] + data + content[at + len(data):]
            self.ops.append(("data", obj, put))
        elif call == "ftruncate":
            fd = number(args[0])
            if fd in self.fds and self.fds[fd][0] != "dir":
                size = number(args[1])
                self.ops.append(("data", self.fds[fd][0],
                                 lambda c, size=size: c[:size].ljust(size, b"\0")))
        elif call in ("fsync", "fdatasync"):
            fd = number(args[0])
            if fd in self.fds:
                self.ops.append(("sync", self.fds[fd][0], None))
        elif call in ("link", "linkat"):
            old = string_arg(args[1 if call == "linkat" else 0])
            new = self.local(string_arg(args[3 if call == "linkat" else 1]))
            if new is None:
                return
            m = re.match(rb"/proc/self/fd/(\d+)$", old)
            obj = self.fds[int(m.group(1))][0] if m else self.names.get(self.local(old))
            if obj is not None:
                self.name_op(lambda t, n=new, o=obj: t.__setitem__(n, o))
        elif call in ("unlink", "unlinkat"):
            name = self.local(string_arg(args[1 if call == "unlinkat" else 0]))
            if name in self.names:
                self.name_op(lambda t, n=name: t.pop(n, None))
        elif call == "rename":
            old, new = self.local(string_arg(args[0])), self.local(string_arg(args[1]))
            if old in self.names and new is not None:
                self.name_op(lambda t, a=old, b=new: t.__setitem__(b, t.pop(a)))
        elif call == "close":
            self.fds.pop(number(args[0]), None)


def trace_run(tool, args, work):
    initial = {n: open(os.path.join(work, n), "rb").read() for n in os.listdir(work)}
    log = os.path.join(tempfile.mkdtemp(), "trace.txt")
    done = subprocess.run(["strace", "-f", "-qq", "-xx", "-s", "10000000", "-e", "trace=" + CALLS,
                           "-o", log, tool] + args, cwd=work, capture_output=True, env=ENV)
    trace = Trace(work, initial)
    line_re = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
    with open(log) as f:
        for line in f:
            m = line_re.match(line)
            if m:
                trace.add(m.group(1), split_args(m.group(2)), int(m.group(3)))
    shutil.rmtree(os.path.dirname(log))
    return trace, initial, done


def crash_states(trace, initial):
    """Every state of the work directory's files after a power failure
    before each operation (and after the last): (k, {name: bytes})."""
    ops = trace.ops
    for k in range(len(ops) + 1):
        by_object = {}
        for i, (kind, obj, payload) in enumerate(ops[:k]):
            by_object.setdefault(obj, []).append((kind, payload))
        # Each list: its durable part and its tail after the last sync.
        parts = {}
        for obj, items in by_object.items():
            last = max([i for i, (kind, _) in enumerate(items) if kind == "sync"], default=-1)
            done = [p for kind, p in items[:last + 1] if kind != "sync"]
            tail = [p for kind, p in items[last + 1:] if kind != "sync"]
            parts[obj] = (done, tail)
        objects = [o for o in parts if o != "dir"]
        dir_done, dir_tail = parts.get("dir", ([], []))
        choices = [range(len(parts[o][1]) + 1) for o in objects] + [range(len(dir_tail) + 1)]
        for n, pick in enumerate(itertools.product(*choices)):
            if n >= STATE_CAP:
                break
            names = dict((name, name) for name in initial)
            for change in dir_done + dir_tail[:pick[-1]]:
                change(names)
            contents = {}
            for obj in set(names.values()):
                content = initial.get(obj, b"")
                if obj in parts:
                    done, tail = parts[obj]
                    j = pick[objects.index(obj)]
                    for change in done + tail[:j]:
                        content = change(content)
                contents[obj] = content
            yield k, (names, contents)


def materialise(work, state, keep):
    """Makes the directory `work` hold `state` (names and the contents of
    their files) beside the inputs. The files named in `keep` stay the same
    files (a journal names its file by device and inode): they are
    rewritten in place."""
    names, contents = state
    for name in os.listdir(work):
        if name not in keep and name not in names and name != "ref.pcm":
            os.remove(os.path.join(work, name))
    made = {}
    for name, obj in sorted(names.items()):
        path = os.path.join(work, name)
        if name in keep and obj == name:
            with open(path, "r+b") as f:
                f.truncate(0)
                f.write(contents[obj])
            continue
        if os.path.lexists(path):
            os.remove(path)
        if obj in made:
            os.link(made[obj], path)
        else:
            with open(path, "wb") as f:
                f.write(contents[obj])
            made[obj] = path
    for name in keep:
        if name not in names and os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))


def agree(work, base, report, record, must_have):
    """Whether the files hold the earlier texts, the traced run's both or
    neither, and the last run's."""
    results = open(os.path.join(work, "res.txt"), "rb").read()
    records = open(os.path.join(work, "runs.jsonl"), "rb").read()
    for c in ((2,) if must_have else (1, 2)):
        if results == base[0] + report * c and records == base[1] + record * c:
            return True
    return False


def model(tool):
    args = ["-i", "ref.pcm", "-o", "ref.pcm", "-t", "res.txt", "--json", "runs.jsonl", "-r",
            "8000", "-m", "--quiet"]
    work = tempfile.mkdtemp(prefix="tarvik-power-")
    with open(os.path.join(work, "ref.pcm"), "wb") as f:
        f.write(bytes(range(256)) * 25)
    subprocess.run([tool] + args, cwd=work, capture_output=True)
    read = lambda name: open(os.path.join(work, name), "rb").read()
    base = (read("res.txt"), read("runs.jsonl"))
    report, record = base
    keep = {"res.txt", "runs.jsonl"}
    start = ({"res.txt": "res.txt", "runs.jsonl": "runs.jsonl"},
             {"res.txt": base[0], "runs.jsonl": base[1]})
    # The traced run: the inputs are not part of the model.
    os.rename(os.path.join(work, "ref.pcm"), os.path.join(work, "..", os.path.basename(work) + ".pcm"))
    os.symlink(os.path.join("..", os.path.basename(work) + ".pcm"), os.path.join(work, "ref.pcm"))
    trace, initial, _ = trace_run(tool, args, work)
    initial = {n: d for n, d in initial.items() if n in keep}

    def counts(c_max):
        results, records = read("res.txt"), read("runs.jsonl")
        return [c for c in range(1, c_max + 1)
                if results == base[0] + report * c and records == base[1] + record * c]

    figures = {"first": [0, 0, 0], "roll-back": [0, 0, 0]}  # states, disagreeing, refused
    for k, state in crash_states(trace, initial):
        level = figures["first"]
        level[0] += 1
        materialise(work, state, keep)
        rolled = subprocess.run([tool] + args, cwd=work, capture_output=True)
        if rolled.returncode != 0:
            level[2] += 1
            sys.stderr.write("refused: %s" % rolled.stderr.decode(errors="replace")[-300:])
        else:
            found = counts(2)
            # After the traced run's exit its report must be there.
            if not found or (k == len(trace.ops) and found != [2]):
                level[1] += 1
        if b"removed the last" not in rolled.stderr:
            continue
        # A power failure during the roll-back, at each of its operations.
        materialise(work, state, keep)
        second, second_initial, _ = trace_run(tool, args, work)
        second_initial = {n: d for n, d in second_initial.items() if n != "ref.pcm"}
        for _, later in crash_states(second, second_initial):
            inner = figures["roll-back"]
            inner[0] += 1
            materialise(work, later, keep)
            last = subprocess.run([tool] + args, cwd=work, capture_output=True)
            if last.returncode != 0:
                inner[2] += 1
                sys.stderr.write("refused: %s" % last.stderr.decode(errors="replace")[-300:])
            elif not counts(3):
                inner[1] += 1
    shutil.rmtree(work)
    os.remove(work + ".pcm")
    return len(trace.ops), figures


def main():
    if len(sys.argv) < 2 or not shutil.which("strace"):
        sys.exit("usage: power_loss_model.py TOOL [TOOL ...] (needs strace)")
    for tool in sys.argv[1:]:
        operations, figures = model(os.path.realpath(tool))
        print("%s: %d traced operations on the files" % (tool, operations))
        for level in ("first", "roll-back"):
            states, wrong, refused = figures[level]
            print("  power failure %-22s %5d states, %4d leave the files disagreeing, "
                  "%4d refused" % ("in the append:" if level == "first" else "in the roll-back:",
                                   states, wrong, refused))


if __name__ == "__main__":
    main()
