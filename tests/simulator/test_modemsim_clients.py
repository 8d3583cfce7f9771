"""Real SMS clients send through the simulator: Debian's gammu and smstools' smsd.

Each run of an outside program is bounded by a timeout; a missing program skips
its test with the reason (the packages are gammu and smstools).
"""

import os
import shutil
import signal
import subprocess
import time

import pytest

SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/bin", "/usr/sbin", "/sbin"])
GAMMU = shutil.which("gammu", path=SEARCH_PATH)
SMSD = shutil.which("smsd", path=SEARCH_PATH)

pytestmark = pytest.mark.slow


def gammu(tmp_path, port, *args, timeout=60):
    """Run ``gammu -c <config for port> ARGS``; its output. Fails with gammu's log."""
    config = tmp_path / "gammurc"
    config.write_text(
        "[gammu]\n"
        "device = %s\n"
        "connection = at\n"
        "logfile = %s\n"
        "logformat = textall\n" % (port, tmp_path / "gammu.log")
    )
    result = subprocess.run(
        [GAMMU, "-c", str(config), *args],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=timeout,
    )
    output = result.stdout.decode(errors="replace")
    assert result.returncode == 0, output + "\n--- gammu.log ---\n" + _tail(tmp_path / "gammu.log")
    return output


def _tail(path, lines=60):
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no %s)" % path


@pytest.mark.skipif(GAMMU is None, reason="gammu is not installed (Debian package gammu)")
def test_gammu_sends_through_the_simulator(modem_sim, tmp_path):
    sim = modem_sim()
    output = gammu(tmp_path, sim.port, "sendsms", "TEXT", "+15551234567", "-text", "hello")
    assert "message reference=0" in output
    [message] = sim.wait_for_messages(1)
    assert message == {
        "number": "+15551234567",
        "toa": 145,
        "encoding": "gsm7",
        "text": "hello",
        "parts": 1,
        "references": [0],
    }


@pytest.mark.skipif(GAMMU is None, reason="gammu is not installed (Debian package gammu)")
def test_gammu_enters_the_pin_and_sends_a_long_unicode_text(modem_sim, tmp_path):
    sim = modem_sim("pin", pin="1234")
    assert "Waiting for PIN" in gammu(tmp_path, sim.port, "getsecuritystatus")
    gammu(tmp_path, sim.port, "entersecuritycode", "PIN", "1234")
    assert sim.wait_for_command('AT+CPIN="1234"') == 'AT+CPIN="1234"'
    text = "Grüße aus Köln, Ελλάδα, Україна 😀 " * 5
    gammu(tmp_path, sim.port, "sendsms", "TEXT", "+4915112345678", "-unicode",
          "-autolen", str(len(text)), "-text", text)
    [message] = sim.wait_for_messages(1)
    assert (message["number"], message["encoding"], message["text"]) == (
        "+4915112345678", "ucs2", text)
    assert message["parts"] == len(message["references"]) == 3


@pytest.mark.skipif(SMSD is None, reason="smsd is not installed (Debian package smstools)")
def test_smsd_sends_through_the_simulator(modem_sim, tmp_path):
    sim = modem_sim()
    folders = ("outgoing", "checked", "failed", "sent", "incoming")
    spool = {name: tmp_path / name for name in folders}
    for folder in spool.values():
        folder.mkdir()
    config = tmp_path / "smsd.conf"
    config.write_text(
        "devices = GSM1\n"
        + "".join("%s = %s\n" % (name, path) for name, path in spool.items())
        + "logfile = %s\n" % (tmp_path / "smsd.log")
        + "loglevel = 7\n"
        + "infofile = %s\n" % (tmp_path / "smsd.working")
        + "pidfile = %s\n" % (tmp_path / "smsd.pid")
        + "receive_before_send = no\n"
        + "delaytime = 1\n"
        + "delaytime_mainprocess = 1\n"
        + "\n[GSM1]\n"
        + "device = %s\n" % sim.port
        + "incoming = no\n"
        + "baudrate = 115200\n"
    )
    # Written aside and renamed in, so smsd never reads half a file.
    draft = tmp_path / "draft"
    draft.write_text("To: 15551234567\n\nhello from smsd\n")
    os.rename(draft, spool["outgoing"] / "message1")

    proc = subprocess.Popen(
        [SMSD, "-t", "-c", str(config)],
        cwd=str(tmp_path),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,  # smsd forks a modem handler: stop the whole group
    )
    try:
        [message] = sim.wait_for_messages(1, timeout=60)
        deadline = time.monotonic() + 20
        while not (spool["sent"] / "message1").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        _stop_group(proc)
    log = _tail(tmp_path / "smsd.log")
    assert (spool["sent"] / "message1").exists(), log
    assert message == {
        "number": "+15551234567",
        "toa": 145,
        "encoding": "gsm7",
        "text": "hello from smsd",
        "parts": 1,
        "references": [0],
    }, log
    assert "SMS sent, Message_id: 0" in log


def _stop_group(proc):
    """SIGTERM to smsd's process group (it forks a modem handler), SIGKILL if it lingers."""
    for signum, seconds in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, signum)
        except ProcessLookupError:
            break
        if _group_gone(proc, seconds):
            break
    proc.wait(5)


def _group_gone(proc, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        proc.poll()  # reap the leader, so that only live members keep the group
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False
