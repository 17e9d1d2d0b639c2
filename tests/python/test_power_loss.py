"""The power-loss model of bench/power_loss_model.py on the built tool: a
power failure before any traced operation of an append, and of the
roll-back that the next run makes, leaves the results file and the record
file agreeing after the run that follows."""
import os
import shutil
import sys

import pytest

from conftest import SOURCE, binary

sys.path.insert(0, os.path.join(SOURCE, "bench"))
import power_loss_model  # noqa: E402


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace to trace the append")
def test_no_power_failure_in_an_append_or_its_roll_back_leaves_the_files_disagreeing():
    operations, figures = power_loss_model.model(binary())
    assert operations >= 10
    states, wrong, refused = figures["first"]
    assert states >= 20 and wrong == 0 and refused == 0
    states, wrong, refused = figures["roll-back"]
    # The roll-back is synced before its journal goes.
    assert states >= 100 and wrong == 0 and refused == 0
