"""The distribution: its public API, what importing it costs, and that it installs."""

import ast
import inspect
import json
import os
import shutil
import subprocess
import sys

import pytest

import gsmmodem
from gsmmodem import exceptions
from gsmmodem.modem import GsmModem, SentSms

DRIVER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(gsmmodem.__file__)))
PACKAGE_DIR = os.path.join(DRIVER_DIR, "gsmmodem")


@pytest.mark.parametrize(
    "name, base",
    [
        ("GsmModemException", Exception),
        ("TimeoutException", exceptions.GsmModemException),
        ("InvalidStateException", exceptions.GsmModemException),
        ("CommandError", exceptions.GsmModemException),
        ("CmeError", exceptions.CommandError),
        ("CmsError", exceptions.CommandError),
        ("SecurityException", exceptions.CmeError),
        ("PinRequiredError", exceptions.SecurityException),
        ("IncorrectPinError", exceptions.SecurityException),
        ("PukRequiredError", exceptions.SecurityException),
        ("PinRefusedBeforeError", exceptions.IncorrectPinError),
        ("LastPinAttemptError", exceptions.SecurityException),
        ("SmscNumberUnknownError", exceptions.CmsError),
    ],
)
def test_exception_hierarchy(name, base):
    assert issubclass(getattr(exceptions, name), base)


@pytest.mark.parametrize(
    "make, fields",
    [
        (lambda: exceptions.PinRequiredError("AT+CPIN?"), ("AT+CPIN?", "CME", 11)),
        (lambda: exceptions.IncorrectPinError("AT+CPIN=..."), ("AT+CPIN=...", "CME", 16)),
        (lambda: exceptions.PukRequiredError("AT+CPIN?"), ("AT+CPIN?", "CME", 12)),
        (lambda: exceptions.SmscNumberUnknownError("AT+CMGS=20"), ("AT+CMGS=20", "CMS", 330)),
        (lambda: exceptions.CmeError("AT+CREG?", 30), ("AT+CREG?", "CME", 30)),
        (lambda: exceptions.CommandError("AT+X"), ("AT+X", None, None)),
    ],
)
def test_command_errors_carry_command_type_and_code(make, fields):
    error = make()
    assert (error.command, error.type, error.code) == fields


def test_timeout_exception_keeps_its_data():
    assert exceptions.TimeoutException(["RING"]).data == ["RING"]
    assert exceptions.TimeoutException().data is None


def test_sent_sms_statuses():
    sent = SentSms("+4915112345678", "hi", 7)
    assert (SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED) == (0, 1, 2)
    assert (sent.number, sent.text, sent.reference, sent.status) == ("+4915112345678", "hi", 7, SentSms.ENROUTE)


@pytest.mark.parametrize(
    "function, defaults",
    [
        (GsmModem.__init__, {"baudrate": 115200, "command_timeout": 5.0, "prompt_timeout": 5.0,
                             "submit_timeout": 60.0, "probe_timeout": 2.7}),
        (GsmModem.connect, {"pin": None}),
        (GsmModem.waitForNetworkCoverage, {"timeout": None}),
        (GsmModem.sendSms, {"waitForDeliveryReport": False, "deliveryTimeout": 15}),
    ],
)
def test_defaults(function, defaults):
    parameters = inspect.signature(function).parameters
    assert {name: parameters[name].default for name in defaults} == defaults


def test_import_pulls_in_nothing_beyond_pyserial():
    # Start-up time matters (a program sends one message and exits), and a
    # module like threading or logging is costly to import.
    code = (
        "import json, sys; sys.path.insert(0, %r); import serial; before = set(sys.modules);"
        "from gsmmodem.modem import GsmModem, SentSms; import gsmmodem.exceptions;"
        "print(json.dumps(sorted(set(sys.modules) - before)))" % DRIVER_DIR
    )
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    added = json.loads(output.stdout)
    assert added and [name for name in added if name.split(".")[0] != "gsmmodem"] == []
    # The command line is loaded only by the command itself.
    assert [name for name in added if name.startswith("gsmmodem.cli")] == []


SOURCES = sorted(
    os.path.relpath(os.path.join(folder, name), PACKAGE_DIR)
    for folder, _, names in os.walk(PACKAGE_DIR)
    for name in names
    if name.endswith(".py")
)


@pytest.mark.parametrize("name", SOURCES)
def test_source_parses_as_python_3_8(name):
    with open(os.path.join(PACKAGE_DIR, name), encoding="utf-8") as source:
        ast.parse(source.read(), name, feature_version=(3, 8))


@pytest.mark.slow
def test_installs_with_pip(tmp_path):
    setuptools = pytest.importorskip("setuptools")
    major = int(setuptools.__version__.split(".")[0])
    if major < 61:
        # Offline, pip cannot fetch a newer one into an isolated build.
        pytest.skip("building from pyproject.toml metadata needs setuptools 61 or later")
    if major < 70:
        pytest.importorskip("wheel", reason="setuptools before 70 builds wheels with the wheel package")
    # A copy, so that the build leaves nothing behind in the source tree.
    source = tmp_path / "source"
    shutil.copytree(DRIVER_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    target = tmp_path / "target"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps", "--no-index",
         "--target", str(target), str(source)],
        check=True, capture_output=True, timeout=300,
    )
    code = (
        "import json, sys; sys.path.insert(0, %r); from importlib import metadata;"
        "import gsmmodem.modem, gsmmodem.exceptions;"
        "print(json.dumps([gsmmodem.modem.__file__, metadata.version('sms-relay-gsmmodem'),"
        " metadata.requires('sms-relay-gsmmodem')]))" % str(target)
    )
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    module_file, version, requires = json.loads(output.stdout)
    assert module_file.startswith(str(target))
    assert version == "0.1.0"
    assert [requirement.translate({ord(c): None for c in " ()"}) for requirement in requires] == ["pyserial>=3.0"]
    assert (target / "gsmmodem" / "py.typed").exists()
    # The console script runs the command line.
    script = subprocess.run(
        [sys.executable, str(target / "bin" / "gsmmodem"), "send", "--help"],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(target), os.environ.get("PYTHONPATH")]))),
        capture_output=True, text=True, timeout=60,
    )
    assert script.returncode == 0 and "GSMMODEM_PIN" in script.stdout, script.stderr


@pytest.mark.once  # Debian's mypy checks the sources the same way whichever interpreter runs the tests
@pytest.mark.slow
def test_type_checks():
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("mypy is not installed")
    result = subprocess.run(
        [mypy, "--ignore-missing-imports", "--no-incremental", "--cache-dir", os.devnull, PACKAGE_DIR],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
