"""A real Alertmanager (Debian's prometheus-alertmanager, cluster listener off) with a webhook receiver
pointed at the relay: an alert posted to its API reaches the simulated network as one FIRING text per
number, its resolution as one RESOLVED; two unclustered Alertmanagers with the same alert, each sending
every notification, still page each number once."""

import datetime
import os
import shutil
import sqlite3
import subprocess

import pytest

from alertmanager_support import Alertmanager
from front_support import start
from readme_support import readme_blocks
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow,
              pytest.mark.skipif(not shutil.which("prometheus-alertmanager"), reason="needs prometheus-alertmanager")]

NUMBERS = ["+4915112345678", "+4915187654321"]
TOKEN = "submit-" + "t" * 24
CONFIG = """
tokens_file = "tokens"
[alertmanager.receivers]
oncall = ["+4915112345678", "+4915187654321"]
"""
# A receiver that posts to a relay: ``RECEIVER.format(name=...) % (relay_url, token)``.
RECEIVER = """  - name: {name}
    webhook_configs:
      - url: %s/v1/alertmanager
        send_resolved: true
        http_config:
          authorization:
            type: Bearer
            credentials: %s
"""
ALERTMANAGER_CONFIG = """
route:
  receiver: oncall
  group_by: [alertname]
  group_wait: 0s
  group_interval: 1s
  repeat_interval: 1h
receivers:
""" + RECEIVER.format(name="oncall")


def counters(relay):
    """The relay's running totals, and "messages": how many messages it has stored."""
    path = os.path.join(relay.state_dir, "relay.sqlite3")
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        found = dict(db.execute("SELECT name, value FROM counters").fetchall())
        found["messages"] = db.execute("SELECT count(*) FROM messages").fetchone()[0]
        return found


def received(sim, word):
    """(number, text) of each message the network received whose text starts with ``word``."""
    return sorted((m["number"], m["text"]) for m in sim.entries("message") if m["text"].startswith(word))


def test_a_pair_of_alertmanagers_pages_each_number_once_firing_then_resolved(tmp_path, sim_process):
    sim = sim_process("modem")
    (tmp_path / "tokens").write_text("submit %s\n" % TOKEN)
    (tmp_path / "tokens").chmod(0o600)   # the service refuses a tokens file others may read
    relay = start(tmp_path, modems=[sim.link], config=CONFIG)
    pair = []
    try:
        for n in (1, 2):
            pair.append(Alertmanager(str(tmp_path / ("am%d" % n)), ALERTMANAGER_CONFIG % (relay.url, TOKEN)).start())
        began = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)
        alert = {"labels": {"alertname": "DiskFull", "instance": "db1", "severity": "page"},
                 "annotations": {"summary": "Disk almost full on db1"},
                 "startsAt": began.isoformat(), "generatorURL": "http://prometheus:9090/graph"}
        for alertmanager in pair:
            alertmanager.post_alerts([alert])
        # Both notified (the second one's notification a repeat), and the texts went out.
        wait_for(lambda: counters(relay).get("alertmanager_received", 0) >= 2, 20, "both Alertmanagers notifying")
        assert counters(relay)["messages"] == 2                    # stored once: one message per number
        wait_for(lambda: len(received(sim, "FIRING")) >= 2, 20, "the FIRING texts reaching the network")
        firing = received(sim, "FIRING")
        assert [number[-8:] for number, _ in firing] == sorted(n[-8:] for n in NUMBERS)
        assert {text for _, text in firing} == {"FIRING #1 DiskFull: Disk almost full on db1"}

        resolved_alert = dict(alert, endsAt=(datetime.datetime.now(datetime.timezone.utc)
                                             - datetime.timedelta(seconds=1)).isoformat())
        for alertmanager in pair:
            alertmanager.post_alerts([resolved_alert])
        wait_for(lambda: counters(relay).get("alertmanager_received", 0) >= 4, 20, "both notifying the resolution")
        assert counters(relay)["messages"] == 4
        wait_for(lambda: len(received(sim, "RESOLVED")) >= 2, 20, "the RESOLVED texts reaching the network")
        # The RESOLVED names the FIRING it ends.
        assert {text for _, text in received(sim, "RESOLVED")} == {"RESOLVED #1 DiskFull: Disk almost full on db1"}
        assert len(received(sim, "RESOLVED")) == 2 and len(received(sim, "FIRING")) == 2
        totals = counters(relay)      # every notification after the first of each status was a repeat
        assert totals["alertmanager_deduplicated"] == totals["alertmanager_received"] - 2 >= 2
    finally:
        for alertmanager in pair:
            alertmanager.stop()
        assert relay.stop() == 0


def test_the_readmes_alertmanager_receiver_passes_amtool(tmp_path):
    amtool = shutil.which("amtool")
    if amtool is None:
        pytest.skip("needs amtool")
    config = tmp_path / "alertmanager.yml"
    config.write_text(readme_blocks("Alertmanager and Grafana", "yaml")[0])
    checked = subprocess.run([amtool, "check-config", str(config)], capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr
