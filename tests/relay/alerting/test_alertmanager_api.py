"""POST /v1/alertmanager as the running service answers it: Alertmanager's and Grafana's payloads, the
texts they make, repeats dropped (also when they come at the same instant), malformed payloads and
unknown receivers refused with nothing stored, token scopes, and the configuration's refusals."""

import concurrent.futures
import copy
import itertools
import json
import os
import sqlite3
import sys

import pytest

from front_support import RELAY, assert_one_sentence, command, start
from readme_support import readme_blocks

if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

from sms_relay_server import config  # noqa: E402

pytestmark = pytest.mark.once

ONCALL = ["+4915112345678", "+4915187654321"]
DBA = ["+4930123456"]
TOKENS = {"submit": "s" * 24, "read": "r" * 24, "admin": "a" * 24}
CONFIG = """
tokens_file = "tokens"
max_request_bytes = 8192
[alertmanager]
dedup_seconds = %s
[alertmanager.receivers]
oncall = ["+4915112345678", "+4915187654321"]
"database admins" = ["+4930123456"]
"""
groups = itertools.count(1)


def running(work, dedup_seconds):
    (work / "tokens").write_text("".join("%s %s\n" % item for item in TOKENS.items()))
    (work / "tokens").chmod(0o600)   # the service refuses a tokens file others may read
    return start(work, config=CONFIG % dedup_seconds)


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    relay = running(tmp_path_factory.mktemp("alertmanager"), 600)
    yield relay
    assert relay.stop() == 0


@pytest.fixture(scope="module")
def no_window(tmp_path_factory):
    relay = running(tmp_path_factory.mktemp("no-window"), 0)
    yield relay
    assert relay.stop() == 0


def alert(name="DiskFull", status="firing", instance="db1", **annotations):
    return {"status": status, "labels": {"alertname": name, "instance": instance, "severity": "page"},
            "annotations": annotations or {"summary": "Disk almost full on %s" % instance},
            "startsAt": "2026-12-30T20:00:00Z", "endsAt": "0001-01-01T00:00:00Z",
            "generatorURL": "http://prometheus:9090/graph", "fingerprint": "%s-%s" % (name, instance)}


def payload(*alerts, status="firing", receiver="oncall", **fields):
    """Alertmanager's version 4 payload, in a group of its own."""
    alerts = list(alerts) or [alert(status=status)]
    body = {"version": "4", "status": status, "receiver": receiver, "groupKey": '{}:{group="%d"}' % next(groups),
            "groupLabels": {"alertname": alerts[0]["labels"]["alertname"]},
            "commonLabels": {"alertname": alerts[0]["labels"]["alertname"], "severity": "page"},
            "commonAnnotations": {}, "externalURL": "http://alertmanager:9093", "truncatedAlerts": 0,
            "alerts": alerts}
    body.update(fields)
    return body


def grafana(**fields):
    """Grafana's webhook contact point: version 1, title, message, state, orgId and fields of its own."""
    one = alert("HighMemory", instance="web1")
    one["annotations"] = {"runbook_url": "http://runbooks/memory"}
    one.update(silenceURL="http://grafana/silence", dashboardURL="", panelURL="", values={"B": 44.2, "C": 1},
               imageURL="http://grafana/image.png")
    body = payload(one, version="1", title="[FIRING:1] HighMemory web1", message="**Firing** ...",
                   state="alerting", orgId=1)
    body.update(fields)
    return body


def post(relay, body=None, token=TOKENS["submit"], raw=None):
    return relay.call("POST", "/v1/alertmanager", body, {"Authorization": "Bearer " + token} if token else {}, raw)


def database(relay):
    connection = sqlite3.connect("file:%s?mode=ro" % os.path.join(relay.state_dir, "relay.sqlite3"), uri=True)
    connection.row_factory = sqlite3.Row
    return connection


def counts(relay):
    with database(relay) as db:
        counters = dict(db.execute("SELECT name, value FROM counters").fetchall())
        return {"notifications": db.execute("SELECT count(*) FROM notifications").fetchone()[0],
                "messages": db.execute("SELECT count(*) FROM messages").fetchone()[0],
                "received": counters.get("alertmanager_received", 0),
                "deduplicated": counters.get("alertmanager_deduplicated", 0)}


def texts(relay, answer):
    with database(relay) as db:
        return {row[0]: row[1] for row in db.execute(
            "SELECT m.to_number, m.body FROM notification_messages AS n JOIN messages AS m ON m.id = n.message_id "
            "WHERE n.notification_id = ?", (int(answer["id"]),))}


NOTIFICATIONS = [
    # name, payload, numbers, the text ({id}: the notification's number)
    ("firing", payload(), ONCALL, "FIRING #{id} DiskFull: Disk almost full on db1"),
    ("resolved", payload(alert(status="resolved"), status="resolved"), ONCALL,
     "RESOLVED DiskFull: Disk almost full on db1"),
    ("grouped", payload(alert(), alert(instance="db2"), alert(instance="db3")), ONCALL,
     "FIRING #{id} DiskFull +2 more: Disk almost full on db1"),
    ("truncated", payload(alert(), alert(instance="db2"), truncatedAlerts=5), ONCALL,
     "FIRING #{id} DiskFull +6 more: Disk almost full on db1"),
    ("the firing ones of a mixed group", payload(alert("Old", status="resolved"), alert(), alert(instance="db2")),
     ONCALL, "FIRING #{id} DiskFull +1 more: Disk almost full on db1"),
    ("description when no summary", payload(alert(description="Only 2% left\non /var")), ONCALL,
     "FIRING #{id} DiskFull: Only 2% left on /var"),
    ("grafana", grafana(), ONCALL, "FIRING #{id} HighMemory: [FIRING:1] HighMemory web1"),
    ("grafana with null labels", grafana(groupLabels=None), ONCALL,
     "FIRING #{id} HighMemory: [FIRING:1] HighMemory web1"),
    ("a receiver named with a space", payload(receiver="database admins"), DBA,
     "FIRING #{id} DiskFull: Disk almost full on db1"),
    ("no fingerprint", payload({k: v for k, v in alert().items() if k != "fingerprint"}), ONCALL,
     "FIRING #{id} DiskFull: Disk almost full on db1"),
    ("long", payload(alert(summary="x " * 400)), ONCALL, None),
]


@pytest.mark.parametrize("name, body, numbers, text", NOTIFICATIONS, ids=[case[0] for case in NOTIFICATIONS])
def test_a_notification_is_stored_with_one_text_per_number(service, name, body, numbers, text):
    before = counts(service)
    status, _, answer = post(service, body)
    assert status == 201, answer
    assert answer["deduplicated"] is False and answer["receiver"] == body["receiver"]
    assert [m["to"] for m in answer["messages"]] == numbers
    sent = texts(service, answer)
    assert set(sent) == set(numbers) and len(set(sent.values())) == 1
    got = sent[numbers[0]]
    if text is None:
        assert got.endswith(" (cut)") and len(got) <= 306 and got.startswith("FIRING #%s " % answer["id"])
    else:
        assert got == text.format(id=answer["id"])
    after = counts(service)
    assert after["notifications"] == before["notifications"] + 1
    assert after["messages"] == before["messages"] + len(numbers)
    assert after["received"] == before["received"] + 1 and after["deduplicated"] == before["deduplicated"]
    with database(service) as db:
        row = db.execute("SELECT * FROM notifications WHERE id = ?", (int(answer["id"]),)).fetchone()
    assert (row["receiver"], row["group_key"], row["status"]) == (body["receiver"], body["groupKey"], body["status"])
    assert json.loads(row["group_labels"]) == (body["groupLabels"] or {})
    assert json.loads(row["common_labels"]) == body["commonLabels"]
    assert json.loads(row["alert_names"]) == [a["labels"]["alertname"] for a in body["alerts"]]
    assert len(json.loads(row["fingerprints"])) == len(body["alerts"])


def test_the_same_notification_again_is_stored_once_and_answered_alike(service):
    body = payload(alert(), alert(instance="db2"))
    before = counts(service)
    first = post(service, body)
    assert first[0] == 201
    reordered = copy.deepcopy(body)
    reordered["alerts"].reverse()                       # the set of alerts decides, not their order
    for again in (body, reordered):
        status, _, answer = post(service, again)
        assert status == 200 and answer == dict(first[2], deduplicated=True)
    after = counts(service)
    assert after["notifications"] == before["notifications"] + 1 and after["messages"] == before["messages"] + 2
    assert after["received"] == before["received"] + 3
    assert after["deduplicated"] == before["deduplicated"] + 2
    # Another status, or another set of alerts, is another notification: the next number, no gap.
    resolved = dict(copy.deepcopy(body), status="resolved")
    for changed in (resolved, dict(body, alerts=body["alerts"][:1])):
        status, _, answer = post(service, changed)
        assert status == 201 and int(answer["id"]) == int(first[2]["id"]) + 1
        first = (status, None, answer)


def test_the_same_notification_at_the_same_instant_is_stored_once(service):
    body = payload(alert(), alert(instance="db9"))
    before = counts(service)
    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(lambda _: post(service, body), range(10)))
    statuses = sorted(status for status, _, _ in answers)
    assert statuses == [200] * 9 + [201]
    assert len({answer["id"] for _, _, answer in answers}) == 1
    after = counts(service)
    assert after["notifications"] == before["notifications"] + 1 and after["messages"] == before["messages"] + 2


def test_after_the_window_the_same_notification_is_new_again(no_window):
    body = payload()
    first, second = post(no_window, body), post(no_window, body)
    assert (first[0], second[0]) == (201, 201)
    assert int(second[2]["id"]) == int(first[2]["id"]) + 1
    assert texts(no_window, second[2])[ONCALL[0]] == "FIRING #%s DiskFull: Disk almost full on db1" % second[2]["id"]


def without(field, body=None):
    body = copy.deepcopy(body or payload())
    del body[field]
    return body


def changed(path, value, body=None):
    body = copy.deepcopy(body or payload())
    where = body
    for step in path[:-1]:
        where = where[step]
    where[path[-1]] = value
    return body


MALFORMED = [
    # name, body (raw bytes or a JSON value), status, words of the sentence
    ("not JSON", b"{alerts: []}", 400, "not JSON"),
    ("not an object", b'[{"status": "firing"}]', 400, "JSON object, not list"),
    ("no alerts", without("alerts"), 422, "'alerts' is missing"),
    ("alerts not a list", changed(["alerts"], {"0": alert()}), 422, "'alerts' must be a list"),
    ("no alert at all", changed(["alerts"], []), 422, "'alerts' is empty"),
    ("an alert not an object", changed(["alerts", 0], "DiskFull"), 422, "'alerts[0]' must be an object"),
    ("a label not a string", changed(["alerts", 0, "labels", "instance"], 1), 422,
     "'alerts[0].labels' must be an object of strings"),
    ("an alert's unknown status", changed(["alerts", 0, "status"], "pending"), 422, "'alerts[0].status'"),
    ("a fingerprint not a string", changed(["alerts", 0, "fingerprint"], 17), 422, "'alerts[0].fingerprint'"),
    ("no status", without("status"), 422, "'status' is missing"),
    ("unknown status", changed(["status"], "FIRING"), 422, "'status' must be"),
    ("group key not a string", changed(["groupKey"], 5), 422, "'groupKey' must be a string"),
    ("no receiver", without("receiver"), 422, "'receiver' is missing"),
    ("unknown version", changed(["version"], "3"), 422, "version '3' is not known"),
    ("no version", without("version"), 422, "'version' is missing"),
    ("labels not an object", changed(["commonLabels"], ["severity"]), 422, "'commonLabels' must be an object"),
    ("truncated not a number", changed(["truncatedAlerts"], "2"), 422, "'truncatedAlerts'"),
    ("grafana's title not a string", grafana(title=["x"]), 422, "'title' must be a string"),
    ("grafana's orgId not a number", grafana(orgId="1"), 422, "'orgId' must be a whole number"),
    ("unknown receiver", payload(receiver="nobody"), 422, "receiver 'nobody' is not in [alertmanager.receivers]"),
    ("over the size limit", payload(alert(summary="x" * 9000)), 413, "larger than the limit of 8192 bytes"),
]


@pytest.mark.parametrize("name, body, status, words", MALFORMED, ids=[case[0] for case in MALFORMED])
def test_a_malformed_payload_is_refused_and_nothing_stored(service, name, body, status, words):
    before = counts(service)
    raw = body if isinstance(body, bytes) else None
    got, _, answer = post(service, None if raw else body, raw=raw)
    assert got == status, answer
    assert_one_sentence(answer)
    assert words.lower() in answer["error"].lower(), answer
    assert counts(service) == before


@pytest.mark.parametrize("token, status", [
    (None, 401), ("x" * 24, 401), (TOKENS["read"], 403), (TOKENS["submit"], 201), (TOKENS["admin"], 201),
])
def test_the_submit_scope_may_post_notifications(service, token, status):
    before = counts(service)
    got, _, answer = post(service, payload(), token=token)
    assert got == status, answer
    assert counts(service)["notifications"] == before["notifications"] + (status == 201)


@pytest.mark.parametrize("table, words", [
    ('[alertmanager.receivers]\noncall = ["+49 151 123"]\n', "alertmanager.receivers.oncall: invalid destination"),
    ('[alertmanager.receivers]\noncall = "+4915112345678"\n', "alertmanager.receivers.oncall must be a list"),
    ('[alertmanager.receivers]\noncall = []\n', "must be a list of numbers"),
    ('[alertmanager.receivers]\noncall = [4915112345678]\n', "must be a str"),
    ('[alertmanager]\nmax_parts = 0\n', "max_parts must be a whole number from 1 to 10"),
    ('[alertmanager]\ndedup_seconds = -1\n', "dedup_seconds must be a number of seconds"),
    ('[alertmanager]\nreceiver = {}\n', "unknown key alertmanager.receiver"),
    ('[alertmanager]\nurl = "alertmanager:9093"\n', "alertmanager.url must be an http:// or https:// URL"),
    ('[alertmanager]\nurl = "http://am:s3cret@alertmanager:9093"\n', "alertmanager.url carries a password"),
    ('[alertmanager]\nack_minutes = 0\n', "ack_minutes must be a whole number of minutes from 1 to 10080"),
    ('[alertmanager]\nack_minutes = 30.5\n', "ack_minutes must be a whole number"),
])
def test_a_bad_alertmanager_table_is_refused_at_start(tmp_path, table, words):
    path = tmp_path / "relay.toml"
    path.write_text(table)
    done = command("serve", "--config", str(path), "--state-dir", str(tmp_path / "state"), "--modem", "x")
    assert done.returncode == 2, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and words in lines[0], done.stderr
    assert "s3cret" not in done.stderr


def test_the_readmes_alertmanager_table_is_taken(tmp_path):
    [table] = [block for block in readme_blocks("Alertmanager and Grafana", "toml") if "[alertmanager" in block]
    path = tmp_path / "relay.toml"
    path.write_text(table)
    taken = config.Config()
    config.read_file(str(path), taken)
    assert taken.alertmanager.receivers["oncall"] == ("+4915112345678", "+4915187654321")
    assert (taken.alertmanager.max_parts, taken.alertmanager.dedup_seconds) == (2, 600)
