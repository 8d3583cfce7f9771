"""``python3 -m modemsim``: prints the pty path, serves, stops cleanly on a signal."""

import json
import os
import select
import signal
import subprocess
import sys

import pytest

from modemsim import SCENARIOS
from modemsim.scenarios import COMMON_OPTIONS
from ptys import holding_pty

serial = pytest.importorskip(
    "serial", reason="pyserial (Debian package python3-serial) is not installed"
)

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "tools")


def run_cli(*args):
    env = dict(os.environ, PYTHONPATH=TOOLS + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.Popen(
        [sys.executable, "-m", "modemsim", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
    )


def first_line(proc, timeout=10.0):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "no pty path printed within %.1f s" % timeout
    return proc.stdout.readline().decode().strip()


@pytest.fixture
def cli():
    procs = []

    def start(*args):
        proc = run_cli(*args)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait(5)
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_serves_until_signal(cli, tmp_path, signum):
    link = tmp_path / "modem"
    record = tmp_path / "record.jsonl"
    proc = cli("--scenario", "pin", "--pin", "1234", "--link", str(link), "--record", str(record),
               "--option", "rssi=7")
    port = first_line(proc)
    assert port.startswith("/dev/") and os.path.realpath(link) == port
    client = serial.Serial(str(link), 115200, timeout=1)
    client.write(b'ATE0;+CPIN="1234";+CSQ\r')
    assert client.read_until(b"OK\r\n").endswith(b"\r\n+CSQ: 7,99\r\n\r\nOK\r\n")
    client.close()
    with holding_pty(port):
        proc.send_signal(signum)
        assert proc.wait(5) == 0
        assert not os.path.lexists(link)
        assert not os.path.exists(port)
    assert [json.loads(l) for l in record.read_text().splitlines()] == [
        {"command": 'ATE0;+CPIN="1234";+CSQ'}]


def test_help_lists_every_scenario_and_option(cli):
    proc = cli("--help")
    out, _ = proc.communicate(timeout=10)
    assert proc.returncode == 0
    text = out.decode()
    for name, scenario in SCENARIOS.items():
        assert "\n  %s\n" % name in text
        for option in scenario.options:
            assert "option %s (default" % option in text
    for option in ("rssi", "smsc", "first_mr", "cmee"):
        assert "  %s (default" % option in text


def test_readme_names_every_scenario_and_option():
    with open(os.path.join(TOOLS, "modemsim", "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    for name, scenario in SCENARIOS.items():
        assert "`%s`" % name in text
        for option in scenario.options:
            assert "`%s`" % option in text
    for option in COMMON_OPTIONS:
        assert "`%s`" % option in text


@pytest.mark.parametrize(
    "args,message",
    [
        (["--scenario", "nonsense"], "unknown scenario"),
        (["--option", "polls"], "KEY=VALUE"),
        (["--option", "polls=2"], "do not apply"),
        (["--scenario", "pin"], "needs pin="),
    ],
)
def test_bad_arguments_exit_2(cli, args, message):
    proc = cli(*args)
    _, err = proc.communicate(timeout=10)
    assert proc.returncode == 2
    assert message in err.decode()


def test_the_control_fifo_of_the_command_delivers_messages(cli, tmp_path):
    fifo, record = tmp_path / "control", tmp_path / "record.jsonl"
    proc = cli("--control", str(fifo), "--record", str(record))
    port = first_line(proc)
    with serial.Serial(port, 115200, timeout=0.05) as client:
        with open(str(fifo), "w") as control:
            control.write(json.dumps({"deliver": {"from": "+4915112345678", "text": "ACK"}}) + "\n")
        data = b""
        for _ in range(100):
            data += client.read(256)
            if b'+CMTI: "SM",1' in data:
                break
        assert b'+CMTI: "SM",1' in data  # the modem starts with AT+CNMI=2,1,0,0,0
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(10) == 0
    assert not fifo.exists()
    with open(str(record), encoding="utf-8") as lines:
        [incoming] = [json.loads(line)["incoming"] for line in lines if "incoming" in line]
    assert (incoming["from"], incoming["route"], incoming["index"]) == ("+4915112345678", "stored", 1)
