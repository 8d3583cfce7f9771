"""GsmModem's life cycle on the simulated modem: state errors, PIN secrecy, the port loop, locking."""

import logging
import threading
import time

import pytest
from driver_fakes import open_scripted, ScriptedSerial
from driver_support import fds_open_on, send_like_the_extension
from serial import SerialException

import gsmmodem.modem
from gsmmodem.exceptions import (
    CmeError,
    IncorrectPinError,
    InvalidStateException,
    PukRequiredError,
    TimeoutException,
)
from gsmmodem.modem import GsmModem


def test_constructor_does_no_io_and_close_never_raises():
    modem = GsmModem("/nonexistent/ttyGSM0")
    assert "new" in repr(modem)
    modem.close()
    modem.close()


@pytest.mark.parametrize(
    "prepare, reason",
    [
        (lambda modem: None, "connect\\(\\) has not been called"),
        (lambda modem: (modem.connect(), modem.close()), "it has been closed"),
    ],
)
def test_use_without_a_connection_is_refused(modem_sim, prepare, reason):
    sim = modem_sim("ok")
    modem = GsmModem(sim.port)
    prepare(modem)
    for call in (lambda: modem.sendSms("+4915112345678", "hi"), lambda: modem.waitForNetworkCoverage(1)):
        with pytest.raises(InvalidStateException, match=reason):
            call()
    assert not any(command.startswith(("AT+CMGS", "AT+CREG")) for command in sim.commands)


def test_send_after_a_failed_connect_says_why(modem_sim):
    sim = modem_sim("no-sim")
    modem = GsmModem(sim.port)
    with pytest.raises(CmeError) as failed:
        modem.connect()
    with pytest.raises(InvalidStateException) as refused:
        modem.sendSms("+4915112345678", "hi")
    message = str(refused.value)
    assert sim.port in message and "connect() failed" in message and "SIM not inserted" in message
    assert refused.value.__cause__ is failed.value
    modem.close()


def test_send_after_the_port_could_not_be_opened_says_why():
    modem = GsmModem("/nonexistent/ttyGSM0")
    with pytest.raises(SerialException) as failed:
        modem.connect()
    with pytest.raises(InvalidStateException, match="/nonexistent/ttyGSM0") as refused:
        modem.sendSms("+4915112345678", "hi")
    assert refused.value.__cause__ is failed.value


def test_pin_never_shows_in_messages_reprs_or_the_log(modem_sim, caplog):
    caplog.set_level(logging.DEBUG, logger="gsmmodem")
    sim = modem_sim("pin", pin="2580")
    modem = GsmModem(sim.port)
    with pytest.raises(IncorrectPinError) as wrong:
        modem.connect("7391")
    with pytest.raises(InvalidStateException) as refused:
        modem.sendSms("+4915112345678", "hi")
    modem.close()
    assert 'AT+CPIN="7391"' in sim.commands  # the PIN did reach the modem
    shown = [str(wrong.value), repr(wrong.value), wrong.value.command, str(refused.value), repr(modem), caplog.text]
    assert 'AT+CPIN="****"' in caplog.text
    assert not [text for text in shown if "7391" in text]


def test_pin_is_not_sent_to_a_ready_sim(modem_sim):
    sim = modem_sim("ok")
    modem = GsmModem(sim.port)
    modem.connect("2580")
    modem.close()
    assert not [command for command in sim.commands if command.startswith("AT+CPIN=")]


@pytest.mark.parametrize("number", ['+49151"\rATD+15550123;', "+49151\x1a", "+4915;1"])
def test_hostile_number_reaches_nothing(modem_sim, number):
    sim = modem_sim("ok")
    modem = GsmModem(sim.port)
    modem.connect()
    before = list(sim.commands)
    try:
        with pytest.raises(ValueError):
            modem.sendSms(number, "hi")
    finally:
        modem.close()
    assert sim.commands == before


def test_hostile_pin_opens_nothing(modem_sim):
    sim = modem_sim("pin", pin="2580")
    with pytest.raises(ValueError):
        GsmModem(sim.port).connect('2580"\rATD+15550123;')
    assert sim.commands == []


@pytest.mark.slow
def test_silent_port_gives_up_within_about_three_seconds(modem_sim):
    sim = modem_sim("silent")
    modem = GsmModem(sim.port)
    started = time.monotonic()
    with pytest.raises(TimeoutException):
        modem.connect()
    elapsed = time.monotonic() - started
    assert 2.0 < elapsed < 4.5
    # Asked again and again through the whole budget, not in three tries.
    tries = [command.lstrip("\x1b") for command in sim.commands]
    assert tries == ["AT"] * len(tries) and len(tries) >= 6


@pytest.mark.slow
def test_port_loop_reaches_the_modem_behind_a_silent_port(modem_sim):
    silent, working = modem_sim("silent"), modem_sim("ok")
    ours_before = fds_open_on(silent.port) | fds_open_on(working.port)
    started = time.monotonic()
    status = send_like_the_extension([silent.port, working.port], "+4915112345678", "through port 2")
    assert status == 0
    assert time.monotonic() - started < 5.0
    [message] = working.wait_for_messages(1)
    assert message["text"] == "through port 2"
    assert fds_open_on(silent.port) | fds_open_on(working.port) <= ours_before


def test_port_loop_uses_the_first_working_port(modem_sim):
    first, second = modem_sim("ok"), modem_sim("ok")
    assert send_like_the_extension([first.port, second.port], "+4915112345678", "hi") == 0
    assert len(first.wait_for_messages(1)) == 1
    assert second.commands == []


def test_port_loop_skips_a_port_without_sim(modem_sim):
    broken, working = modem_sim("no-sim"), modem_sim("ok")
    assert send_like_the_extension([broken.port, working.port], "+4915112345678", "hi") == 0
    assert len(working.wait_for_messages(1)) == 1


def test_port_loop_with_no_working_port_reports_the_last_ones_failure(modem_sim):
    no_sim, puk = modem_sim("no-sim"), modem_sim("puk")
    with pytest.raises(InvalidStateException) as refused:
        send_like_the_extension([no_sim.port, puk.port], "+4915112345678", "hi")
    assert puk.port in str(refused.value)
    assert isinstance(refused.value.__cause__, PukRequiredError)


def test_no_thread_is_started(modem_sim):
    sim = modem_sim("ok")
    threads = threading.active_count()
    modem = GsmModem(sim.port)
    modem.connect()
    modem.waitForNetworkCoverage(30)
    modem.sendSms("+4915112345678", "hi " * 100)
    assert threading.active_count() == threads
    modem.close()


def test_reconnect_releases_the_previous_port(modem_sim):
    sim = modem_sim("ok")
    ours_before = fds_open_on(sim.port)
    modem = GsmModem(sim.port)
    modem.connect()
    modem.connect()
    assert len(fds_open_on(sim.port) - ours_before) == 2  # the port and its lock
    modem.sendSms("+4915112345678", "hi")
    modem.close()
    assert fds_open_on(sim.port) <= ours_before


def test_a_second_program_waits_for_the_port_then_gives_up(modem_sim):
    sim = modem_sim("ok")
    holder = GsmModem(sim.port)
    holder.connect()
    waiting = GsmModem(sim.port, lock_timeout=0.3)
    try:
        with pytest.raises(InvalidStateException, match="in use"):
            waiting.connect()
        assert sim.commands.count("AT") == 1  # nothing was sent to the modem in use
    finally:
        holder.close()
    waiting.connect()
    waiting.sendSms("+4915112345678", "after the holder")
    waiting.close()
    assert sim.wait_for_messages(1)[0]["text"] == "after the holder"


def test_successive_long_messages_use_different_concatenation_references(monkeypatch):
    ok = b"\r\nOK\r\n"
    serial = ScriptedSerial(
        {
            "AT": ok, "ATE0": ok, "AT+CMEE=1": ok, "AT+CPIN?": b"\r\n+CPIN: READY\r\n" + ok, "AT+CMGF=0": ok,
            "AT+CMGS=155": b"\r\n> ", "AT+CMGS=36": b"\r\n> ", "<pdu>": b"\r\n+CMGS: 1\r\n" + ok,
        }
    )
    open_scripted(monkeypatch, serial)
    modem = GsmModem("/dev/pts/fake", prompt_timeout=1.0)
    modem.connect()
    modem.sendSms("+4915112345678", "a" * 170)
    modem.sendSms("+4915112345678", "b" * 170)
    modem.close()
    pdus = [bytes.fromhex(line) for line in serial.lines if line.startswith("00")]
    assert len(pdus) == 4
    # SMSC 00, 3 octets, 7 address octets, PID, DCS, VP, UDL; then the header 05 00 03 <reference>.
    assert [pdu[16:19] for pdu in pdus] == [b"\x05\x00\x03"] * 4
    references = [pdu[19] for pdu in pdus]
    assert references[0] == references[1] != references[2] == references[3]
    assert not serial.is_open
