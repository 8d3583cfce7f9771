"""An ACK texted back, end to end: a real Alertmanager (Debian's prometheus-alertmanager) pages two
numbers through the relay and its simulated modem with two alerts; one of them answers "ack #1" (the first,
not the latest) while Alertmanager is down,
and is told nothing until Alertmanager is back and holds the silence (the group's labels, from now for
ack_minutes); then exactly one "silenced" text goes to that number, none to the other, and an ACK from a
number the relay never wrote to silences nothing and is answered by nothing."""

import datetime
import json
import shutil

import pytest

from alertmanager_support import Alertmanager
from front_support import Service, environment, start
from relay_processes import wait_for
from test_alertmanager_real import ALERTMANAGER_CONFIG, NUMBERS, TOKEN, received

pytestmark = [pytest.mark.once, pytest.mark.slow,
              pytest.mark.skipif(not shutil.which("prometheus-alertmanager"), reason="needs prometheus-alertmanager")]

STRANGER = "+4917000000001"
READ = "read-" + "r" * 24


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def test_an_ack_silences_the_alert_once_alertmanager_has_it_and_only_then_answers(tmp_path, sim_process):
    sim = sim_process("modem", control=True, imsi="262011234567890")   # a German SIM: national numbers are +49
    (tmp_path / "tokens").write_text("submit %s\nread %s\n" % (TOKEN, READ))
    (tmp_path / "tokens").chmod(0o600)
    alertmanager = Alertmanager(str(tmp_path / "am"))
    config = ('tokens_file = "tokens"\n[alertmanager]\nurl = "%s"\nack_minutes = 30\n'
              '[alertmanager.receivers]\noncall = %s\n' % (alertmanager.url, json.dumps(NUMBERS)))
    relay = start(tmp_path, modems=[sim.link], config=config)
    try:
        alertmanager.start(ALERTMANAGER_CONFIG % (relay.url, TOKEN))
        wait_for(lambda: "modem-ready" in relay.log(), 10, "the modem ready")
        began = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)
        # Two alerts out, DiskFull #1 then CpuHot #2 (grouped by alertname): a bare ACK would be for #2.
        alertmanager.post_alerts([{"labels": {"alertname": "DiskFull", "instance": "db1"},
                                 "annotations": {"summary": "Disk almost full on db1"}, "startsAt": began.isoformat()}])
        wait_for(lambda: len(received(sim, "FIRING #1")) == 2, 20, "the FIRING texts reaching both numbers")
        alertmanager.post_alerts([{"labels": {"alertname": "CpuHot", "instance": "db1"},
                                 "annotations": {"summary": "CPU hot on db1"}, "startsAt": began.isoformat()}])
        wait_for(lambda: len(received(sim, "FIRING #2")) == 2, 20, "the second alert's texts")

        alertmanager.stop()
        sim.deliver(**{"from": "0" + NUMBERS[0][3:], "text": " ack #1 "})   # given back nationally, as networks do
        sim.deliver(**{"from": STRANGER, "text": "ACK"})
        wait_for(lambda: "ack-retry" in relay.log(), 15, "the silence tried while Alertmanager is down")
        assert received(sim, "silenced") == []        # nobody is told before the silence is in place

        asked_from = datetime.datetime.now(datetime.timezone.utc)
        alertmanager.start()
        wait_for(lambda: alertmanager.silences(), 30, "the silence in Alertmanager")
        [silence] = alertmanager.silences()
        assert silence["matchers"] == [{"name": "alertname", "value": "DiskFull", "isRegex": False, "isEqual": True}]
        assert silence["createdBy"] == "sms-relay-server" and "015112345678" in silence["comment"]
        starts, ends = parse_time(silence["startsAt"]), parse_time(silence["endsAt"])
        assert starts >= asked_from - datetime.timedelta(seconds=2)
        # Alertmanager starts a silence asked from a moment ago at its own now: within a second of ours.
        assert abs(ends - starts - datetime.timedelta(minutes=30)) < datetime.timedelta(seconds=1)

        answers = wait_for(lambda: received(sim, "silenced"), 20, "the answer reaching the network")
        [(number, text)] = answers
        assert number[-8:] == NUMBERS[0][-8:]
        assert text == "silenced DiskFull #1 (alertname=DiskFull) until %s UTC" % ends.strftime("%H:%M")
        assert "ack-silenced" in relay.log()
        # Nothing more: no second silence, no answer to the other number or to the stranger.
        assert len(alertmanager.silences()) == 1
        assert len(received(sim, "silenced")) == 1
        inbox = relay.call("GET", "/v1/inbox", headers={"Authorization": "Bearer " + READ})[2]
        assert [m["text"] for m in inbox["messages"]] == [" ack #1 ", "ACK"]   # both kept in the inbox all the same
        assert [m["ack"] for m in inbox["messages"]] == ["silenced", "ignored"]
    finally:
        alertmanager.stop()
        assert relay.stop() == 0


def test_a_relay_killed_once_alertmanager_took_the_silence_makes_no_second_one(tmp_path, sim_process):
    sim = sim_process("modem", control=True)
    (tmp_path / "tokens").write_text("submit %s\n" % TOKEN)
    (tmp_path / "tokens").chmod(0o600)
    alertmanager = Alertmanager(str(tmp_path / "am"))
    config = ('tokens_file = "tokens"\n[alertmanager]\nurl = "%s"\n'
              '[alertmanager.receivers]\noncall = %s\n' % (alertmanager.url, json.dumps(NUMBERS)))
    relay = Service(tmp_path, [sim.link], config, env=environment(SMS_RELAY_SERVER_CRASH_AT="silence-posted"))
    relay.wait_listening()
    try:
        alertmanager.start(ALERTMANAGER_CONFIG % (relay.url, TOKEN))
        wait_for(lambda: "modem-ready" in relay.log(), 10, "the modem ready")
        alertmanager.post_alerts([{"labels": {"alertname": "DiskFull", "instance": "db1"},
                                   "annotations": {"summary": "Disk almost full on db1"}}])
        wait_for(lambda: len(received(sim, "FIRING #1")) == 2, 20, "the FIRING texts reaching both numbers")
        sim.deliver(**{"from": NUMBERS[0], "text": "ACK"})
        assert relay.process.wait(20) == -9          # killed the moment Alertmanager answered with its id
        [made] = alertmanager.silences()
        assert received(sim, "silenced") == []

        relay = start(tmp_path, modems=[sim.link], config=config)   # the same state directory
        [(number, text)] = wait_for(lambda: received(sim, "silenced"), 20, "the answer after the restart")
        assert number == NUMBERS[0] and text.startswith("silenced DiskFull #1 (alertname=DiskFull) until ")
        assert [s["id"] for s in alertmanager.silences()] == [made["id"]]    # found again, not made twice
        assert made["comment"].endswith("(DiskFull #1, ack 1)")
    finally:
        alertmanager.stop()
        relay.stop()
