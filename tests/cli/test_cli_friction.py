"""What a new user met: the PIN fix that a program can follow as written, the group that
really owns a port, and one clear line where a traceback used to end the command."""

import errno
import grp
import json
import os
import subprocess
import sys

import pytest

from cli_support import NUMBER, cli_env, run_cli
from gsmmodem.cli.holders import explain_open_error
from helpers import run_python_json


def test_the_pin_fix_for_programs_works_as_written(modem_sim):
    sim = modem_sim("pin", pin="2580")
    facts = json.loads(run_cli("scan", "--json", sim.port).out)["ports"][sim.port]
    fix = facts["fix"]
    snippet = fix[fix.index("import sms_relay"):fix.rindex(")")]
    assert snippet == 'import sms_relay.send_sms as sms; sms.PIN = "1234"'
    # Followed as written, it sets the setting send_sms reads (not an attribute of the function).
    assert run_python_json(snippet + "; import json; print(json.dumps(sms.PIN))") == "1234"


@pytest.mark.parametrize("group", ["root", "tty"])
def test_the_no_access_fix_never_says_to_join_root_or_tty(tmp_path, group):
    # Joining either opens far more than the port; nor would dialout open a port that is not its.
    if os.geteuid() != 0:
        pytest.skip("needs root to give a file another group")
    device = tmp_path / "ttyUSB0"
    device.write_bytes(b"")
    os.chown(str(device), -1, grp.getgrnam(group).gr_gid)
    status, _, fix = explain_open_error(str(device), PermissionError(errno.EACCES, "Permission denied"))
    assert status == "no-access"
    assert fix.startswith("its group (%s) is no group to join for it" % group) and "adduser" not in fix


def run_module(code, env=None):
    process = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env or cli_env()
    )
    return process.returncode, process.stdout, process.stderr


def test_scan_on_an_unknown_platform_says_so_in_one_line():
    code, out, err = run_module(
        "import sys; sys.platform = 'plan9'; sys.argv = ['gsmmodem', 'scan']\n"
        "from gsmmodem.cli.main import run; run()"
    )
    assert (code, out) == (1, "")
    assert err == (
        "gsmmodem scan: this platform (plan9) has no known serial port names; name the ports to probe: "
        "gsmmodem scan PORT ...\n"
    )


@pytest.mark.parametrize(
    "failure",
    ["from gsmmodem.modem import NoSuchName", "raise ImportError('undefined symbol: _ZN3foo')", "1 / 0"],
    ids=["driver-import-error", "broken-build", "any-error"],
)
def test_an_sms_relay_that_fails_to_import_is_one_line(tmp_path, failure):
    package = tmp_path / "sms_relay"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "send_sms.py").write_text(failure + "\n")
    env = cli_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    run = run_cli("send", NUMBER, "hello", env=env)
    assert run.code == 1 and run.out == "", run
    [line] = run.err.splitlines()
    assert line.startswith("gsmmodem send: not sent: sms_relay is installed but sms_relay.send_sms cannot be imported (")
    assert line.endswith("); mend the installation, or send with --port PORT")
