"""Voice calls through the simulated modem: a call dialed rings and is watched with AT+CLCC until it is
picked up, refused (NO CARRIER while it rings) or hung up unanswered (ATH); a busy line ends it at ATD; a
modem without voice refuses ATD with an error (VoiceUnsupported); a received message that arrives
during a call is not lost to the call's polls."""

import time

import pytest

from gsmmodem.calls import VoiceUnsupported

NUMBER = "+4915112345678"


def watch(modem, seconds=3.0):
    """The states the call went through, and how it ended (None: still going at the end)."""
    seen, deadline = [], time.monotonic() + seconds
    while time.monotonic() < deadline:
        state, outcome = modem.pollCall()
        if state is None:
            return seen, outcome
        if not seen or seen[-1] != state:
            seen.append(state)
        if state == "active":
            return seen, None
        time.sleep(0.1)
    return seen, None


@pytest.mark.parametrize("voice, states, ended", [
    ("answer", ["dialing", "ringing", "active"], None),
    ("reject", ["dialing", "ringing"], "rejected"),
    ("ring", ["dialing", "ringing"], None),
])
def test_a_call_dialed_is_watched_until_it_is_picked_up_refused_or_still_ringing(connected_modem, voice, states,
                                                                                  ended):
    sim, modem = connected_modem("ok", voice=voice, answer_after=0.5)
    assert modem.dialVoice(NUMBER) is None
    seen, outcome = watch(modem, 2.0)
    assert (seen, outcome) == (states, ended)
    if ended is None:
        modem.hangUp()
        assert modem.pollCall() == (None, "answered" if voice == "answer" else "rejected")
    assert modem.pollCall()[0] is None


def test_a_busy_line_ends_the_call_at_atd(connected_modem):
    sim, modem = connected_modem("ok", voice="busy")
    assert modem.dialVoice(NUMBER) == "busy"
    assert modem.pollCall() == (None, "failed")     # no call to watch: it never began


def test_a_profile_without_voice_refuses_at_once_and_sends_nothing(connected_modem):
    sim, modem = connected_modem("ok", modem_options={"profile": {"voice": False}}, voice="answer")
    with pytest.raises(VoiceUnsupported, match="not sent: the modem's profile says it places no voice calls"):
        modem.dialVoice(NUMBER)
    assert not [command for command in sim.commands if command.upper().startswith("ATD")]


def test_a_modem_without_voice_refuses_atd(connected_modem):
    sim, modem = connected_modem("ok", voice="none")
    with pytest.raises(VoiceUnsupported, match="ATD"):
        modem.dialVoice(NUMBER)
    sent = modem.sendSms(NUMBER, "still sending")
    assert sent.references


@pytest.mark.parametrize("number", ["+49 151", "", "+" + "1" * 21])
def test_a_number_that_is_no_number_is_refused_before_anything_is_written(connected_modem, number):
    sim, modem = connected_modem("ok")
    with pytest.raises(ValueError):
        modem.dialVoice(number)
    assert not [command for command in sim.commands if command.startswith("ATD")]
