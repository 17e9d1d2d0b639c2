"""tarvik-batch over a design: directory mode pairing files by their
relative path without the extension (a FLAC output folder beside a WAV
reference folder), leaving out files that are no signal, refusing a folder
in which no pair is found; and the factors of the design (a plan's further
columns, --factor-names in directory mode) carried into every record."""
import json
import os
import shutil
import subprocess

import jsonschema
import pytest

from conftest import SCHEMA, pcm_bytes, signal, wav_bytes, write
from test_batch import batch, records, write_plan

REF, OUT = signal(16000, 1), signal(16000, 2, 0.6)


def flac(wav_path, flac_path):
    """The same samples in a FLAC container (lossless)."""
    subprocess.run(["sox", "-V1", str(wav_path), str(flac_path)], check=True)


@pytest.fixture
def folders(tmp_path):
    """refs/ with u00.wav, sub/u01.pcm and a README.txt; sysA/ with the
    outputs as u00.flac, sub/u01.pcm and a Thumbs.db; sysB/ with u00.wav only."""
    for name in ("refs/sub", "sysA/sub", "sysB"):
        os.makedirs(tmp_path / name)
    write(tmp_path / "refs" / "u00.wav", wav_bytes(pcm_bytes(REF), 16000))
    write(tmp_path / "refs" / "sub" / "u01.pcm", pcm_bytes(REF))
    write(tmp_path / "refs" / "README.txt", b"the reference signals\n")
    write(tmp_path / "out.wav", wav_bytes(pcm_bytes(OUT), 16000))
    flac(tmp_path / "out.wav", tmp_path / "sysA" / "u00.flac")
    write(tmp_path / "sysA" / "sub" / "u01.pcm", pcm_bytes(OUT))
    write(tmp_path / "sysA" / "Thumbs.db", b"\0\1")
    shutil.copy(tmp_path / "out.wav", tmp_path / "sysB" / "u00.wav")
    return tmp_path


def test_directories_pair_by_stem_and_leave_out_what_is_no_signal(folders):
    d = folders
    done = batch(["-m", "-r", "16000", "--reference", "refs", "--evaluated", "A=sysA",
                  "--evaluated", "B=sysB", "--json", "b.jsonl"], cwd=d)
    assert done.returncode == 1
    # One line counts the files left out, before any pair runs; the batch
    # closes with its count of failed pairs.
    lines = done.stderr.decode().splitlines()
    assert (lines[0], lines[-1]) == (
        "tarvik-batch: 2 files of no known audio or raw extension (--include GLOB chooses the "
        "files) left out: refs/README.txt, sysA/Thumbs.db",
        "tarvik-batch: 1 of 4 pairs failed; the reasons are in b.jsonl (the records with an "
        "\"error\" field)")
    assert sum("of no known audio or raw extension" in line for line in lines) == 1
    got = records(d / "b.jsonl")
    assert sorted((r["condition"], r["utterance"], r["command_line"][4] if "error" not in r
                   else r["error"]) for r in got) == [
        ("A", "sub/u01.pcm", "sysA/sub/u01.pcm"),
        ("A", "u00.wav", "sysA/u00.flac"),
        ("B", "sub/u01.pcm", "no evaluated file sysB/sub/u01.pcm for refs/sub/u01.pcm"),
        ("B", "u00.wav", "sysB/u00.wav"),
    ]
    # The FLAC output holds the WAV's samples: the same figures.
    by_key = {(r["condition"], r["utterance"]): r for r in got}
    assert by_key["A", "u00.wav"]["inputs"]["evaluated"]["format"] == "flac"
    for figure in ("seg_snr", "lsd_bin", "lsd_band"):
        assert by_key["A", "u00.wav"][figure] == by_key["B", "u00.wav"][figure]
    assert "factors" not in by_key["A", "u00.wav"]


def test_include_chooses_the_files(folders):
    d = folders
    os.rename(d / "sysA" / "sub" / "u01.pcm", d / "sysA" / "sub" / "u01.dat")
    done = batch(["-m", "-r", "16000", "--reference", "refs", "--evaluated", "A=sysA",
                  "--include", "sub/*.dat", "--include", "*.pcm", "--json", "b.jsonl"], cwd=d)
    assert (done.returncode, done.stderr.decode().splitlines()[0]) == (
        0, "tarvik-batch: 4 files matching no --include GLOB left out: refs/README.txt, "
        "refs/u00.wav, sysA/Thumbs.db, ...")
    assert [(r["utterance"], r["command_line"][4]) for r in records(d / "b.jsonl")] == [
        ("sub/u01.pcm", "sysA/sub/u01.dat")]


@pytest.mark.parametrize("words, message", [
    # Two candidates for one stem are named, both.
    (["--evaluated", "A=sysA"], None),
    (["--evaluated", "E=empty"], "no signal file below the evaluated directory empty (it holds "
     "no file)"),
    (["--evaluated", "T=texts"], "no signal file below the evaluated directory texts (1 file of "
     "no known audio or raw extension: --include GLOB chooses the files)"),
    (["--evaluated", "T=texts", "--include", "*.wav"], "no signal file below the evaluated "
     "directory texts (1 file matching no --include GLOB)"),
    (["--evaluated", "A=sysA", "--evaluated", "O=other"], "no file below other (condition O) "
     "meets a reference file below refs at its relative path without the extension"),
    (["--evaluated", "sysA=sysA", "--factor-names", "system,snr"], "--evaluated sysA=...: the "
     "name has 1 part and --factor-names 2: give the name as system/snr"),
    (["--evaluated", "A/0/x=sysA", "--factor-names", "system,snr"], "--evaluated A/0/x=...: the "
     "name has 3 parts and --factor-names 2: give the name as system/snr"),
    (["--evaluated", "A/=sysA", "--factor-names", "system,snr"], "--evaluated A/=...: no value "
     "of snr in the name"),
])
def test_a_folder_without_pairs_is_refused_naming_it(folders, words, message):
    d = folders
    os.makedirs(d / "empty")
    os.makedirs(d / "texts")
    write(d / "texts" / "notes.txt", b"x")
    os.makedirs(d / "other")
    write(d / "other" / "v99.wav", (d / "out.wav").read_bytes())
    if message is None:
        write(d / "refs" / "u00.flac", (d / "sysA" / "u00.flac").read_bytes())
        message = ("two reference files for the utterance u00: refs/u00.flac and refs/u00.wav "
                   "(choose one with --include GLOB)")
    done = batch(["-r", "16000", "--reference", "refs"] + words + ["--json", "b.jsonl"], cwd=d)
    assert (done.returncode, done.stderr.decode().splitlines()[-1]) == (1, "tarvik-batch: " +
                                                                         message)
    assert not os.path.exists(d / "b.jsonl")


def test_an_empty_reference_folder_is_refused(folders):
    os.makedirs(folders / "none")
    done = batch(["--reference", "none", "--evaluated", "A=sysA", "--json", "b.jsonl"],
                 cwd=folders)
    assert (done.returncode, done.stderr.decode()) == (
        1, "tarvik-batch: no signal file below the reference directory none (it holds no file)\n")


def test_factors_of_a_plan_and_of_directory_names_are_in_every_record(folders):
    d = folders
    write(d / "refs" / "u00.pcm", pcm_bytes(REF))
    write(d / "out.pcm", pcm_bytes(OUT))
    # Factor columns in any place among the plan's own; a failed pair
    # carries its factors too.
    write_plan(d / "plan.csv", "snr,condition,reference,speaker,evaluated,rate,system",
               ["5,A_5,refs/u00.pcm,\"f,1\",out.pcm,16000,A",
                "10,B_10,refs/u00.pcm,m2,missing.pcm,16000,B"])
    done = batch(["-m", "--plan", "plan.csv", "--json", "p.jsonl"], cwd=d)
    assert done.returncode == 1
    got = records(d / "p.jsonl")
    assert [list(r)[:4] for r in got] == [["condition", "utterance", "label", "factors"]] * 2
    assert {r["condition"]: list(r["factors"].items()) for r in got} == {
        "A_5": [("snr", "5"), ("speaker", "f,1"), ("system", "A")],
        "B_10": [("snr", "10"), ("speaker", "m2"), ("system", "B")],
    }
    assert "error" in [r for r in got if r["condition"] == "B_10"][0]

    done = batch(["-m", "-r", "16000", "--include", "*.wav", "--include", "*.flac",
                  "--reference", "refs", "--evaluated", "sysA/snr05=sysA", "--evaluated",
                  "sysB/snr10=sysB", "--factor-names", "system,snr", "--json", "d.jsonl"], cwd=d)
    assert done.returncode == 0, done.stderr
    got = records(d / "d.jsonl")
    assert sorted((r["condition"], json.dumps(r["factors"])) for r in got) == [
        ("sysA/snr05", '{"system": "sysA", "snr": "snr05"}'),
        ("sysB/snr10", '{"system": "sysB", "snr": "snr10"}'),
    ]
    with open(SCHEMA) as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    for r in got:
        validator.validate(r)


@pytest.mark.parametrize("words, message", [
    (["--plan", "p.csv", "--factor-names", "a"], "--factor-names goes with --reference (a plan's "
     "factors are its further columns)"),
    (["--plan", "p.csv", "--include", "*.wav"], "--include goes with --reference, not with "
     "--plan"),
    (["--reference", "refs", "--evaluated", "a/b=sysA", "--factor-names", "a,a"],
     "--factor-names names a twice"),
    (["--reference", "refs", "--evaluated", "a/b=sysA", "--factor-names", "a,"],
     "--factor-names takes names such as system,snr: a,"),
    (["--reference", "refs", "--evaluated", "a/b=sysA", "--factor-names", "condition,b"],
     "--factor-names takes names such as system,snr (not the record's own condition): "
     "condition,b"),
])
def test_design_options_that_cannot_apply_are_refused(folders, words, message):
    done = batch(words + ["--json", "b.jsonl"], cwd=folders)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines()[0] == "tarvik-batch: " + message
    assert not os.path.exists(folders / "b.jsonl")
