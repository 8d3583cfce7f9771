"""Sent, not sent, or may have been sent: what sendSms says when a part's answer never
comes, told apart by whether the part's body had reached the modem."""

import signal
import time

import pytest
from serial import SerialException, SerialTimeoutException

from gsmmodem.exceptions import CmsError, SendInDoubtException, TimeoutException

NUMBER = "+4915112345678"
LONG = "a" * 400  # three parts


@pytest.fixture
def connected(connected_modem):
    """``connected(scenario, modem options..., sim options...)``: a simulated modem and a connected GsmModem."""
    return connected_modem


class Interrupt:
    """Ctrl-C ``seconds`` from now, as SIGINT's default handler raises it."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self._fire)
        signal.setitimer(signal.ITIMER_REAL, self.seconds)

    def __exit__(self, *exc_info):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)

    @staticmethod
    def _fire(signum, frame):
        raise KeyboardInterrupt


IN_DOUBT = [
    pytest.param("slow-submit", {"delay": 5.0}, {"submit_timeout": 0.3}, "no answer to the message within 0.3 s",
                 id="timeout"),
    pytest.param("restart-after-body", {}, {}, "the modem restarted (it sent 'RDY')", id="restart"),
    pytest.param("vanish", {"vanish_at": "pdu"}, {}, "the port failed after the message was written", id="vanish"),
    pytest.param("flood-after-body", {"flood_seconds": 3.0}, {"submit_timeout": 0.5},
                 "no answer to the message within 0.5 s", id="flood"),
]


@pytest.mark.parametrize("scenario, sim_options, modem_options, words", IN_DOUBT)
def test_no_answer_once_the_body_was_written_is_in_doubt(connected, scenario, sim_options, modem_options, words):
    sim, modem = connected(scenario, modem_options, **sim_options)
    started = time.monotonic()
    with pytest.raises(SendInDoubtException) as info:
        modem.sendSms(NUMBER, "hello")
    # A restart or a vanished port is known at once, not after the 60 s wait.
    assert time.monotonic() - started < 2.0
    error = info.value
    assert isinstance(error, TimeoutException)
    assert str(error) == "%s: may have been sent: %s; do not resend blindly" % (sim.port, error.reason)
    assert words in error.reason
    sent = error.sentSms
    assert (sent.inDoubt, sent.doubtfulPart, sent.parts, sent.references) == (True, 0, 1, [None])
    if scenario == "vanish":
        assert isinstance(error.__cause__, SerialException)


def test_an_interrupt_once_the_body_was_written_carries_the_message(connected):
    sim, modem = connected("slow-submit", delay=5.0)
    with pytest.raises(KeyboardInterrupt) as info, Interrupt(0.5):
        modem.sendSms(NUMBER, "hello")
    assert type(info.value) is KeyboardInterrupt  # unchanged, only marked
    assert info.value.sentSms.inDoubt and info.value.sentSms.doubtfulPart == 0


@pytest.mark.parametrize("where", ["reading-the-answer", "after-the-reference"])
def test_an_interrupt_as_the_answer_comes_never_says_not_sent(connected, monkeypatch, where):
    """Ctrl-C landing just after +CMGS was read: the part went out, so the interrupt must carry
    the message, in doubt while its reference was not yet stored, confirmed once it was."""
    import gsmmodem.modem as modem_module

    sim, modem = connected("ok")
    if where == "reading-the-answer":
        real = modem_module.message_reference

        def read_then_interrupt(lines):
            real(lines)
            raise KeyboardInterrupt

        monkeypatch.setattr(modem_module, "message_reference", read_then_interrupt)
        on_part = None
    else:
        on_part = _stop_at("accepted", 0)
    with pytest.raises(KeyboardInterrupt) as info:
        modem.sendSms(NUMBER, "hello", onPart=on_part)
    [part] = sim.parts  # recorded before its +CMGS answer went out
    sent = info.value.sentSms
    if where == "reading-the-answer":
        assert (sent.inDoubt, sent.doubtfulPart, sent.references) == (True, 0, [None])
    else:
        assert (sent.inDoubt, sent.references) == (False, [part["reference"]])


def _stop_at(event_wanted, part_wanted):
    def on_part(event, part, reference):
        if (event, part) == (event_wanted, part_wanted):
            raise KeyboardInterrupt
    return on_part


NOT_SENT = [
    pytest.param("no-prompt", {}, {"prompt_timeout": 0.3}, TimeoutException, None, id="no-prompt"),
    pytest.param("cms-500", {}, {}, CmsError, None, id="cms-error"),
    pytest.param("vanish", {"vanish_at": "cmgs"}, {}, SerialException, None, id="gone-before-the-prompt"),
    pytest.param("ok", {}, {}, KeyboardInterrupt, _stop_at("submitting", 0), id="interrupt-before-the-body"),
]


@pytest.mark.parametrize("scenario, sim_options, modem_options, error_class, on_part", NOT_SENT)
def test_a_failure_before_the_body_stays_not_sent(connected, scenario, sim_options, modem_options, error_class,
                                                  on_part):
    sim, modem = connected(scenario, modem_options, **sim_options)
    with pytest.raises(error_class) as info:
        modem.sendSms(NUMBER, "hello", onPart=on_part)
    assert not isinstance(info.value, SendInDoubtException)
    assert getattr(info.value, "sentSms", None) is None
    time.sleep(0.1)
    assert sim.parts == []


def test_a_port_gone_right_after_the_prompt_is_never_called_sent(connected):
    # The modem vanishes as soon as it has sent its prompt. Whether the body got
    # out before it went is a race the driver cannot see past: a write that failed
    # is "not sent", one the system took is "may have been sent"; never "sent".
    sim, modem = connected("vanish", {}, vanish_at="prompt")
    with pytest.raises((SerialException, SendInDoubtException)) as info:
        modem.sendSms(NUMBER, "hello")
    sent = getattr(info.value, "sentSms", None)
    if isinstance(info.value, SendInDoubtException):
        assert sent.inDoubt and sent.doubtfulPart == 0
    else:
        assert sent is None
    assert sim.parts == []


@pytest.mark.parametrize("scenario, sim_options", [
    ("slow-submit", {"delay": 5.0}),
    ("restart-after-body", {}),
    ("vanish", {"vanish_at": "pdu"}),
])
def test_part_two_in_doubt_keeps_part_one(connected, scenario, sim_options):
    sim, modem = connected(scenario, {"submit_timeout": 0.3}, at_part=2, **sim_options)
    with pytest.raises(SendInDoubtException) as info:
        modem.sendSms(NUMBER, LONG)
    sent = info.value.sentSms
    [part] = sim.parts[:1]
    assert (sent.parts, sent.references, sent.doubtfulPart) == (3, [part["reference"], None, None], 1)
    assert sent.concatReference is not None
    assert ("part 2 of 3" in info.value.reason
            and "part 1 confirmed (reference %d)" % part["reference"] in info.value.reason)


@pytest.mark.parametrize("scenario, on_part, error_class", [
    ("cms-500", None, CmsError),
    ("ok", _stop_at("submitting", 1), KeyboardInterrupt),
], ids=["cms-error", "interrupt-before-the-body"])
def test_a_later_part_not_sent_carries_what_went_out(connected, scenario, on_part, error_class):
    """Part 2 was clearly not sent, but part 1 was: the caller must not send it all again."""
    sim, modem = connected(scenario, at_part=2) if scenario != "ok" else connected(scenario)
    with pytest.raises(error_class) as info:
        modem.sendSms(NUMBER, LONG, onPart=on_part)
    sent = info.value.sentSms
    assert (sent.inDoubt, sent.references) == (False, [sim.parts[0]["reference"], None, None])
    assert len(sim.parts) == 1


def test_resuming_with_first_part_completes_the_message(connected):
    """Parts 2 and 3 sent by a later call, even on another connection, join part 1 on the phone."""
    sim, modem = connected("ok")
    events = []

    def stop_before_part_two(event, part, reference):
        events.append((event, part, reference))
        if (event, part) == ("submitting", 1):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as info:
        modem.sendSms(NUMBER, LONG, onPart=stop_before_part_two)
    first = info.value.sentSms
    assert events == [("submitting", 0, None), ("accepted", 0, 0), ("submitting", 1, None)]
    # Cancelled at the prompt: ESC, and nothing of part 2 reached the network.
    assert sim.parts[-1]["sequence"] == 1 and sim.messages == []
    modem.close()
    modem.connect()
    events.clear()
    rest = modem.sendSms(NUMBER, LONG, firstPart=1, concatReference=first.concatReference,
                         onPart=lambda *event: events.append(event))
    assert events == [("submitting", 1, None), ("accepted", 1, 1), ("submitting", 2, None), ("accepted", 2, 2)]
    assert rest.references == [None, 1, 2] and rest.concatReference == first.concatReference
    [message] = sim.wait_for_messages(1)
    assert (message["text"], message["parts"]) == (LONG, 3)


@pytest.mark.parametrize("arguments, error", [
    ({"firstPart": 3}, ValueError),
    ({"firstPart": -1}, ValueError),
    ({"firstPart": 1.0}, TypeError),
    ({"concatReference": 256}, ValueError),
    ({"concatReference": True}, TypeError),
    ({"onPart": "print"}, TypeError),
    ({"firstPart": 1, "waitForDeliveryReport": True}, ValueError),
])
def test_resume_arguments_are_checked_before_anything_is_sent(connected, arguments, error):
    sim, modem = connected("ok")
    with pytest.raises(error):
        modem.sendSms(NUMBER, LONG, **arguments)
    assert not any(command.startswith("AT+CMGS") for command in sim.commands)


def test_several_messages_on_one_connection_and_resent_pdus_are_the_same(connected):
    sim, modem = connected("ok")
    first = modem.sendSms(NUMBER, LONG, concatReference=7)
    again = modem.sendSms(NUMBER, LONG, concatReference=7)
    other = modem.sendSms(NUMBER, "short")
    assert (first.concatReference, again.concatReference, other.concatReference) == (7, 7, None)
    assert [part["pdu"] for part in sim.parts[:3]] == [part["pdu"] for part in sim.parts[3:6]]
    assert other.references == [6]


def test_a_body_write_that_timed_out_after_handing_over_every_byte_is_in_doubt(connected):
    # pyserial's write waits for room after the last bytes went out and may time out
    # then: the Ctrl-Z can be out, so this is "may have been sent", not "not sent".
    sim, modem = connected("ok")
    port = modem._serial
    write = port.write

    def write_then_time_out(data):
        written = write(data)
        if data.endswith(b"\x1a"):
            raise SerialTimeoutException("Write timeout")
        return written

    port.write = write_then_time_out
    with pytest.raises(SendInDoubtException) as info:
        modem.sendSms(NUMBER, "hello")
    assert info.value.sentSms.inDoubt and info.value.sentSms.doubtfulPart == 0
    assert [message["text"] for message in sim.wait_for_messages(1)] == ["hello"]
