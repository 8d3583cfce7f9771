"""The main job's relay part (scripts/demo_relay.py) as a person runs it: the relay on the simulator takes
a POST, an alert (through a real Alertmanager, or its payload) and the reply ACK, says what the network
received, and leaves nothing running and no folder behind."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

from front_support import PYTHONPATH, RELAY, ROOT, environment

pytestmark = [pytest.mark.once, pytest.mark.slow]

DEMO = os.path.join(ROOT, "scripts", "demo_relay.py")


@pytest.mark.parametrize("alertmanager", [True, False], ids=["alertmanager", "payload"])
def test_the_demo_shows_the_relay_and_stops_all_it_started(tmp_path, alertmanager):
    if alertmanager and not shutil.which("prometheus-alertmanager"):
        pytest.skip("prometheus-alertmanager is not installed")
    env = environment(TMPDIR=str(tmp_path))
    assert RELAY in PYTHONPATH.split(os.pathsep)
    done = subprocess.run([sys.executable, DEMO] + ([] if alertmanager else ["--without-alertmanager"]),
                          env=env, capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    received = out.split("the network received:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    assert received[:2] == ["  to +4915112345678 (gsm7, 1 part(s)): 'backup done on db1'",
                            "  to +4915112345678 (gsm7, 1 part(s)): 'FIRING #1 DiskFull: Disk almost full on db1'"]
    if alertmanager:
        assert "Alertmanager holds 1 silence(s): alertname=DiskFull, instance=db1" in out
        assert len(received) == 3 and received[2].startswith("  to +4915112345678 (gsm7, 1 part(s)): 'silenced DiskFull #1 ")
        assert "ack=silenced" in out
    else:
        assert len(received) == 2 and "ack=ignored" in out
    assert "the status page: http://127.0.0.1:" in out
    assert out.rstrip().endswith("and the simulated modem") and "the relay (exit 0)" in out
    assert not glob.glob(str(tmp_path / "sms-relay-demo-*"))   # its folder removed with what was in it
    assert not running_in(str(tmp_path)), running_in(str(tmp_path))


def running_in(folder):
    """The processes whose command line names something in ``folder`` (the relay's, Alertmanager's)."""
    found = []
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as file:
                words = file.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if any(folder in word for word in words):
            found.append(" ".join(words))
    return found
