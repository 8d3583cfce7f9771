"""A notification stored and the relay killed before its answer went out: Alertmanager sends it again,
the restarted relay answers with the notification it stored, and the network gets one text per number."""

import pytest

from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

CONFIG = """
[alertmanager.receivers]
oncall = ["+4915112345678", "+4915187654321"]
"""
NOTIFICATION = {
    "version": "4", "status": "firing", "receiver": "oncall", "groupKey": '{}:{alertname="DiskFull"}',
    "groupLabels": {"alertname": "DiskFull"}, "commonLabels": {"alertname": "DiskFull"}, "commonAnnotations": {},
    "externalURL": "http://alertmanager:9093", "truncatedAlerts": 0,
    "alerts": [{"status": "firing", "labels": {"alertname": "DiskFull", "instance": "db1"},
                "annotations": {"summary": "Disk almost full on db1"}, "startsAt": "2026-12-30T20:00:00Z",
                "endsAt": "0001-01-01T00:00:00Z", "generatorURL": "http://prometheus:9090/graph",
                "fingerprint": "3f2a9c0d1b4e5f60"}],
}


def test_a_notification_stored_before_a_kill_is_answered_after_the_restart_and_sent_once(sim_process, service):
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG)
    relay.start(crash_at="stored")
    assert relay.call("POST", "/v1/alertmanager", NOTIFICATION) == (None, None)   # killed before answering
    relay.wait_killed()
    relay.start()
    status, again = relay.call("POST", "/v1/alertmanager", NOTIFICATION)
    assert status == 200 and again["id"] == "1" and again["deduplicated"] is True
    assert len(again["messages"]) == 2
    wait_for(lambda: all(relay.message(m["id"])["state"] == "sent" for m in again["messages"]), 15, "both texts sent")
    texts = [(m["number"][-8:], m["text"]) for m in sim.entries("message")]
    assert sorted(texts) == [("12345678", "FIRING #1 DiskFull: Disk almost full on db1"),
                             ("87654321", "FIRING #1 DiskFull: Disk almost full on db1")]
