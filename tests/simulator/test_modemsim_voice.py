"""Voice calls on the simulated modem: ATD<number>; dials and AT+CLCC shows the call dialing, then
alerting, then active once picked up; a call refused ends with NO CARRIER, a busy line answers ATD BUSY,
a modem without voice answers it with an error; ATH and AT+CHUP hang up; each call is recorded as it
ends, with its outcome; the control FIFO changes what the next call meets."""

import json
import time

import pytest

from modemsim import SimulatedModem

NUMBER = "+4915112345678"
CLCC = '+CLCC: 1,0,%d,0,0,"+4915112345678",145'


def calls(record):
    with open(record) as file:
        return [entry["call"] for entry in map(json.loads, file) if "call" in entry]


def clcc(client):
    return [line for line in client.answer("AT+CLCC") if line.startswith("+CLCC")]


@pytest.mark.parametrize("voice, hang_up, seen, outcome", [
    ("answer", "ATH", [CLCC % 3, CLCC % 0], "answered"),
    ("ring", "AT+CHUP", [CLCC % 3, CLCC % 3], "no-answer"),
])
def test_a_call_rings_is_picked_up_or_not_and_is_hung_up(tmp_path, at_client, voice, hang_up, seen, outcome):
    record = str(tmp_path / "record.jsonl")
    with SimulatedModem(record=record, voice=voice, answer_after=0.5) as sim:
        client = at_client(sim.port)
        assert client.answer("ATD%s;" % NUMBER) == ["OK"]
        assert clcc(client) == [CLCC % 2]          # dialing
        time.sleep(0.4)
        first = clcc(client)
        time.sleep(0.6)
        assert [first[0], clcc(client)[0]] == seen
        assert client.answer(hang_up) == ["OK"]
        assert clcc(client) == []
    [call] = calls(record)
    assert call["number"] == NUMBER and call["outcome"] == outcome and call["hung_up_by"] == hang_up


@pytest.mark.parametrize("voice, answer, outcome", [
    ("busy", ["BUSY"], "busy"),
    ("none", ["+CME ERROR: 4"], None),
])
def test_a_busy_line_and_a_modem_without_voice_answer_atd_at_once(tmp_path, at_client, voice, answer, outcome):
    record = str(tmp_path / "record.jsonl")
    with SimulatedModem(record=record, voice=voice) as sim:
        client = at_client(sim.port)
        assert client.answer("AT+CMEE=1") == ["OK"]
        assert client.answer("ATD%s;" % NUMBER) == answer
        assert clcc(client) == []
    assert [call["outcome"] for call in calls(record)] == ([outcome] if outcome else [])


def test_a_refused_call_ends_with_no_carrier_and_the_fifo_sets_what_calls_meet(tmp_path, at_client):
    fifo, record = str(tmp_path / "control"), str(tmp_path / "record.jsonl")
    with SimulatedModem(control=fifo, record=record) as sim:
        client = at_client(sim.port)
        with open(fifo, "w") as control:
            control.write(json.dumps({"voice": {"mode": "reject", "answer_after": 0.3}}) + "\n")
            control.write(json.dumps({"voice": {"mode": "hold"}}) + "\n")      # no such mode: recorded, skipped
        time.sleep(0.2)
        assert client.answer("ATD%s;" % NUMBER) == ["OK"]
        assert b"NO CARRIER" in client.read_until(b"NO CARRIER\r\n", timeout=3)
        assert clcc(client) == []
    assert [call["outcome"] for call in calls(record)] == ["rejected"]
    with open(record) as file:
        assert any("control_error" in json.loads(line) for line in file)
