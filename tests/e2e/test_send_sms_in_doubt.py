"""send_sms passes the driver's "may have been sent" to its caller unchanged: through
the real extension, a caller tells it from "not sent" by the exception alone."""

import signal

import pytest
from serial import SerialException

import sms_relay.send_sms as module
from gsmmodem.exceptions import CmsError, SendInDoubtException, TimeoutException
from gsmmodem.modem import GsmModem
from ptys import fds_open_on
from sms_relay.send_sms import send_sms

NUMBER = "+4915112345678"


class QuickSubmitModem(GsmModem):
    """The driver with a short wait for the network's answer, bound in place of GsmModem."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("submit_timeout", 0.3)
        super().__init__(*args, **kwargs)


@pytest.fixture
def through(modem_sim, monkeypatch):
    def use(scenario, **options):
        sim = modem_sim(scenario, **options)
        monkeypatch.setattr(module, "serial_ports", lambda: [sim.port])
        monkeypatch.setattr(module, "GsmModem", QuickSubmitModem)
        return sim

    return use


@pytest.mark.parametrize(
    "scenario, options, text, doubtful, cause",
    [
        ("slow-submit", {"delay": 5.0}, "x", 0, TimeoutException),
        ("restart-after-body", {}, "x", 0, None),
        ("vanish", {"vanish_at": "pdu"}, "x", 0, SerialException),
        ("slow-submit", {"delay": 5.0, "at_part": 2}, "a" * 400, 1, TimeoutException),
    ],
    ids=["timeout", "restart", "vanish", "part-2"],
)
def test_in_doubt_comes_through_send_sms_unchanged(through, scenario, options, text, doubtful, cause):
    sim = through(scenario, **options)
    held_before = fds_open_on(sim.port) if scenario != "vanish" else None
    with pytest.raises(SendInDoubtException) as raised:
        send_sms(NUMBER, text)
    sent = raised.value.sentSms
    assert (sent.inDoubt, sent.doubtfulPart, sent.number, sent.text) == (True, doubtful, NUMBER, text)
    assert sent.references[:doubtful] == [part["reference"] for part in sim.parts[:doubtful]]
    assert "do not resend blindly" in str(raised.value)
    if cause is not None:
        assert isinstance(raised.value.__cause__, cause)
    if held_before is not None:
        assert fds_open_on(sim.port) == held_before  # send_sms closed the modem on the way out


def test_not_sent_stays_what_it_was(through):
    through("cms-500")
    with pytest.raises(CmsError) as raised:
        send_sms(NUMBER, "x")
    assert not isinstance(raised.value, SendInDoubtException) and raised.value.sentSms is None


class InterruptedModem(GsmModem):
    """The driver with its usual 60 s wait for the answer, and Ctrl-C 0.3 s into sendSms."""

    def sendSms(self, *args, **kwargs):
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        return super().sendSms(*args, **kwargs)


def test_an_interrupt_through_send_sms_carries_the_message(through, monkeypatch):
    through("slow-submit", delay=5.0)
    monkeypatch.setattr(module, "GsmModem", InterruptedModem)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            send_sms(NUMBER, "x")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert raised.value.sentSms.inDoubt
