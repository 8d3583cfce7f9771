"""Why a port cannot be opened, in plain words, and who holds a busy one."""

import errno
import os
import subprocess
import sys

import pytest
from serial import SerialException

from gsmmodem.cli.holders import explain_open_error, uucp_lock_holder


@pytest.mark.parametrize(
    "code, status, reason, fix",
    [
        (errno.EACCES, "no-access", "permission denied", "sudo adduser"),
        (errno.EPERM, "no-access", "permission denied", "then log in again"),
        (errno.EBUSY, "busy", "another program has it open exclusively", "ModemManager"),
        (errno.ENOENT, "missing", "no such device", "plugged in"),
        (errno.EIO, "missing", "no device behind this port", "name the modem's port"),
        (errno.EISDIR, "open-failed", "cannot be opened: %s" % os.strerror(errno.EISDIR), "dmesg"),
        (None, "open-failed", "cannot be opened: odd failure", "dmesg"),
    ],
    ids=["eacces", "eperm", "ebusy", "enoent", "eio", "other-errno", "no-errno"],
)
def test_open_errors_in_plain_words(tmp_path, code, status, reason, fix):
    error = SerialException(code, "odd failure") if code is not None else SerialException("odd failure")
    found = explain_open_error(str(tmp_path / "ttyUSB0"), error)
    assert found[0] == status and reason in found[1] and fix in found[2]


def test_permission_fix_names_the_ports_group(tmp_path):
    grp = pytest.importorskip("grp")
    if os.geteuid() != 0:
        pytest.skip("needs root to give the file another group")
    try:
        uucp = grp.getgrnam("uucp").gr_gid
    except KeyError:
        pytest.skip("this system has no group uucp")
    port = tmp_path / "ttyUSB0"
    port.write_text("")
    os.chown(str(port), -1, uucp)  # as some systems' udev leaves serial ports
    _, reason, fix = explain_open_error(str(port), PermissionError(errno.EACCES, "denied"))
    assert "root may not open it" in reason
    assert fix == "add root to the group uucp (sudo adduser root uucp), then log in again"


@pytest.fixture
def sleeper():
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    yield process.pid
    process.kill()
    process.wait()


@pytest.mark.parametrize("form", ["ascii", "binary"])
def test_uucp_lock_file_of_a_live_program(tmp_path, sleeper, form):
    content = b"%10d\n" % sleeper if form == "ascii" else sleeper.to_bytes(4, "little")
    (tmp_path / "LCK..ttyUSB2").write_bytes(content)
    holder = uucp_lock_holder("/dev/ttyUSB2", (str(tmp_path / "missing"), str(tmp_path)))
    assert holder is not None and "pid %d" % sleeper in holder and holder.startswith("python")


def test_stale_or_foreign_lock_files_do_not_count(tmp_path):
    finished = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    (tmp_path / "LCK..ttyUSB2").write_text("%10d\n" % int(finished.stdout))
    (tmp_path / "LCK..ttyUSB3").write_text("not a pid\n")
    folders = (str(tmp_path),)
    assert uucp_lock_holder("/dev/ttyUSB2", folders) is None
    assert uucp_lock_holder("/dev/ttyUSB3", folders) is None
    assert uucp_lock_holder("/dev/ttyUSB4", folders) is None
