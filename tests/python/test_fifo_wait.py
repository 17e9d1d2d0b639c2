"""An input FIFO that gives no byte for a while: the wait is said once on
standard error, while it lasts, and the run then goes on as with files."""
import os
import select
import subprocess
import threading

import pytest

from conftest import binary, pcm_bytes, run, signal, write

RATE = 8000
REF = pcm_bytes(signal(8000, 1))
EVAL = pcm_bytes(signal(8000, 2, scale=0.5))


def first_line(stream, seconds):
    """The first line of `stream`, or None when none comes in `seconds`."""
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([stream], [], [], seconds)
        if not ready:
            return None
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line


# The writer opens the FIFO only after the line (nobody has it open), or
# opens it at once and writes only after the line.
@pytest.mark.parametrize("option,role,writer", [("-o", "evaluated", "opens late"),
                                                 ("-i", "reference", "writes late")])
def test_fifo_input_without_a_byte_is_waited_for_and_said_once(tmp_path, option, role, writer):
    write(tmp_path / "ref", REF)
    write(tmp_path / "eval", EVAL)
    words = ["-i", "ref", "-o", "eval", "-t", "res.txt", "-r", str(RATE), "-m", "--quiet"]
    assert run(words, cwd=tmp_path).returncode == 0
    expected = (tmp_path / "res.txt").read_bytes()

    os.mkfifo(tmp_path / "late")
    words[words.index(option) + 1] = "late"
    data = REF if option == "-i" else EVAL
    tool = subprocess.Popen([binary()] + words, cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    held = []
    if writer == "writes late":
        # Blocks until the tool has the FIFO open for reading.
        opener = threading.Thread(target=lambda: held.append(open(tmp_path / "late", "wb")))
        opener.start()
        opener.join(30)
        assert held, "the tool never opened the FIFO"
    try:
        line = first_line(tool.stderr, 20)
        assert line == ("tarvik: waiting for the %s input file late: no byte in 5 s\n"
                        % role).encode()
        with held[0] if held else open(tmp_path / "late", "wb") as f:
            f.write(data)
        out, err = tool.communicate(timeout=60)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert (tool.returncode, err) == (0, b"")
    assert (tmp_path / "res.txt").read_bytes() == expected * 2
