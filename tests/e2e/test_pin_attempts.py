"""A SIM's PIN attempts through send_sms: a refused PIN is offered to a SIM once per
process, however many ports lead to it and however often send_sms is called, and the
last attempt is never spent. The extension, the driver and simulated SIMs, as a user runs them."""

import os

import pytest

import sms_relay.send_sms as module
from gsmmodem.exceptions import (
    IncorrectPinError,
    InvalidStateException,
    LastPinAttemptError,
    PinRefusedBeforeError,
    SecurityException,
)
from gsmmodem.modem import GsmModem, SentSms
from sms_relay.send_sms import send_sms

NUMBER = "+4915112345678"
RIGHT, WRONG = "2580", "0852"
ICCID = "8949020000123456789"


def pin_offers(*sims):
    return [command for sim in sims for command in sim.commands if command.startswith("AT+CPIN=")]


@pytest.fixture
def use(monkeypatch):
    """use(pin, *ports): send_sms's PIN and the ports its scan finds."""

    def configure(pin, *names):
        monkeypatch.setattr(module, "PIN", pin)
        monkeypatch.setattr(module, "serial_ports", lambda: list(names))

    return configure


def links_to(sim, folder, count):
    """Several port names of one modem, as a USB modem makes several ports."""
    names = []
    for number in range(count):
        name = str(folder / ("ttyUSB%d" % number))
        os.symlink(sim.port, name)
        names.append(name)
    return names


def failed_connect(raised):
    """The connect error that send_sms's last port ended with (sendSms then raises, chained to it)."""
    assert isinstance(raised.value, InvalidStateException)
    return raised.value.__cause__


@pytest.mark.parametrize("sim_options", [{}, {"iccid": ICCID}], ids=["by-port", "by-iccid"])
def test_two_ports_of_one_modem_spend_one_attempt_over_two_calls(modem_sim, use, tmp_path, sim_options):
    sim = modem_sim("pin", pin=RIGHT, **sim_options)
    use(WRONG, *links_to(sim, tmp_path, 2))
    for _ in range(2):
        with pytest.raises(InvalidStateException) as raised:
            send_sms(NUMBER, "never sent")
        cause = failed_connect(raised)
        assert isinstance(cause, PinRefusedBeforeError) and isinstance(cause, IncorrectPinError)
        assert "refused this PIN before; not offered again (it would use up an attempt)" in str(cause)
    assert pin_offers(sim) == ['AT+CPIN="%s"' % WRONG]
    assert sim.messages == []
    # The right PIN is still welcome, and the SIM still has attempts for it.
    module.PIN = RIGHT
    assert send_sms(NUMBER, "with the right PIN") == SentSms.ENROUTE
    assert sim.wait_for_messages(1)[0]["text"] == "with the right PIN"


def test_two_modems_with_the_same_iccid_are_one_sim(modem_sim, use):
    # Two ports whose names share nothing: only the ICCID tells that one SIM is behind both.
    first, second = modem_sim("pin", pin=RIGHT, iccid=ICCID), modem_sim("pin", pin=RIGHT, iccid=ICCID + "F")
    use(WRONG, first.port, second.port)
    with pytest.raises(InvalidStateException):
        send_sms(NUMBER, "never sent")
    assert pin_offers(first, second) == ['AT+CPIN="%s"' % WRONG]


@pytest.mark.parametrize(
    "first_options, second_options",
    [({"iccid": ICCID}, {"iccid": "8949020000987654321"}), ({}, {})],
    ids=["two-iccids", "two-ports-without-iccid"],
)
def test_other_sims_are_each_offered_the_pin(modem_sim, use, first_options, second_options):
    # A PIN one SIM refused may be another's: each SIM known apart gets its own offer.
    first = modem_sim("pin", pin=RIGHT, **first_options)
    second = modem_sim("pin", pin=WRONG, **second_options)
    use(WRONG, first.port, second.port)
    assert send_sms(NUMBER, "through the second SIM") == SentSms.ENROUTE
    assert second.wait_for_messages(1)[0]["text"] == "through the second SIM"
    assert pin_offers(first) == pin_offers(second) == ['AT+CPIN="%s"' % WRONG]


def test_the_last_attempt_is_never_spent(modem_sim, use):
    sim = modem_sim("pin", pin=RIGHT, pin_attempts=1, cpinr=True)
    use(RIGHT, sim.port)
    with pytest.raises(InvalidStateException) as raised:
        send_sms(NUMBER, "never sent")
    cause = failed_connect(raised)
    assert isinstance(cause, LastPinAttemptError) and isinstance(cause, SecurityException)
    assert cause.attemptsLeft == 1
    assert str(cause) == (
        "%s: the SIM has 1 PIN attempt left; the driver will not spend it: enter the PIN by hand "
        '(e.g. in a phone, or AT+CPIN="<pin>" in a terminal)' % sim.port
    )
    assert pin_offers(sim) == [] and sim.messages == []


def test_a_refusal_tells_the_attempts_left(modem_sim):
    sim = modem_sim("pin", pin=RIGHT, cpinr=True)
    modem = GsmModem(sim.port)
    with pytest.raises(IncorrectPinError, match=r"\(the SIM has 2 PIN attempts left\)$"):
        modem.connect(WRONG)
    modem.close()
    # With two left, the right PIN is offered.
    modem = GsmModem(sim.port)
    modem.connect(RIGHT)
    modem.close()
    assert pin_offers(sim) == ['AT+CPIN="%s"' % WRONG, 'AT+CPIN="%s"' % RIGHT]
