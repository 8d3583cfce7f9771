"""Static types: the extension's stubs match the module, users' programs are
checked against them, and importing still loads the extension next to them."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from helpers import DRIVER_DIR, EXTENSION_DIR, run_python_json

STUB_DIR = os.path.join(EXTENSION_DIR, "sms_relay")
# pyserial ships no types; the stubs name its module only.
MYPY_CONFIG = "[mypy]\n[mypy-serial.*]\nignore_missing_imports = True\n"


def require_mypy():
    if sys.executable != "/usr/bin/python3":
        pytest.skip("mypy runs once, under Debian's python3")
    if shutil.which("mypy") is None:
        pytest.skip("mypy is not installed")


def run_mypy(arguments, tmp_path, module="mypy"):
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([EXTENSION_DIR, DRIVER_DIR]))
    flag = "--mypy-config-file" if module == "mypy.stubtest" else "--config-file"
    return subprocess.run(
        [sys.executable, "-m", module, flag, str(config), *arguments],
        capture_output=True, text=True, timeout=300, cwd=str(tmp_path), env=env,
    )


def test_import_loads_the_extension_beside_its_stubs():
    assert sorted(os.listdir(STUB_DIR)) == ["__init__.pyi", "py.typed", "send_sms.pyi"]
    files = run_python_json(
        """
        import json, sms_relay, sms_relay.send_sms as module
        print(json.dumps([sms_relay.__file__, module.send_sms.__module__, module.BAUDRATE]))
        """
    )
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert files == [os.path.join(EXTENSION_DIR, "sms_relay" + suffix), "sms_relay.send_sms", 115200]


@pytest.mark.once
@pytest.mark.slow
def test_stubs_match_the_module(tmp_path):
    require_mypy()
    # Naming the package checks its submodule sms_relay.send_sms too.
    result = run_mypy(["sms_relay"], tmp_path, module="mypy.stubtest")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 modules" in result.stdout


USER_PROGRAM = """
    import sms_relay.send_sms as sms
    from gsmmodem.modem import GsmModem, SentSms
    from sms_relay.send_sms import send_sms, serial_ports

    sms.PIN = "1234"
    sms.BAUDRATE = 9600
    ports: list[str] = serial_ports()
    status: int = send_sms({number}, "disk full on db1")
    delivered: bool = status == SentSms.DELIVERED
    modem = GsmModem(ports[0], sms.BAUDRATE)
    modem.connect(sms.PIN)
    rssi: int = modem.waitForNetworkCoverage(30)
    sent: SentSms = modem.sendSms("+4915112345678", "hello")
    modem.close()
"""


@pytest.mark.once
@pytest.mark.slow
@pytest.mark.parametrize(
    "number, error",
    [
        ('"+4915112345678"', None),
        ("4915112345678", 'Argument 1 to "send_sms" has incompatible type "int"; expected "str"'),
    ],
    ids=["correct", "int-number"],
)
def test_a_user_program_is_type_checked(tmp_path, number, error):
    require_mypy()
    program = tmp_path / "alert.py"
    program.write_text(textwrap.dedent(USER_PROGRAM.format(number=number)))
    result = run_mypy(["--strict", str(program)], tmp_path)
    if error is None:
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode == 1 and error in result.stdout, result.stdout + result.stderr


@pytest.mark.once
@pytest.mark.slow
def test_the_driver_passes_strict_checks(tmp_path):
    require_mypy()
    result = run_mypy(["--strict", "-p", "gsmmodem"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
