"""send_sms(): trying the ports, sending through the chosen modem, cleanup.

Fake modem classes are bound as GsmModem on the module, as a caller
configuring the system would; each records the calls made on it."""

import sys
import traceback
import types

import pytest

import sms_relay.send_sms as module
from sms_relay.send_sms import send_sms

STATUS = object()


class Boom(Exception):
    """An ordinary failure of the modem package."""


class CloseFailed(Exception):
    pass


class SentMessage:
    """What the fake sendSms returns; reading status is traced."""

    def __init__(self, port, steps, trace):
        self.port, self.steps, self.trace = port, steps, trace

    @property
    def status(self):
        self.trace.append(("status", self.port))
        value = self.steps.get("status", STATUS)
        if isinstance(value, BaseException):
            raise value
        return value


def make_modem_class(behaviour, trace):
    """A GsmModem stand-in: behaviour[port][step] is an exception to raise at
    that step, or for "status" a value; "falsy" makes the object false."""

    class FakeModem:
        def __init__(self, port, baudrate):
            trace.append(("init", port, baudrate))
            self.port = port
            self.steps = behaviour.get(port, {})
            self.fail("init")

        def fail(self, step):
            error = self.steps.get(step)
            if isinstance(error, BaseException):
                raise error

        def __bool__(self):
            self.fail("bool")
            return not self.steps.get("falsy", False)

        def connect(self, pin):
            trace.append(("connect", self.port, pin))
            self.fail("connect")

        def waitForNetworkCoverage(self, timeout):
            trace.append(("coverage", self.port, timeout))
            self.fail("coverage")
            return 20

        def sendSms(self, number, text, **keywords):
            trace.append(("send", self.port, number, text, list(keywords.items())))
            self.fail("send")
            return SentMessage(self.port, self.steps, trace)

        def close(self):
            trace.append(("close", self.port))
            self.fail("close")

    return FakeModem


@pytest.fixture
def machine(monkeypatch):
    """Binds serial_ports and GsmModem on the module to a described set of
    ports; returns the trace of calls."""
    trace = []

    def describe(behaviour, ports=None):
        names = list(behaviour) if ports is None else ports
        monkeypatch.setattr(module, "serial_ports", lambda: names)
        monkeypatch.setattr(module, "GsmModem", make_modem_class(behaviour, trace))
        return trace

    return describe


KEYWORDS = [("waitForDeliveryReport", False), ("deliveryTimeout", 30)]


def sent_through(port):
    return [
        ("send", port, "+4915112345678", "disk full on db1", KEYWORDS),
        ("status", port),
        ("close", port),
    ]


def tried(port, connect=True, coverage=True):
    steps = [("init", port, 115200)]
    if connect:
        steps.append(("connect", port, None))
    if coverage:
        steps.append(("coverage", port, 30))
    return steps


CASES = [
    pytest.param({}, [], ("raise", Exception, "Gsm Device Not Found"), id="no-ports"),
    pytest.param(
        {"A": {}},
        tried("A") + sent_through("A"),
        ("return", STATUS),
        id="one-good-port",
    ),
    pytest.param(
        {"A": {}, "B": {}},
        tried("A") + sent_through("A"),
        ("return", STATUS),
        id="two-good-ports-first-wins",
    ),
    pytest.param(
        {"A": {"connect": Boom("no answer")}, "B": {}},
        tried("A", coverage=False) + tried("B") + sent_through("B"),
        ("return", STATUS),
        id="only-second-answers",
    ),
    pytest.param(
        {"A": {"coverage": Boom("no network")}, "B": {"coverage": Boom("no network")}},
        tried("A") + tried("B") + sent_through("B"),
        ("return", STATUS),
        id="none-connects-last-is-used",
    ),
    pytest.param(
        {"A": {"connect": Boom("no answer"), "send": Boom("not connected")}},
        tried("A", coverage=False)
        + [("send", "A", "+4915112345678", "disk full on db1", KEYWORDS), ("close", "A")],
        ("raise", Boom, "not connected"),
        id="failed-connect-then-failed-send",
    ),
    pytest.param(
        {"A": {"connect": KeyboardInterrupt()}, "B": {}},
        tried("A", coverage=False),
        ("raise", KeyboardInterrupt, ""),
        id="keyboard-interrupt-in-connect",
    ),
    pytest.param(
        {"A": {"coverage": SystemExit(3)}, "B": {}},
        tried("A"),
        ("raise", SystemExit, "3"),
        id="system-exit-in-coverage",
    ),
    pytest.param(
        {"A": {"connect": GeneratorExit()}, "B": {}},
        tried("A", coverage=False),
        ("raise", GeneratorExit, ""),
        id="generator-exit-in-connect",
    ),
    pytest.param(
        {"A": {"connect": Boom()}, "B": {"init": ValueError("bad port")}, "C": {}},
        tried("A", coverage=False) + [("init", "B", 115200)],
        ("raise", ValueError, "bad port"),
        id="constructor-fails-on-second-port",
    ),
    pytest.param(
        {"A": {"falsy": True}},
        tried("A"),
        ("raise", Exception, "Gsm Device Not Found"),
        id="false-modem",
    ),
    pytest.param(
        {"A": {"bool": RuntimeError("no truth")}},
        tried("A"),
        ("raise", RuntimeError, "no truth"),
        id="truth-test-raises",
    ),
    pytest.param(
        {"A": {"send": Boom("submission failed")}},
        tried("A") + [("send", "A", "+4915112345678", "disk full on db1", KEYWORDS), ("close", "A")],
        ("raise", Boom, "submission failed"),
        id="send-raises",
    ),
    pytest.param(
        {"A": {"status": Boom("status unreadable")}},
        tried("A") + sent_through("A"),
        ("raise", Boom, "status unreadable"),
        id="status-raises",
    ),
    pytest.param(
        {"A": {"close": CloseFailed("port gone")}},
        tried("A") + sent_through("A"),
        ("raise", CloseFailed, "port gone"),
        id="close-raises-after-success",
    ),
    pytest.param(
        {"A": {"status": 2}},
        tried("A") + sent_through("A"),
        ("return", 2),
        id="status-returned-unchanged",
    ),
]


@pytest.mark.parametrize("behaviour, expected_trace, outcome", CASES)
def test_ports_are_tried_in_order(machine, behaviour, expected_trace, outcome):
    trace = machine(behaviour)
    if outcome[0] == "return":
        assert send_sms("+4915112345678", "disk full on db1") is outcome[1]
    else:
        with pytest.raises(outcome[1]) as raised:
            send_sms("+4915112345678", "disk full on db1")
        assert type(raised.value) is outcome[1]
        assert str(raised.value) == outcome[2]
        entries = traceback.extract_tb(raised.value.__traceback__)
        assert (entries[1].filename, entries[1].name) == (module.__file__, "send_sms")
    assert trace == expected_trace


def test_send_and_close_both_fail(machine):
    send_error = Boom("submission failed")
    machine({"A": {"send": send_error, "close": CloseFailed("port gone")}})
    with pytest.raises(CloseFailed) as raised:
        send_sms("+1", "t")
    assert raised.value.__context__ is send_error
    # the send error keeps its own traceback, down to the modem's frame
    assert traceback.extract_tb(send_error.__traceback__)[-1].name == "fail"


def test_send_error_reaches_the_caller_with_its_traceback(machine):
    machine({"A": {"send": Boom("submission failed")}})
    with pytest.raises(Boom) as raised:
        send_sms("+1", "t")
    names = [entry.name for entry in traceback.extract_tb(raised.value.__traceback__)]
    assert names[1:] == ["send_sms", "sendSms", "fail"]


@pytest.mark.parametrize(
    "ports, error",
    [
        (lambda: 42, TypeError),
        (lambda: (_ for _ in ()).throw(OSError("scan failed")), OSError),
    ],
    ids=["not-iterable", "iteration-raises"],
)
def test_port_list_errors_reach_the_caller(monkeypatch, ports, error):
    monkeypatch.setattr(module, "serial_ports", ports)
    with pytest.raises(error):
        send_sms("+1", "t")


def test_serial_ports_error_reaches_the_caller(monkeypatch):
    failure = PermissionError("scan refused")

    def failing():
        raise failure

    monkeypatch.setattr(module, "serial_ports", failing)
    with pytest.raises(PermissionError) as raised:
        send_sms("+1", "t")
    assert raised.value is failure


@pytest.mark.parametrize(
    "deleted, ports, expected",
    [
        ("serial_ports", None, "name 'serial_ports' is not defined"),
        ("GsmModem", ["A"], "name 'GsmModem' is not defined"),
        ("BAUDRATE", ["A"], "name 'BAUDRATE' is not defined"),
        ("GsmModem", [], "Gsm Device Not Found"),
        ("BAUDRATE", [], "Gsm Device Not Found"),
    ],
)
def test_missing_globals(machine, monkeypatch, deleted, ports, expected):
    machine({name: {} for name in ports or []})
    monkeypatch.delattr(module, deleted)
    with pytest.raises(Exception) as raised:
        send_sms("+1", "t")
    assert str(raised.value) == expected


def test_lookup_order_gsmmodem_before_baudrate(machine, monkeypatch):
    machine({"A": {}})
    monkeypatch.delattr(module, "BAUDRATE")
    monkeypatch.delattr(module, "GsmModem")
    with pytest.raises(NameError, match="GsmModem"):
        send_sms("+1", "t")


def test_missing_pin_fails_every_connect_quietly(machine, monkeypatch):
    trace = machine({"A": {}, "B": {}})
    monkeypatch.delattr(module, "PIN")
    assert send_sms("+1", "t") is STATUS
    assert [step[0] for step in trace] == ["init", "init", "send", "status", "close"]
    assert trace[-1] == ("close", "B")


def test_settings_are_read_at_every_use(machine, monkeypatch):
    trace = machine({"A": {"connect": Boom()}, "B": {}})
    monkeypatch.setattr(module, "BAUDRATE", 9600)
    monkeypatch.setattr(module, "PIN", "1234")
    original = module.GsmModem

    class Rebinding(original):
        def __init__(self, port, baudrate):
            super().__init__(port, baudrate)
            module.BAUDRATE = 19200  # seen by the next port of this same call

        def __getattribute__(self, name):
            if name == "connect":
                module.PIN = "5678"  # PIN is looked up after connect
            return super().__getattribute__(name)

    monkeypatch.setattr(module, "GsmModem", Rebinding)
    send_sms("+1", "t")
    assert trace[:2] == [("init", "A", 9600), ("connect", "A", "5678")]
    assert trace[2] == ("init", "B", 19200)


def test_a_module_global_named_exception_changes_nothing(machine, monkeypatch):
    trace = machine({"A": {"connect": RuntimeError("odd")}, "B": {}})
    monkeypatch.setattr(module, "Exception", ValueError, raising=False)
    assert send_sms("+1", "t") is STATUS
    assert trace[-1] == ("close", "B")
    machine({})
    with pytest.raises(Exception) as raised:
        send_sms("+1", "t")
    assert type(raised.value) is Exception


def test_discarded_connect_errors_leave_nothing_behind(machine):
    send_error = Boom("send failed")
    machine({"A": {"connect": Boom("discarded")}, "B": {"connect": Boom("discarded"), "send": send_error}})
    handled = KeyError("the caller's own")
    try:
        raise handled
    except KeyError:
        with pytest.raises(Boom):
            send_sms("+1", "t")
        assert sys.exc_info()[1] is handled
    assert send_error.__context__ is handled

    machine({"A": {"connect": Boom("discarded"), "send": Boom("send failed")}})
    with pytest.raises(Boom) as raised:
        send_sms("+1", "t")
    assert raised.value.__context__ is None


def test_keywords_are_fresh_for_every_call(machine, monkeypatch):
    received = []

    class Mutating:
        def __init__(self, port, baudrate):
            pass

        def connect(self, pin):
            pass

        def waitForNetworkCoverage(self, timeout):
            pass

        def sendSms(self, number, text, **keywords):
            received.append(dict(keywords))
            keywords["deliveryTimeout"] = 99
            keywords.clear()
            return types.SimpleNamespace(status=0)

        def close(self):
            pass

    machine({"A": {}})
    monkeypatch.setattr(module, "GsmModem", Mutating)
    send_sms("+1", "t")
    send_sms("+1", "t")
    assert received == [dict(KEYWORDS), dict(KEYWORDS)]


def test_arguments_pass_through_unchanged(machine):
    trace = machine({"A": {"status": "delivered-ish"}})
    text = "ünïcödé ✓"
    assert send_sms(phone_number=4915112345678, text=text) == "delivered-ish"
    send = next(step for step in trace if step[0] == "send")
    assert send[2] == 4915112345678 and send[3] is text


def test_connect_attribute_missing_is_discarded(machine, monkeypatch):
    class NoConnect:
        def __init__(self, port, baudrate):
            self.port = port

        def sendSms(self, number, text, **keywords):
            return types.SimpleNamespace(status=self.port)

        def close(self):
            pass

    machine({"A": {}, "B": {}})
    monkeypatch.setattr(module, "GsmModem", NoConnect)
    assert send_sms("+1", "t") == "B"
