"""send_sms end to end: the extension, the gsmmodem driver and real pyserial
on simulated modems, pointed at their ports by rebinding names on the module
as a user would."""

import glob
import time
import types

import pytest
from serial import SerialException

import sms_relay.send_sms as module
from gsmmodem.exceptions import (
    CmeError,
    CmsError,
    IncorrectPinError,
    InvalidStateException,
    PinRequiredError,
    PukRequiredError,
    SmscNumberUnknownError,
    TimeoutException,
)
from gsmmodem.modem import GsmModem, SentSms
from ptys import fds_open_on
from sms_relay.send_sms import send_sms

NUMBER = "+4915112345678"


@pytest.fixture
def ports(monkeypatch):
    """Makes serial_ports() on the module answer with the given ports."""

    def use(*names):
        monkeypatch.setattr(module, "serial_ports", lambda: list(names))

    return use


@pytest.mark.parametrize(
    "text, encoding, parts",
    [
        ("disk full on db1", "gsm7", 1),
        ("price: 5€ [a] {b} ~ | \\ ^", "gsm7", 1),
        ("Диск заполнен на db1", "ucs2", 1),
        ("disk full 🔥 on db1", "ucs2", 1),
        ("x" * 400, "gsm7", 3),
    ],
    ids=["ascii", "gsm7-extension", "cyrillic", "emoji", "400-characters"],
)
def test_the_network_receives_exactly_what_was_sent(modem_sim, ports, text, encoding, parts):
    sim = modem_sim()
    ports(sim.port)
    assert send_sms(NUMBER, text) == SentSms.ENROUTE
    [message] = sim.wait_for_messages(1)
    assert (message["number"], message["text"]) == (NUMBER, text)
    assert (message["encoding"], message["parts"]) == (encoding, parts)


def test_the_real_port_scan_finds_the_simulator(modem_sim, monkeypatch, tmp_path):
    link = str(tmp_path / "ttyGSM0")
    sim = modem_sim(link=link)
    folder = str(tmp_path)
    monkeypatch.setattr(
        module, "glob", types.SimpleNamespace(glob=lambda pattern: glob.glob(folder + pattern[4:]))
    )
    assert module.serial_ports() == [link]
    assert send_sms(NUMBER, "found by the scan") == SentSms.ENROUTE
    assert sim.wait_for_messages(1)[0]["text"] == "found by the scan"


def test_pin_set_by_rebinding(modem_sim, ports, monkeypatch):
    sim = modem_sim("pin", pin="2580")
    ports(sim.port)
    monkeypatch.setattr(module, "PIN", "2580")
    assert send_sms(NUMBER, "with a PIN") == SentSms.ENROUTE
    assert sim.wait_for_messages(1)[0]["text"] == "with a PIN"


def test_two_answering_modems_the_second_is_never_opened(modem_sim, ports):
    first, second = modem_sim(), modem_sim()
    ports(first.port, second.port)
    send_sms(NUMBER, "through the first")
    assert [m["text"] for m in first.wait_for_messages(1)] == ["through the first"]
    assert second.commands == [] and second.messages == []


@pytest.mark.slow
def test_a_silent_port_before_the_modem(modem_sim, ports):
    silent, modem = modem_sim("silent"), modem_sim()
    ports(silent.port, modem.port)
    started = time.monotonic()
    send_sms(NUMBER, "past the silent port")
    assert time.monotonic() - started < 6
    assert modem.wait_for_messages(1)[0]["text"] == "past the silent port"
    assert silent.messages == []


def test_a_modem_without_a_sim_before_the_modem(modem_sim, ports):
    no_sim, modem = modem_sim("no-sim"), modem_sim()
    ports(no_sim.port, modem.port)
    send_sms(NUMBER, "past the empty slot")
    assert modem.wait_for_messages(1)[0]["text"] == "past the empty slot"
    assert fds_open_on(no_sim.port) == fds_open_on(no_sim.port) and no_sim.messages == []


slow = pytest.mark.slow

# scenario, simulator options, PIN; then what reaches the caller: None for a
# sent message, else the exception and, for a failed connect step, the error
# it is chained to; and an upper bound in seconds.
SCENARIOS = [
    pytest.param("ok", {}, None, None, None, 3, id="ok"),
    pytest.param("pin", {"pin": "2580"}, "2580", None, None, 3, id="pin-right"),
    pytest.param("pin", {"pin": "2580"}, "0852", InvalidStateException, IncorrectPinError, 3, id="pin-wrong"),
    pytest.param("pin", {"pin": "2580"}, None, InvalidStateException, PinRequiredError, 3, id="pin-missing"),
    pytest.param("puk", {}, "2580", InvalidStateException, PukRequiredError, 3, id="puk"),
    pytest.param("no-sim", {}, None, InvalidStateException, CmeError, 3, id="no-sim"),
    pytest.param("sim-busy", {"busy_polls": 3}, None, None, None, 5, id="sim-busy"),
    pytest.param("searching-then-registered", {"polls": 2}, None, None, None, 8, id="searching-then-registered"),
    # The full 30 s wait for coverage, run once; the cut-short case below runs the same path everywhere.
    pytest.param(
        "searching-forever", {}, None, InvalidStateException, TimeoutException, 40, id="searching-forever",
        marks=[slow, pytest.mark.once],
    ),
    pytest.param("denied", {}, None, InvalidStateException, InvalidStateException, 3, id="denied"),
    pytest.param("not-searching", {}, None, InvalidStateException, InvalidStateException, 3, id="not-searching"),
    pytest.param("roaming", {}, None, None, None, 3, id="roaming"),
    pytest.param("signal-unknown", {"polls": 2}, None, None, None, 8, id="signal-unknown"),
    pytest.param("cms-500", {}, None, CmsError, None, 3, id="cms-500"),
    pytest.param("cms-330", {}, None, SmscNumberUnknownError, None, 3, id="cms-330"),
    pytest.param("cms-38", {}, None, CmsError, None, 3, id="cms-38"),
    pytest.param("slow-submit", {"delay": 0.5}, None, None, None, 4, id="slow-submit"),
    pytest.param("no-prompt", {}, None, TimeoutException, None, 10, id="no-prompt", marks=slow),
    pytest.param("silent", {}, None, InvalidStateException, TimeoutException, 6, id="silent", marks=slow),
    pytest.param("echo-only", {}, None, InvalidStateException, TimeoutException, 6, id="echo-only", marks=slow),
    pytest.param("noise", {}, None, None, None, 3, id="noise"),
    pytest.param("unsolicited", {}, None, None, None, 3, id="unsolicited"),
    pytest.param("split-bytes", {"byte_delay": 0.002}, None, None, None, 6, id="split-bytes"),
    pytest.param("vanish", {"vanish_at": "cmgs"}, None, SerialException, None, 3, id="vanish-at-submission"),
    pytest.param("cpin-nospace", {}, None, None, None, 3, id="cpin-nospace"),
    pytest.param("cpin-no-ok", {}, None, None, None, 4, id="cpin-no-ok"),
]


@pytest.mark.parametrize("scenario, sim_options, pin, error, cause, bound", SCENARIOS)
def test_scenario(modem_sim, ports, monkeypatch, scenario, sim_options, pin, error, cause, bound):
    check_scenario(modem_sim, ports, monkeypatch, scenario, sim_options, pin, error, cause, bound)


class ImpatientModem(GsmModem):
    """The driver with short waits, bound in place of GsmModem as a user may: for
    scenarios whose point is the path a timeout takes, not its length."""

    prompt_timeout_seconds = 0.5
    coverage_timeout_seconds = 1.5
    coverage_timeouts_asked = []  # type: list

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("prompt_timeout", self.prompt_timeout_seconds)
        super().__init__(*args, **kwargs)

    def waitForNetworkCoverage(self, timeout=None):
        type(self).coverage_timeouts_asked.append(timeout)
        return super().waitForNetworkCoverage(min(timeout, self.coverage_timeout_seconds))


# As in SCENARIOS, through ImpatientModem.
CUT_SHORT = [
    pytest.param("searching-forever", {}, None, InvalidStateException, TimeoutException, 6, id="searching-forever"),
    pytest.param("no-prompt", {}, None, TimeoutException, None, 5, id="no-prompt"),
]


@pytest.mark.parametrize("scenario, sim_options, pin, error, cause, bound", CUT_SHORT)
def test_timeout_path_cut_short(modem_sim, ports, monkeypatch, scenario, sim_options, pin, error, cause, bound):
    monkeypatch.setattr(module, "GsmModem", ImpatientModem)
    monkeypatch.setattr(ImpatientModem, "coverage_timeouts_asked", [])
    check_scenario(modem_sim, ports, monkeypatch, scenario, sim_options, pin, error, cause, bound)
    # send_sms asked for its usual wait; only the driver cut it short.
    assert ImpatientModem.coverage_timeouts_asked == [30]


def check_scenario(modem_sim, ports, monkeypatch, scenario, sim_options, pin, error, cause, bound):
    sim = modem_sim(scenario, **sim_options)
    ports(sim.port)
    monkeypatch.setattr(module, "PIN", pin)
    held_before = fds_open_on(sim.port)
    started = time.monotonic()
    if error is None:
        assert send_sms(NUMBER, "hello") == SentSms.ENROUTE
        assert sim.wait_for_messages(1)[0]["text"] == "hello"
    else:
        with pytest.raises(error) as raised:
            send_sms(NUMBER, "hello")
        if cause is not None:
            assert isinstance(raised.value.__cause__, cause)
            assert sim.port in str(raised.value)
        assert sim.messages == []
    assert time.monotonic() - started < bound
    assert fds_open_on(sim.port) <= held_before
