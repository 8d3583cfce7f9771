"""Modems that are still starting, or answer their first commands in quirky ways,
when connect begins: each is waited for within its budget, then sends."""

import time

import pytest
from driver_fakes import open_scripted, Later, ScriptedSerial, at_port

import gsmmodem.atport
import gsmmodem.modem
from gsmmodem.atport import Command
from gsmmodem.exceptions import CommandError, TimeoutException
from gsmmodem.modem import GsmModem

OK = b"\r\nOK\r\n"
READY = b"\r\n+CPIN: READY\r\n"
STARTING = b"\r\n+CME ERROR: 515\r\n"
# A modem that reports its signal over and over while it starts.
STATUS_STREAM = tuple(Later(0.05 * step, b"\r\n^RSSI:17\r\n") for step in range(1, 80))


def healthy(**changes):
    """The script of a modem that answers everything, with ``changes`` applied."""
    script = {
        "AT": OK, "ATE0": OK, "AT+CMEE=1": OK, "AT+CPIN?": READY + OK, "AT+CMGF=0": OK,
        "AT+CGMI": b"\r\nACME\r\n" + OK, "AT+CGMM": b"\r\nStick 1\r\n" + OK,
        "AT+CREG?": b"\r\n+CREG: 0,1\r\n" + OK, "AT+CSQ": b"\r\n+CSQ: 21,99\r\n" + OK,
        "AT+CMGS=22": b"\r\n> ", "<pdu>": b"\r\n+CMGS: 7\r\n" + OK,
    }
    script.update(changes)
    return script


@pytest.fixture
def scripted_port(monkeypatch):
    """``scripted_port(script, **options)``: the ScriptedSerial that GsmModem.connect will open."""

    def make(script, **options):
        serial = ScriptedSerial(script, **options)
        open_scripted(monkeypatch, serial)
        return serial

    return make


# The modem's script and options, the PIN, then the most seconds connect may take.
STARTING_MODEMS = [
    pytest.param(healthy(), {}, None, 1.5, id="healthy"),
    # Older modems answer the SIM query without the OK that should end it.
    pytest.param(healthy(**{"AT+CPIN?": READY}), {}, None, 3.0, id="sim-ready-without-ok"),
    pytest.param(
        healthy(**{"AT+CPIN?": b"\r\n+CPIN: SIM PIN\r\n", 'AT+CPIN="2580"': OK}), {}, "2580", 3.0,
        id="sim-pin-without-ok",
    ),
    pytest.param(
        healthy(**{"AT+CPIN?": [STARTING, STARTING, READY + OK]}), {}, None, 3.0, id="initialising-cme-515"
    ),
    pytest.param(healthy(**{"ATE0": [STARTING, OK], "AT+CMGF=0": [STARTING, OK]}), {}, None, 3.0,
                 id="initialising-cme-515-later"),
    pytest.param(healthy(), {"asleep_for": 2.0}, None, 4.0, id="wakes-after-2-seconds"),
    pytest.param(healthy(AT=(OK,) + STATUS_STREAM), {"asleep_for": 0.1}, None, 3.0, id="streams-status-lines"),
]


@pytest.mark.parametrize("script, options, pin, bound", STARTING_MODEMS)
def test_starting_modem_connects_and_sends(scripted_port, script, options, pin, bound):
    serial = scripted_port(script, **options)
    modem = GsmModem("/dev/pts/fake", command_timeout=5.0)
    started = time.monotonic()
    modem.connect(pin)
    assert time.monotonic() - started < bound
    assert modem.waitForNetworkCoverage(5) == 21
    assert modem.sendSms("+4915112345678", "started").reference == 7
    modem.close()
    assert serial.lines[-2:-1] == ["AT+CMGS=22"]
    if pin is not None:
        assert 'AT+CPIN="%s"' % pin in serial.lines


def test_final_code_after_the_sim_state_ends_the_answer_at_once(scripted_port, monkeypatch):
    # However long the quiet period, a modem that does send OK is not kept waiting for it.
    monkeypatch.setattr(gsmmodem.atport, "ANSWER_QUIET", 10.0)
    scripted_port(healthy(**{"AT+CPIN?": (READY, Later(0.1, OK))}))
    modem = GsmModem("/dev/pts/fake", command_timeout=20.0)
    started = time.monotonic()
    modem.connect()
    assert time.monotonic() - started < 5.0
    modem.close()


def test_no_sim_state_and_no_final_code_still_times_out(scripted_port):
    # Without the +CPIN line there is no answer to accept.
    scripted_port(healthy(**{"AT+CPIN?": b"\r\n^RSSI:17\r\n"}))
    modem = GsmModem("/dev/pts/fake", command_timeout=0.5)
    with pytest.raises(TimeoutException, match="no answer to AT\\+CPIN\\?"):
        modem.connect()


@pytest.mark.parametrize("asleep_for", [0.0, 1.0, 2.0])
def test_probe_keeps_asking_until_its_budget_is_spent(asleep_for):
    port, serial = at_port({"AT": OK}, asleep_for=asleep_for)
    started = time.monotonic()
    port.probe(2.7)
    # Answered by the first try after the modem woke, not at the next of three fixed tries.
    assert time.monotonic() - started < asleep_for + 1.0
    assert all(line == "AT" for line in serial.lines)


def test_probe_reads_the_late_answer_of_an_earlier_try():
    # The first try is answered only after the second was sent and answered at once:
    # the late OK is read by the probe, not taken for the answer to the next command.
    port, serial = at_port({"AT": [Later(0.5, OK), OK], "AT+CMGF=0": Later(0.3, b"\r\nERROR\r\n")})
    started = time.monotonic()
    port.probe(2.7)
    assert time.monotonic() - started < 1.5
    assert len(serial.lines) == 2
    with pytest.raises(CommandError):
        port.command(Command("AT+CMGF=0"), 1.0)


def test_probe_waits_for_the_answers_to_echoed_tries():
    # A slow modem: it echoes each AT at once and answers it 0.45 s later, so the
    # second try is already echoed, and its OK still due, when the first is answered.
    port, serial = at_port({"AT": (b"AT\r", Later(0.45, OK)), "AT+CMGF=0": Later(0.3, b"\r\nERROR\r\n")})
    port.probe(2.7)
    with pytest.raises(CommandError):
        port.command(Command("AT+CMGF=0"), 1.0)


def test_probe_is_not_held_up_by_status_lines():
    # A modem that missed the first try and then streams status lines for seconds.
    port, serial = at_port({"AT": (OK,) + STATUS_STREAM, "AT+CSQ": b"\r\n+CSQ: 21,99\r\n" + OK}, asleep_for=0.1)
    started = time.monotonic()
    port.probe(2.7)
    assert time.monotonic() - started < 1.4
    assert port.command(Command("AT+CSQ"), 1.0, "+CSQ:") == ["+CSQ: 21,99"]
