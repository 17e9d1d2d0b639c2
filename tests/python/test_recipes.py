"""Every shell recipe of the README and of the manual pages runs as written
on the example signals and exits 0, and where it computes figures they are
those of a direct run of the tool on the example pair.

The recipes are found, not listed: every ```sh (or bash, shell) block of
the README and every .nf block of the EXAMPLES of each manual page in doc/.
The blocks of one README section, or of one page, run in order in one shell (they build on each other:
`cd demo`, exports), each section in a directory of its own where the
source tree's examples/, tools/, doc/ and the build stand as in the source
tree, the tools built and in tools/ are on the PATH, HOME is the directory's
own, and the input files the recipes name are made from the example
signals (INPUTS). A recipe that cannot run here is left out with its
reason (SKIPPED); one whose figures can be checked has a check (CHECKS)."""
import glob
import os
import re
import shutil
import subprocess

import pytest

from conftest import BINARY, EXAMPLES, RESULTS_TOOL, SOURCE, binary, run

README = os.path.join(SOURCE, "README.md")
MAN_PAGES = sorted(glob.glob(os.path.join(SOURCE, "doc", "*.1")))

# A text that only that recipe holds: why it is not run here.
SKIPPED = {
    "apt-get install": "installs Debian packages as root: the set-up itself",
    "scripts/run_examples.sh": "configures and builds the source tree (the test command's "
                               "own build is the one under test)",
    "scripts/run_tests.sh": "the test command itself",
    "pip install --no-build-isolation .": "builds the module from the source tree; the "
                                          "module's tests do it in a fresh venv from a copy "
                                          "of the tree (test_installed.py)",
    "tarvik-batch --plan plan.csv": "needs a batch plan of its own (plan.csv with conditions "
                                    "baseline and v2) beside the example signals",
    "tarvik-batch -j 8 --plan plan.csv": "needs a batch plan, directories of signals (clean/, "
                                         "out_a/, out_b/) and a SLURM array task",
    "ffmpeg ": "needs ffmpeg, which the project does not use, and an .m4a recording",
    "--sshlogin": "needs machines reachable over ssh that share /shared",
    "#SBATCH": "a SLURM batch script: needs a SLURM cluster",
    "sbatch ": "needs a SLURM cluster",
}

REFERENCE = os.path.join(EXAMPLES, "reference_16k.pcm")
EVALUATED = os.path.join(EXAMPLES, "evaluated_16k.pcm")
VAD = os.path.join(EXAMPLES, "vad_16k.pcm")
RAW = ["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-L"]

# The files the recipes name, made from the example pair: WAV and FLAC
# files of its signals, 16-bit and mono, or 24-bit and stereo (which a
# recipe must bring back to the run's format without changing a sample).
INPUTS = {
    "ref.wav": (REFERENCE, []), "clean.wav": (REFERENCE, []), "in.wav": (REFERENCE, []),
    "processed.wav": (EVALUATED, []),
    "take.wav": (EVALUATED, ["-b", "24", "-c", "2"]),
    "in.flac": (EVALUATED, ["-b", "24", "-c", "2"]),
    "out.flac": (EVALUATED, ["-b", "24", "-c", "2"]),
    "in.pcm": (REFERENCE, None), "reference.pcm": (REFERENCE, None),
    "evaluated.pcm": (EVALUATED, None), "vad.pcm": (VAD, None),
}


def shell_blocks(text):
    return re.findall(r"^```(?:sh|bash|shell)\n(.*?)^```", text, re.S | re.M)


def readme_recipes():
    """(name, [block, ...]) per README section holding shell blocks."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    recipes = []
    for section in re.split(r"^## ", text, flags=re.M)[1:]:
        blocks = shell_blocks(section)
        if blocks:
            recipes.append(("README: " + section.split("\n", 1)[0], blocks))
    return recipes


def man_page_recipes():
    """(name, [block, ...]) per manual page: the .nf blocks of its EXAMPLES."""
    recipes = []
    for page in MAN_PAGES:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        if "\n.SH EXAMPLES\n" not in text:
            continue
        examples = text.split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
        blocks = re.findall(r"^\.nf\n(.*?)^\.fi$", examples, re.S | re.M)
        unescaped = [b.replace("\\-", "-").replace("\\e", "\\") for b in blocks]
        recipes.append(("manual page %s: EXAMPLES" % os.path.basename(page), unescaped))
    return recipes


RECIPES = readme_recipes() + man_page_recipes()


def skip_reason(block):
    for text, reason in SKIPPED.items():
        if text in block:
            return reason
    return None


def figure_lines(text):
    """A results file's lines without the command-line echo of its band
    reports (the line before each "For ... Frames")."""
    lines = text.split("\n")
    return [line for i, line in enumerate(lines)
            if not (i + 1 < len(lines) and lines[i + 1].startswith("For "))]


def direct(tmp, *runs):
    """The results file of direct runs of the built tool on the example pair,
    one per list of further options."""
    path = os.path.join(tmp, "direct.txt")
    if os.path.exists(path):
        os.remove(path)
    for options in runs:
        done = run(["--quiet", "-i", REFERENCE, "-o", EVALUATED, "-t", path, "-r", "16000"]
                   + list(options))
        assert done.returncode == 0, done.stdout
    with open(path) as f:
        return f.read()


def read(path):
    with open(path) as f:
        return f.read()


def readme_block_after(marker):
    """The README's output block that starts with `marker`."""
    text = read(README)
    found = re.search(r"^```\n(" + re.escape(marker) + r".*?)^```", text, re.S | re.M)
    return found.group(1)


def check_conversions(work):
    # WAV -> headerless PCM gives the example's samples back; a 24-bit
    # stereo recording converted on the fly gives the direct run's figures.
    with open(os.path.join(work, "out.pcm"), "rb") as a, open(REFERENCE, "rb") as b:
        assert a.read() == b.read()
    assert figure_lines(read(os.path.join(work, "res.txt"))) == figure_lines(direct(work, []))


def check_worked_example(work):
    results = read(os.path.join(work, "demo", "results.txt"))
    assert results == readme_block_after("tarvik --quiet --json runs.jsonl -i reference.wav")
    a = results.split("  2.91,")[0] + "  2.91," + results.split("  2.91,")[1].split("\n")[0]
    assert figure_lines(a + "\n") == figure_lines(direct(work, ["-v", VAD], ["-m"]))
    for made in ("table.csv", "printed.csv", "comparison.png"):
        assert os.path.getsize(os.path.join(work, "demo", made)) > 0


def check_man_page(work):
    assert figure_lines(read(os.path.join(work, "results.txt"))) == \
        figure_lines(direct(work, ["-v", VAD], ["-m"], []))


def check_install(work):
    installed = os.path.join(work, "home", ".local", "bin", "tarvik")
    done = subprocess.run([installed, "--quiet", "-i", REFERENCE, "-o", EVALUATED, "-t",
                           os.path.join(work, "installed.txt"), "-r", "16000", "-m"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert done.returncode == 0, done.stdout
    assert read(os.path.join(work, "installed.txt")) == direct(work, ["-m"])


def check_batch_plan(work):
    # Every row of the example plan appends the direct run's report: the
    # plan's results file holds each of them.
    batch = read(os.path.join(work, "plan.txt"))
    rows = read(os.path.join(EXAMPLES, "plan", "plan.csv")).splitlines()[1:]
    assert len(rows) > 1
    for row in rows:
        options = row.split(",")[4].replace("../", EXAMPLES + "/").split()
        for line in figure_lines(direct(work, options)):
            assert line in batch, (row, line)
    assert len(read(os.path.join(work, "table.csv")).splitlines()) > len(rows)


def check_report(work):
    # The report of the example data set says what the README reads from it.
    page = read(os.path.join(work, "report.html"))
    assert "\u22123.79 [\u22125.22, \u22122.36]" in page and ">0 of 6<" in page
    assert "estimated but not applied in suppressor_late 6 pairs" in page
    assert page.count("<img ") >= 2 + 3 * 2


# A text of the recipes: what their outcome must be.
CHECKS = {
    "make_data_set.py dataset": check_report,
    "converted on the fly": check_conversions,
    "mkdir -p demo": check_worked_example,
    "tarvik -i clean.wav": check_man_page,
    "cmake --install build --prefix ~/.local": check_install,
    "tarvik-batch -j 4 --plan examples/plan/plan.csv": check_batch_plan,
}


def sandbox(tmp_path):
    work = tmp_path / "tree"
    (work / "home").mkdir(parents=True)
    (work / "bin").mkdir()
    for name in ("examples", "tools", "doc"):
        os.symlink(os.path.join(SOURCE, name), work / name)
    os.symlink(os.path.dirname(binary()), work / "build")
    # The tools built beside the tool (tarvik, tarvik-batch) and the scripts.
    for tool in glob.glob(os.path.join(os.path.dirname(binary()), "tarvik*")):
        if re.fullmatch(r"tarvik(-[a-z]+)?", os.path.basename(tool)) and os.access(tool, os.X_OK):
            os.symlink(tool, work / "bin" / os.path.basename(tool))
    os.symlink(RESULTS_TOOL, work / "bin" / "tarvik-results")
    for name, (source, sox_options) in INPUTS.items():
        if sox_options is None:
            shutil.copyfile(source, work / name)
        else:
            subprocess.run(["sox"] + RAW + [source] + sox_options + [str(work / name)],
                           check=True)
    return work


@pytest.mark.parametrize("name, blocks", RECIPES, ids=[r[0] for r in RECIPES])
def test_recipe_runs_and_gives_the_direct_runs_figures(tmp_path, name, blocks):
    if not shutil.which("sox"):
        pytest.skip("the recipes and their inputs need sox (Debian sox)")
    run_blocks = [b for b in blocks if skip_reason(b) is None]
    if not run_blocks:
        pytest.skip("; ".join(sorted({skip_reason(b) for b in blocks})))
    work = sandbox(tmp_path)
    done_file = tmp_path / "done"
    script = "set -e -o pipefail\n"
    for i, block in enumerate(run_blocks):
        script += block + f"\necho {i} >> '{done_file}'\n"
    environment = dict(os.environ, HOME=str(work / "home"),
                       PATH=str(work / "bin") + os.pathsep + os.environ["PATH"])
    environment.pop("PYTHONPATH", None)
    done = subprocess.run(["bash", "-c", script], cwd=work, env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    finished = read(done_file).split() if done_file.exists() else []
    failed = run_blocks[len(finished)] if len(finished) < len(run_blocks) else None
    assert done.returncode == 0 and failed is None, \
        "recipe failed:\n%s\n--- output:\n%s" % (failed, done.stdout.decode()[-3000:])
    checked = [check for text, check in CHECKS.items() if any(text in b for b in run_blocks)]
    for check in checked:
        check(str(work))
