"""What the metrics and the status page read, on a real SQLite store: counts per state kept by triggers
through every kind of change, a message counted sent once, its send time in the histogram, a modem's
failures in a row, the heartbeat's schedule, and the [heartbeat] setting."""

from __future__ import annotations

import time

import pytest

from sms_relay_server import config
from sms_relay_server.models import MESSAGE_STATES, ModemInfo, NewMessage
from sms_relay_server.store import open_store, send_time
from sms_relay_server.store.store import HEARTBEAT_SENT_AT
from sms_relay_server.store.connector import migrations

pytestmark = pytest.mark.once

NUMBER = "+4915112345678"


def new(text="hello"):
    return NewMessage(to=NUMBER, text=text, report=False, expires_at=time.time() + 3600)


def parts(count):
    return lambda to, text, report: (count, 7 if count > 1 else None)


@pytest.fixture
def store(tmp_path):
    opened = open_store(str(tmp_path / "state"))
    yield opened
    opened.close()


def counted(store):
    rows = store.db.fetch_all("SELECT state, count(*) AS n FROM messages GROUP BY state")
    return {row["state"]: row["n"] for row in rows}


def kept(store):
    return {state: n for state, n in store.observations().states.items() if n}


def send(store, count=1):
    claim = store.claim_next("m1", parts(count))
    for index in range(count):
        store.part_submitting(claim.message.id, index, "m1")
        store.part_accepted(claim.message.id, index, index, last=index == count - 1)
    return claim.message.id


def test_counts_per_state_follow_every_change_as_counting_would(store):
    ids = [store.accept(new("m%d" % n))[0].id for n in range(7)]
    send(store)
    send(store, count=2)
    failing = store.claim_next("m1", parts(1)).message.id
    store.fail(failing, "refused")
    store.cancel(ids[3])
    doubt = store.claim_next("m1", parts(1)).message.id
    store.part_submitting(doubt, 0, "m1")
    store.part_in_doubt(doubt, 0, "no answer")
    store.resend(doubt)
    store.claim_next("m1", parts(1))  # taken, left in flight: a restart resumes or doubts it
    assert store.recover().resumed
    store.db.execute("UPDATE messages SET expires_at = 0 WHERE id = :id", {"id": int(ids[6])})
    store.expire_due()
    assert kept(store) == counted(store) == {"sent": 2, "failed": 1, "cancelled": 1, "queued": 2, "expired": 1}
    with store.db.transaction():
        store.db.execute("DELETE FROM parts")
        store.db.execute("DELETE FROM messages WHERE state = 'sent'")
    assert kept(store) == counted(store)
    assert set(store.observations().states) <= set(MESSAGE_STATES)


# The migration that brought the counts per state.
COUNTS_MIGRATION = next(number for number, path in migrations() if path.endswith("_observations.sql"))


def test_the_migration_counts_the_messages_already_stored(tmp_path):
    state = str(tmp_path / "state")
    store = open_store(state)
    for n in range(3):
        store.accept(new("m%d" % n))
    send(store)
    # As a database from before the counts: no table of them, the version one below.
    with store.db.transaction():
        for name in ("message_states_insert", "message_states_update", "message_states_delete"):
            store.db.execute("DROP TRIGGER %s" % name)
        for table in ("message_states", "heartbeats", "budget_texts", "watchdog", "ack_alls"):   # the last three: a later migration's
            store.db.execute("DROP TABLE %s" % table)
        store.db.execute("ALTER TABLE messages DROP COLUMN taken_at")
        store.db.execute("ALTER TABLE modems DROP COLUMN failures")
        for table, column in (("modems", "host"), ("incoming", "ack"), ("notifications", "alert_labels"), ("acks", "matchers")):
            store.db.execute("ALTER TABLE %s DROP COLUMN %s" % (table, column))   # columns of later migrations
        store.db.execute("UPDATE schema_version SET version = :v", {"v": COUNTS_MIGRATION - 1})
    store.close()
    migrated = open_store(state)
    try:
        assert kept(migrated) == counted(migrated) == {"sent": 1, "queued": 2}
    finally:
        migrated.close()


def test_a_message_counts_as_sent_once_when_its_last_part_is_accepted(store):
    store.accept(new())
    store.accept(new("two parts"))
    claim = store.claim_next("m1", parts(1))
    store.part_submitting(claim.message.id, 0, "m1")
    store.part_accepted(claim.message.id, 0, 1, last=True)
    store.part_accepted(claim.message.id, 0, 1, last=True)  # told twice (an error after +CMGS): once
    assert store.counters()["sent"] == 1
    claim = store.claim_next("m1", parts(2))
    store.part_submitting(claim.message.id, 0, "m1")
    store.part_accepted(claim.message.id, 0, 2, last=False)
    assert store.counters()["sent"] == 1  # the first of two parts is not a sent message
    store.part_submitting(claim.message.id, 1, "m1")
    store.part_accepted(claim.message.id, 1, 3, last=True)
    counters = store.counters()
    assert counters["sent"] == 2
    buckets, total = send_time.cumulative(counters)
    assert buckets[-1] == (float("inf"), 2) and 0 <= total < 5


@pytest.mark.parametrize("seconds, bound", [(0.0, 0.5), (0.5, 0.5), (0.51, 1.0), (59.0, 60.0), (601.0, float("inf"))])
def test_a_send_time_falls_in_the_smallest_bucket_that_holds_it(seconds, bound):
    assert send_time.bucket_of(seconds) == send_time.bucket_name(bound)


def test_the_send_time_runs_from_the_take(store):
    message_id = store.accept(new())[0].id
    store.claim_next("m1", parts(1))
    store.db.execute("UPDATE messages SET taken_at = taken_at - 7 WHERE id = :id", {"id": int(message_id)})
    store.part_submitting(message_id, 0, "m1")
    store.part_accepted(message_id, 0, 1, last=True)
    counters = store.counters()
    assert counters[send_time.bucket_name(10.0)] == 1
    assert 7000 <= counters[send_time.SUM_MS] < 8000


def test_a_modems_failures_in_a_row_are_stored(store):
    store.upsert_modem(ModemInfo("m1", "/dev/x", None, None, None, None, "resting", "no network", None, 3))
    [modem] = store.observations().modems
    assert modem.failures == 3 and modem.state == "resting"


def test_one_heartbeat_at_a_time_and_its_time_once_the_network_took_it(store):
    first, wait = store.queue_heartbeat(NUMBER, "beat", 60)
    assert first is not None and wait == 60
    # Still waiting for a modem: no second one, however long the wait.
    store.db.execute("UPDATE heartbeats SET created_at = created_at - 3600")
    assert store.queue_heartbeat(NUMBER, "beat", 60)[0] is None
    assert send(store) == first
    sent_at = store.counters()[HEARTBEAT_SENT_AT]
    assert abs(sent_at - time.time()) < 2
    # An hour down: one heartbeat now, not sixty.
    second, _ = store.queue_heartbeat(NUMBER, "beat", 60)
    assert second is not None
    assert store.queue_heartbeat(NUMBER, "beat", 60)[0] is None
    send(store)
    again, wait = store.queue_heartbeat(NUMBER, "beat", 60)
    assert again is None and 55 < wait <= 60
    assert store.counters()["sent"] == 2 and store.counters()[HEARTBEAT_SENT_AT] >= sent_at
    # An ordinary message is no heartbeat.
    store.accept(new())
    before = store.counters()[HEARTBEAT_SENT_AT]
    store.db.execute("UPDATE counters SET value = 5 WHERE name = :n", {"n": HEARTBEAT_SENT_AT})
    send(store)
    assert store.counters()[HEARTBEAT_SENT_AT] == 5 != before


@pytest.mark.parametrize("table, error", [
    ('to = "+4915112345678"\nevery_seconds = 3600', None),
    ('to = "+4915112345678"', "needs every_seconds"),
    ('every_seconds = 60', "needs to"),
    ('to = "call me"\nevery_seconds = 60', "heartbeat.to is not a phone number"),
    ('to = "+4915112345678"\nevery_seconds = 0', "every_seconds must be a number of seconds above 0"),
    ('to = "+4915112345678"\nevery_seconds = 0.5', "must be at least 1"),
    ('to = "+4915112345678"\nevery_seconds = "hourly"', "every_seconds must be a number"),
    ('to = "+4915112345678"\nevery_seconds = 60\ntext = "x"', "unknown key heartbeat.text"),
])
def test_the_heartbeat_setting_is_checked_at_start(tmp_path, table, error):
    path = tmp_path / "relay.toml"
    path.write_text("[heartbeat]\n" + table + "\n")
    if error is None:
        assert config.load(str(path), None, None, str(tmp_path)).heartbeat == config.Heartbeat("+4915112345678", 3600.0)
    else:
        with pytest.raises(config.ConfigError, match=error):
            config.load(str(path), None, None, str(tmp_path))
