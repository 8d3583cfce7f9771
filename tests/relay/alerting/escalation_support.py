"""What the escalation tests share: the numbers, a relay configuration with escalating receivers, the
chains and pages as the relay's SQLite holds them, and a notification posted as Alertmanager would."""

import datetime
import json
import os
import sqlite3

TOKEN = "submit-" + "t" * 24
READ = "read-" + "r" * 24
ALICE, BOB, CAROL = "+4915112345678", "+4915187654321", "+4915199999999"


def write_tokens(folder):
    path = os.path.join(str(folder), "tokens")
    with open(path, "w") as file:
        file.write("submit %s\nread %s\n" % (TOKEN, READ))
    os.chmod(path, 0o600)


def config(url=None, receivers=None, extra=""):
    """A relay configuration: ``receivers`` maps a receiver to its steps (a list of dicts)."""
    lines = ['tokens_file = "tokens"', "[alertmanager]", "ack_minutes = 30"]
    if url:
        lines.append('url = "%s"' % url)
    for name, steps in (receivers or {}).items():
        lines.append("[alertmanager.escalation.%s]" % name)
        lines.append("steps = [%s]" % ", ".join(
            "{ %s }" % ", ".join("%s = %s" % (key, json.dumps(value)) for key, value in step.items())
            for step in steps))
        lines.append(extra)
    return "\n".join(lines) + "\n"


def database(relay):
    """The relay's SQLite, read only (front_support's Service names its folder state_dir, relay_processes' state)."""
    folder = getattr(relay, "state_dir", None) or relay.state
    return sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "relay.sqlite3"), uri=True)


def chains(relay):
    with database(relay) as db:
        db.row_factory = sqlite3.Row
        return {row["alert"]: dict(row) for row in db.execute("SELECT * FROM chains")}


def pages(relay, notification_id):
    with database(relay) as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute("SELECT * FROM chain_pages WHERE chain_id = ? ORDER BY id",
                                                (notification_id,))]


def received(sim, word):
    """(number, text) of each message the network received whose text starts with ``word``, in order."""
    return [(m["number"], m["text"]) for m in sim.entries("message") if m["text"].startswith(word)]


def same(number, other):
    return number[-9:] == other[-9:]


def payload(receiver, alertname, status="firing"):
    """The body Alertmanager posts for one alert of group {alertname}."""
    now = datetime.datetime.now(datetime.timezone.utc).isoformat()
    alert = {"status": status, "labels": {"alertname": alertname}, "annotations": {"summary": alertname + " now"},
             "startsAt": now, "endsAt": now if status == "resolved" else "0001-01-01T00:00:00Z",
             "fingerprint": alertname}
    return {"version": "4", "groupKey": '{}:{alertname="%s"}' % alertname, "truncatedAlerts": 0, "status": status,
            "receiver": receiver, "groupLabels": {"alertname": alertname}, "commonLabels": {"alertname": alertname},
            "commonAnnotations": {}, "externalURL": "http://alertmanager", "alerts": [alert]}
