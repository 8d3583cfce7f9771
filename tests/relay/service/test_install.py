"""The manual's system install (docs/install.md), done in a temporary folder, is where the systemd unit looks: the unit, pointed
at that folder instead of /opt/sms-relay-server, passes `systemd-analyze verify` and its command runs."""

import os
import shlex
import shutil
import subprocess

import pytest

from front_support import ROOT

pytestmark = [pytest.mark.once, pytest.mark.slow]

PREFIX = "/opt/sms-relay-server"
UNIT = os.path.join(ROOT, "relay", "systemd", "sms-relay-server.service")


def readme_install_commands():
    """The manual's commands that make the install under PREFIX: Debian's own python3 makes the venv (another
    one on PATH sees none of Debian's packages), as root and so without sudo."""
    with open(os.path.join(ROOT, "docs", "install.md"), encoding="utf-8") as readme:
        lines = [line.strip() for line in readme]
    assert not [line for line in lines if line.startswith("sudo ")]
    found = [line for line in lines if PREFIX in line.split("#")[0] and ("venv" in line or "pip install" in line)
             and not line.startswith("#")]
    assert len(found) == 2, found
    assert found[0].startswith("/usr/bin/python3 -m venv --system-site-packages ") and found[1].startswith(PREFIX)
    return [shlex.split(line.split("  #")[0]) for line in found]


def test_the_unit_verifies_against_the_readme_install(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    clone = tmp_path / "clone"      # pip builds in its source folders: build from copies, not from the tree
    ignore = shutil.ignore_patterns("build", "*.egg-info", "__pycache__")
    for part in ("drivers/gsmmodem", "relay"):
        shutil.copytree(os.path.join(ROOT, part), clone / part, ignore=ignore)
    prefix = str(tmp_path / "opt" / "sms-relay-server")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "TMPDIR": str(tmp_path), "PIP_NO_CACHE_DIR": "1",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_ROOT_USER_ACTION": "ignore"}
    for argv in readme_install_commands():
        argv = [prefix + word[len(PREFIX):] if word.startswith(PREFIX) else word for word in argv]
        done = subprocess.run(argv, cwd=clone, env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (argv, done.stderr)

    with open(UNIT, encoding="utf-8") as file:
        unit = file.read()
    assert "\nExecStart=%s/bin/sms-relay-server serve " % PREFIX in unit
    (tmp_path / "sms-relay-server.service").write_text(unit.replace(PREFIX, prefix))
    verified = subprocess.run([analyze, "verify", str(tmp_path / "sms-relay-server.service")],
                              capture_output=True, text=True, timeout=60, env=env)
    assert verified.returncode == 0 and "sms-relay-server" not in verified.stderr, verified.stderr
    command = os.path.join(prefix, "bin", "sms-relay-server")
    shown = subprocess.run([command, "serve", "--help"], capture_output=True, text=True, timeout=30, env=env)
    assert shown.returncode == 0 and "examples:" in shown.stdout, shown.stderr
    imported = subprocess.run([os.path.join(prefix, "bin", "python3"), "-c", "import gsmmodem, sms_relay_server.service.serve"],
                              capture_output=True, text=True, timeout=30, env=env)
    assert imported.returncode == 0, imported.stderr
