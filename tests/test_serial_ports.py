"""serial_ports(): candidate names per platform, probing, and error filtering.

The platform, glob and pyserial are rebound on the module, as a caller may
do; no test opens a real serial device."""

import builtins
import os
import sys
import traceback
import types

import pytest
import serial

import sms_relay.send_sms as module
from sms_relay.send_sms import serial_ports

LINUX_PATTERN = "/dev/tty[A-Za-z]*"
DARWIN_PATTERN = "/dev/tty.*"


class FakeSerialModule(types.ModuleType):
    """Stands in for pyserial: opening a name does what `behaviour` says."""

    class SerialException(OSError):
        pass

    def __init__(self, behaviour=None):
        super().__init__("serial")
        self.behaviour = behaviour or {}
        self.log = []
        fake = self

        class Port:
            def __init__(self, name):
                self.name = name

            def close(self):
                fake.log.append(("close", self.name))
                failure = fake.behaviour.get(self.name, {}).get("close")
                if failure is not None:
                    raise failure

        def open_port(name, *args, **kwargs):
            assert not args and not kwargs
            fake.log.append(("open", name))
            failure = fake.behaviour.get(name, {}).get("open")
            if failure is not None:
                raise failure
            return Port(name)

        self.Serial = open_port


class FakeGlob:
    def __init__(self, names):
        self.names = names
        self.patterns = []

    def glob(self, pattern):
        self.patterns.append(pattern)
        return self.names


@pytest.fixture
def machine(monkeypatch):
    """Rebinds sys, glob and serial on the module to a described machine."""

    def describe(platform, names=(), behaviour=None):
        fake_serial = FakeSerialModule(behaviour)
        fake_glob = FakeGlob(list(names))
        monkeypatch.setattr(module, "sys", types.SimpleNamespace(platform=platform))
        monkeypatch.setattr(module, "glob", fake_glob)
        monkeypatch.setattr(module, "serial", fake_serial)
        return types.SimpleNamespace(serial=fake_serial, glob=fake_glob)

    return describe


@pytest.mark.parametrize(
    "platform, pattern",
    [
        ("linux", LINUX_PATTERN),
        ("linux2", LINUX_PATTERN),
        ("linux-whatever", LINUX_PATTERN),
        ("cygwin", LINUX_PATTERN),
        ("darwin", DARWIN_PATTERN),
    ],
)
def test_glob_platforms(machine, platform, pattern):
    fake = machine(platform, ["/dev/ttyB", "/dev/ttyA", "/dev/ttyC"])
    assert serial_ports() == ["/dev/ttyB", "/dev/ttyA", "/dev/ttyC"]
    assert fake.glob.patterns == [pattern]
    assert fake.serial.log == [
        ("open", "/dev/ttyB"), ("close", "/dev/ttyB"),
        ("open", "/dev/ttyA"), ("close", "/dev/ttyA"),
        ("open", "/dev/ttyC"), ("close", "/dev/ttyC"),
    ]


@pytest.mark.parametrize("platform", ["win32", "windows-anything"])
def test_windows_tries_com1_to_com256_in_numeric_order(machine, platform):
    not_there = {"open": FakeSerialModule.SerialException("could not open port")}
    present = {"COM3", "COM10", "COM9", "COM256"}
    names = [f"COM{number}" for number in range(1, 257)]
    fake = machine(platform, behaviour={name: not_there for name in names if name not in present})
    assert serial_ports() == ["COM3", "COM9", "COM10", "COM256"]
    assert [name for action, name in fake.serial.log if action == "open"] == names
    assert fake.glob.patterns == []


@pytest.mark.parametrize("platform", ["sunos5", "", "aix", "freebsd13", "Linux", "emscripten"])
def test_unsupported_platform(machine, platform):
    fake = machine(platform, ["/dev/ttyS0"])
    with pytest.raises(OSError) as raised:
        serial_ports()
    assert type(raised.value) is OSError
    assert raised.value.args == ("Unsupported platform",)
    assert raised.value.errno is None
    assert fake.glob.patterns == [] and fake.serial.log == []


def test_platform_is_read_afresh_for_each_test(monkeypatch, machine):
    machine("linux", [])
    reads = []

    class CountingSys:
        @property
        def platform(self):
            reads.append(1)
            return "darwin"

    monkeypatch.setattr(module, "sys", CountingSys())
    serial_ports()
    assert len(reads) == 4  # win, linux, cygwin, darwin


def test_no_candidates_never_reads_serial(machine, monkeypatch):
    machine("linux", [])
    monkeypatch.delattr(module, "serial")
    assert serial_ports() == []


def test_each_call_returns_a_new_list_and_rescans(machine):
    fake = machine("linux", ["/dev/ttyA"])
    first = serial_ports()
    fake.serial.behaviour["/dev/ttyA"] = {"open": OSError("busy")}
    second = serial_ports()
    fake.serial.behaviour.clear()
    third = serial_ports()
    assert (first, second, third) == (["/dev/ttyA"], [], ["/dev/ttyA"])
    assert first is not third


@pytest.mark.parametrize(
    "behaviour",
    [
        {"open": OSError(13, "Permission denied")},
        {"open": FileNotFoundError(2, "No such file")},
        {"open": FakeSerialModule.SerialException("could not open")},
        {"close": OSError(5, "Input/output error")},
    ],
    ids=["open-oserror", "open-subclass", "open-serialexception", "close-oserror"],
)
def test_port_errors_are_skipped(machine, behaviour):
    fake = machine("linux", ["/dev/ttyA", "/dev/ttyB"], {"/dev/ttyA": behaviour})
    assert serial_ports() == ["/dev/ttyB"]
    closes = [name for action, name in fake.serial.log if action == "close"]
    assert closes.count("/dev/ttyA") == (1 if "close" in behaviour else 0)


def test_serial_exception_outside_oserror_is_skipped(machine, monkeypatch):
    class NotAnOSError(Exception):
        pass

    fake = machine("linux", ["/dev/ttyA", "/dev/ttyB"], {"/dev/ttyA": {"open": NotAnOSError()}})
    monkeypatch.setattr(fake.serial, "SerialException", NotAnOSError)
    assert serial_ports() == ["/dev/ttyB"]


def test_other_errors_end_the_scan(machine):
    error = ValueError("bad port name")
    machine("linux", ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"], {"/dev/ttyB": {"open": error}})
    with pytest.raises(ValueError) as raised:
        serial_ports()
    assert raised.value is error
    entries = traceback.extract_tb(raised.value.__traceback__)
    assert [(entry.filename, entry.name) for entry in entries[1:2]] == [
        (module.__file__, "serial_ports")
    ]


def test_caught_classes_are_read_when_the_error_happens(machine):
    class LateError(Exception):
        pass

    fake = machine("linux", ["/dev/ttyA", "/dev/ttyB"], {"/dev/ttyA": {"open": LateError()}})

    def open_and_rebind(name):
        fake.serial.SerialException = LateError
        return original(name)

    original = fake.serial.Serial
    fake.serial.Serial = open_and_rebind
    assert serial_ports() == ["/dev/ttyB"]


def test_serial_exception_that_is_no_exception_class(machine):
    probe_error = OSError("busy")
    fake = machine("linux", ["/dev/ttyA"], {"/dev/ttyA": {"open": probe_error}})
    fake.serial.SerialException = "not a class"
    with pytest.raises(TypeError) as raised:
        serial_ports()
    assert str(raised.value) == (
        "catching classes that do not inherit from BaseException is not allowed"
    )
    assert raised.value.__context__ is probe_error


@pytest.mark.parametrize("name", ["sys", "glob", "serial"])
def test_missing_global_is_a_name_error(machine, monkeypatch, name):
    machine("linux", ["/dev/ttyA"])
    monkeypatch.delattr(module, name)
    with pytest.raises(NameError) as raised:
        serial_ports()
    assert str(raised.value) == f"name '{name}' is not defined"
    if sys.version_info >= (3, 10):
        assert raised.value.name == name


def test_globals_fall_back_to_the_builtins(machine, monkeypatch):
    fake = machine("linux", ["/dev/ttyA"])
    monkeypatch.delattr(module, "glob")
    monkeypatch.setattr(builtins, "glob", fake.glob, raising=False)
    assert serial_ports() == ["/dev/ttyA"]


def test_swallowed_errors_leave_no_trace(machine):
    machine("linux", ["/dev/ttyA"], {"/dev/ttyA": {"open": OSError("busy")}})
    handled = KeyError("the caller's own")
    try:
        raise handled
    except KeyError:
        assert serial_ports() == []
        assert sys.exc_info()[1] is handled
        try:
            raise RuntimeError("later")
        except RuntimeError as later:
            assert later.__context__ is handled


def test_candidates_are_iterated_as_returned(machine, monkeypatch):
    fake = machine("linux")
    monkeypatch.setattr(fake.glob, "glob", lambda pattern: (name for name in ["/dev/ttyZ", "/dev/ttyA"]))
    assert serial_ports() == ["/dev/ttyZ", "/dev/ttyA"]


def test_real_pyserial_on_a_pseudo_terminal(monkeypatch):
    master, slave = os.openpty()
    try:
        slave_name = os.ttyname(slave)
        names = [slave_name, "/dev/ttyNoSuchDevice"]
        monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=lambda pattern: names))
        monkeypatch.setattr(module, "sys", types.SimpleNamespace(platform="linux"))
        assert module.serial is serial
        assert serial_ports() == [slave_name]
    finally:
        os.close(master)
        os.close(slave)
