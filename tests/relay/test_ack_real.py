"""An ACK texted back, end to end: a real Alertmanager (Debian's prometheus-alertmanager) pages two
numbers through the relay and its simulated modem with two alerts; one of them answers "ack #1" (the first,
not the latest) while Alertmanager is down,
and is told nothing until Alertmanager is back and holds the silence (the group's labels, from now for
ack_minutes); then exactly one "silenced" text goes to that number, none to the other, and an ACK from a
number the relay never wrote to silences nothing and is answered by nothing."""

import datetime
import json
import os
import shutil
import subprocess
import urllib.request

import pytest

from front_support import start
from relay_processes import free_port, wait_for
from test_alertmanager_real import ALERTMANAGER, ALERTMANAGER_CONFIG, NUMBERS, TOKEN, received

pytestmark = [pytest.mark.once, pytest.mark.slow,
              pytest.mark.skipif(not shutil.which("prometheus-alertmanager"), reason="needs prometheus-alertmanager")]

STRANGER = "+4917000000001"
READ = "read-" + "r" * 24


class Alertmanager:
    """One Alertmanager on a port chosen before the relay starts (each names the other), which can be
    stopped and started again with its data."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.process = None

    def start(self, relay_url):
        config = os.path.join(self.folder, "alertmanager.yml")
        with open(config, "w") as file:
            file.write(ALERTMANAGER_CONFIG % (relay_url, TOKEN))
        with open(os.path.join(self.folder, "alertmanager.log"), "a") as log:
            self.process = subprocess.Popen(
                [ALERTMANAGER, "--config.file", config, "--storage.path", os.path.join(self.folder, "data"),
                 "--web.listen-address", "127.0.0.1:%d" % self.port, "--cluster.listen-address=",
                 "--log.level", "warn"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_for(lambda: self.get("/-/ready") is not None, 15, "Alertmanager answering at %s" % self.url)

    def get(self, path):
        try:
            with urllib.request.urlopen(self.url + path, timeout=2) as answer:
                body = answer.read()
                return json.loads(body) if path.startswith("/api") else body
        except OSError:
            return None

    def post_alert(self, alert):
        request = urllib.request.Request(self.url + "/api/v2/alerts", data=json.dumps([alert]).encode(),
                                         method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=5) as answer:
            assert answer.status == 200

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(10)
            self.process = None


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def test_an_ack_silences_the_alert_once_alertmanager_has_it_and_only_then_answers(tmp_path, sim_process):
    sim = sim_process("modem", control=True)
    (tmp_path / "tokens").write_text("submit %s\nread %s\n" % (TOKEN, READ))
    (tmp_path / "tokens").chmod(0o600)
    alertmanager = Alertmanager(str(tmp_path / "am"))
    config = ('tokens_file = "tokens"\n[alertmanager]\nurl = "%s"\nack_minutes = 30\n'
              '[alertmanager.receivers]\noncall = %s\n' % (alertmanager.url, json.dumps(NUMBERS)))
    relay = start(tmp_path, modems=[sim.link], config=config)
    try:
        alertmanager.start(relay.url)
        wait_for(lambda: "modem-ready" in relay.log(), 10, "the modem ready")
        began = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)
        # Two alerts out, DiskFull #1 then CpuHot #2 (grouped by alertname): a bare ACK would be for #2.
        alertmanager.post_alert({"labels": {"alertname": "DiskFull", "instance": "db1"},
                                 "annotations": {"summary": "Disk almost full on db1"}, "startsAt": began.isoformat()})
        wait_for(lambda: len(received(sim, "FIRING #1")) == 2, 20, "the FIRING texts reaching both numbers")
        alertmanager.post_alert({"labels": {"alertname": "CpuHot", "instance": "db1"},
                                 "annotations": {"summary": "CPU hot on db1"}, "startsAt": began.isoformat()})
        wait_for(lambda: len(received(sim, "FIRING #2")) == 2, 20, "the second alert's texts")

        alertmanager.stop()
        sim.deliver(**{"from": "0" + NUMBERS[0][3:], "text": " ack #1 "})   # given back nationally, as networks do
        sim.deliver(**{"from": STRANGER, "text": "ACK"})
        wait_for(lambda: "ack-retry" in relay.log(), 15, "the silence tried while Alertmanager is down")
        assert received(sim, "silenced") == []        # nobody is told before the silence is in place

        asked_from = datetime.datetime.now(datetime.timezone.utc)
        alertmanager.start(relay.url)
        wait_for(lambda: alertmanager.get("/api/v2/silences"), 30, "the silence in Alertmanager")
        [silence] = alertmanager.get("/api/v2/silences")
        assert silence["matchers"] == [{"name": "alertname", "value": "DiskFull", "isRegex": False, "isEqual": True}]
        assert silence["createdBy"] == "sms-relay-server" and "015112345678" in silence["comment"]
        starts, ends = parse_time(silence["startsAt"]), parse_time(silence["endsAt"])
        assert starts >= asked_from - datetime.timedelta(seconds=2)
        # Alertmanager starts a silence asked from a moment ago at its own now: within a second of ours.
        assert abs(ends - starts - datetime.timedelta(minutes=30)) < datetime.timedelta(seconds=1)

        answers = wait_for(lambda: received(sim, "silenced"), 20, "the answer reaching the network")
        [(number, text)] = answers
        assert number[-8:] == NUMBERS[0][-8:]
        assert text == "silenced DiskFull #1 until %s UTC" % ends.strftime("%Y-%m-%d %H:%M")
        assert "ack-silenced" in relay.log()
        # Nothing more: no second silence, no answer to the other number or to the stranger.
        assert len(alertmanager.get("/api/v2/silences")) == 1
        assert len(received(sim, "silenced")) == 1
        inbox = relay.call("GET", "/v1/inbox", headers={"Authorization": "Bearer " + READ})[2]
        assert [m["text"] for m in inbox["messages"]] == [" ack #1 ", "ACK"]   # both kept in the inbox all the same
    finally:
        alertmanager.stop()
        assert relay.stop() == 0
