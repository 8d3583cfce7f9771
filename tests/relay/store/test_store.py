"""The store's state transitions, one table run on both engines (SQLite in a folder, a real PostgreSQL the
tests start): accepting (idempotency), taking the message due longest (never the same one twice, whatever
the threads), recovery after a stop, cancel and resend, status reports filed under the right part, and the
schema kept by its migrations. The races between two writers are run twice: as real threads, and as the
one interleaving that breaks a check-then-write, forced (the other writer's change lands between two of
the Store's statements, as a database that locks rows, not the whole file, lets it)."""

from __future__ import annotations

import os
import sqlite3
import threading
import time

import pytest

from sms_relay_server.store import Conflict, open_store
from sms_relay_server.store.store import Store, same_number

from store_support import NUMBER, new, one_part, race

pytestmark = pytest.mark.once

def schema_of(path):
    db = sqlite3.connect(path)
    try:
        rows = db.execute("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name")
        return [(kind, name, " ".join(sql.split())) for kind, name, sql in rows]
    finally:
        db.close()


def test_the_migrations_make_the_schema_that_schema_sql_makes(tmp_path):
    fresh = open_store(str(tmp_path / "fresh"))
    # A database made before any migration: every one of them is applied in turn.
    old = tmp_path / "old"
    old.mkdir()
    db = sqlite3.connect(str(old / "relay.sqlite3"))
    db.executescript("CREATE TABLE schema_version (version INTEGER NOT NULL, applied_at REAL NOT NULL);"
                     "INSERT INTO schema_version VALUES (0, 0);")
    db.close()
    migrated = open_store(str(old))
    assert migrated.schema_version() == fresh.schema_version() >= 1
    fresh.close()
    migrated.close()
    assert schema_of(str(old / "relay.sqlite3")) == schema_of(str(tmp_path / "fresh" / "relay.sqlite3"))


def test_a_database_from_a_newer_relay_is_refused(tmp_path):
    state = str(tmp_path / "state")
    store = open_store(state)
    store.db.execute("INSERT INTO schema_version VALUES (999, 0)")
    store.close()
    with pytest.raises(RuntimeError, match="newer"):
        open_store(state)


def test_the_database_is_in_wal_mode_and_commits_reach_the_disk(tmp_path):
    store = open_store(str(tmp_path / "state"))
    assert store.db.fetch_one("PRAGMA journal_mode")["journal_mode"] == "wal"
    assert store.db.fetch_one("PRAGMA synchronous")["synchronous"] == 2  # FULL
    store.claim_next("m1", one_part)  # a commit that need not wait for the disk
    assert store.db.fetch_one("PRAGMA synchronous")["synchronous"] == 2  # the next one waits again


def test_an_idempotency_key_gives_back_the_first_message(store):
    results = store.accept_many([new("a", key="k"), new("b", key="k"), new("c")])
    assert [(m.text, created) for m, created in results] == [("a", True), ("a", False), ("c", True)]
    again, created = store.accept(new("other", key="k"))
    assert (again.id, again.text, created) == (results[0][0].id, "a", False)


def test_the_message_due_longest_is_taken_first_and_future_ones_wait(store):
    first, _ = store.accept(new("first"))
    second, _ = store.accept(new("second"))
    store.claim_next("m1", one_part)  # first
    store.retry_later(first.id, "busy", 60.0)  # due again in a minute: behind the second
    assert store.claim_next("m1", one_part).message.id == second.id
    assert store.claim_next("m1", one_part) is None


def test_a_message_past_its_expiry_is_expired_rather_than_taken(store):
    stale, _ = store.accept(new("stale", expires_in=-1))
    fresh, _ = store.accept(new("fresh"))
    assert store.claim_next("m1", one_part).message.id == fresh.id
    assert store.get(stale.id).state == "expired"


def test_a_retry_past_the_expiry_expires_the_message(store):
    message, _ = store.accept(new(expires_in=5))
    store.claim_next("m1", one_part)
    assert store.retry_later(message.id, "CmsError: +CMS ERROR: 38", 10.0) == "expired"
    assert store.get(message.id).last_error == "CmsError: +CMS ERROR: 38"


def test_workers_racing_for_the_queue_never_take_the_same_message(opener):
    stores = [opener() for _ in range(4)]
    stores[0].accept_many([new(str(n)) for n in range(60)])

    def work(store, name):
        def taking():
            taken = []
            while True:
                claim = store.claim_next(name, one_part)
                if claim is None:
                    return taken
                taken.append(claim.message.id)
        return taking

    results = race(*[work(store, "m%d" % n) for n, store in enumerate(stores)])
    assert not [r for r in results if isinstance(r, Exception)]
    assert sorted(sum(results, []), key=int) == [str(n) for n in range(1, 61)]


def test_writers_racing_on_one_idempotency_key_all_get_the_one_message(opener):
    stores = [opener() for _ in range(6)]
    # Each batch also holds keys the others hold, in another order: two batches may deadlock, and the
    # loser is run again rather than failed.
    keys = ["k%d" % n for n in range(6)]
    jobs = [lambda store=store, n=n: store.accept_many([new("same", key="one")] + [new("x", key=k) for k in keys[n:] + keys[:n]])
            for n, store in enumerate(stores)]
    results = race(*jobs)
    assert not [r for r in results if isinstance(r, Exception)], results
    assert len({batch[0][0].id for batch in results}) == 1
    assert sum(created for batch in results for _, created in batch) == 1 + len(keys)


def test_a_cancel_racing_a_take_either_wins_or_is_refused(opener):
    canceller, taker = opener(), opener()
    ids = [m.id for m, _ in canceller.accept_many([new(str(n)) for n in range(40)])]

    def cancelling():
        refused = set()
        for message_id in ids:
            try:
                canceller.cancel(message_id)
            except Conflict:
                refused.add(message_id)
        return refused

    def taking():
        taken = set()
        while len(taken) < len(ids):
            claim = taker.claim_next("m1", one_part)
            if claim is None:
                if all(canceller.get(i).state != "queued" for i in ids):
                    return taken
                continue
            taken.add(claim.message.id)
        return taken

    refused, taken = race(cancelling, taking)
    assert not isinstance(refused, Exception) and not isinstance(taken, Exception), (refused, taken)
    assert refused == taken
    assert all(canceller.get(i).state == ("sending" if i in taken else "cancelled") for i in ids)


class Interleaved:
    """The store's connector, with another writer's change landing just before a named statement."""

    def __init__(self, db, before, change, params):
        self.db, self.before, self.change, self.params = db, before, change, params
        self.landed = False

    def __getattr__(self, name):
        return getattr(self.db, name)

    def _first(self, query):
        if query in self.before and not self.landed:
            self.landed = True
            self.db.execute(self.change, self.params)

    def execute(self, query, params={}):
        self._first(query)
        return self.db.execute(query, params)

    def fetch_one(self, query, params={}):
        self._first(query)
        return self.db.fetch_one(query, params)

    def fetch_all(self, query, params={}):
        self._first(query)
        return self.db.fetch_all(query, params)


def interleaved(store, before, change, **params):
    return Store(Interleaved(store.db, before, change, params), host=store.host)


def test_a_take_that_another_writer_beat_is_no_claim(store):
    message, _ = store.accept(new())
    cancelled_first = interleaved(store, {"take_message"}, "UPDATE messages SET state = 'cancelled' WHERE id = :id",
                                  id=int(message.id))
    assert cancelled_first.claim_next("m1", one_part) is None
    assert store.get(message.id).state == "cancelled" and store.get(message.id).parts == ()


def test_a_key_another_writer_stores_first_gives_its_message(store):
    other = interleaved(store, {"insert_message"},
                        "INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at, "
                        "idempotency_key) VALUES ('+4915100000000', 'first', 0, 'queued', 0, 1e12, 0, 'k')")
    message, created = other.accept(new("second", key="k"))
    assert (message.text, created) == ("first", False)


def test_a_cancel_that_a_take_beat_is_refused_and_the_message_stays_taken(store):
    message, _ = store.accept(new())
    taken_first = interleaved(store, {"set_state", "cancel_queued"},
                              "UPDATE messages SET state = 'sending', written = 1 WHERE id = :id AND state = 'queued'",
                              id=int(message.id))
    # (The refusal rolls the forced take back with it: it ran in the cancel's own transaction.)
    with pytest.raises(Conflict, match="cannot be cancelled: it is sending"):
        taken_first.cancel(message.id)


@pytest.mark.parametrize("change, was", [
    (lambda s, m: s.give_back(m, None), "sending"),
    (lambda s, m: s.fail(m, "CmsError: +CMS ERROR: 21"), "sending"),
    (lambda s, m: s.retry_later(m, "busy", 1.0), "sending"),
    (lambda s, m: s.part_in_doubt(m, 0, "no answer"), "sending"),
    (lambda s, m: s.resend(m), "unknown"),
], ids=["give-back", "fail", "retry", "in-doubt", "resend"])
def test_a_change_from_a_state_the_message_left_is_a_conflict_not_an_overwrite(store, change, was):
    message, _ = store.accept(new())
    assert store.cancel(message.id).state == "cancelled"
    with pytest.raises(Conflict):
        change(store, message.id)
    assert store.get(message.id).state == "cancelled"


def sending(store, parts=2, accepted=0, submitting=False):
    message, _ = store.accept(new("long"))
    claim = store.claim_next("m1", lambda to, text, report: (parts, 42))
    for index in range(accepted):
        store.part_submitting(message.id, index, "m1")
        store.part_accepted(message.id, index, 10 + index, last=index == parts - 1)
    if submitting:
        store.part_submitting(message.id, accepted, "m1")
    return claim


def test_recovery_makes_a_part_being_submitted_unknown_and_resumes_the_others(store):
    doubtful = sending(store, accepted=1, submitting=True).message.id
    between = sending(store, accepted=1).message.id
    recovery = store.recover()
    assert recovery.unknown == (doubtful,) and recovery.resumed == (between,)
    assert [p.state for p in store.get(doubtful).parts] == ["accepted", "unknown"]
    assert store.get(doubtful).state == "unknown"
    claim = store.claim_next("m2", one_part)
    assert (claim.message.id, claim.first_part, claim.concat_reference) == (between, 1, 42)


def test_resend_sends_only_the_parts_in_doubt(store):
    message_id = sending(store, accepted=1, submitting=True).message.id
    with pytest.raises(Conflict, match="not unknown"):
        store.resend(message_id)
    store.recover()
    assert store.resend(message_id).state == "queued"
    assert [p.state for p in store.get(message_id).parts] == ["accepted", "pending"]
    assert store.claim_next("m1", one_part).first_part == 1


@pytest.mark.parametrize("accepted, submitting", [(0, True), (1, False)])
def test_a_message_handed_to_a_modem_cannot_be_cancelled(store, accepted, submitting):
    message_id = sending(store, accepted=accepted, submitting=submitting).message.id
    store.recover()
    with pytest.raises(Conflict, match="cannot be cancelled"):
        store.cancel(message_id)


def test_a_message_in_doubt_that_was_resent_still_cannot_be_cancelled(store):
    # Resent, its part is pending again, but its first try may have reached the phone.
    message_id = sending(store, parts=1, submitting=True).message.id
    store.recover()
    store.resend(message_id)
    with pytest.raises(Conflict, match="cannot be cancelled"):
        store.cancel(message_id)


def test_queued_messages_expire_even_when_no_worker_takes_any(store):
    stale, _ = store.accept(new("stale", expires_in=-1))
    fresh, _ = store.accept(new("fresh"))
    assert store.expire_due() == 1
    assert (store.get(stale.id).state, store.get(fresh.id).state) == ("expired", "queued")
    assert store.get(stale.id).last_error == "expired before it could be sent"


def test_a_queued_message_is_cancelled_and_never_taken(store):
    message, _ = store.accept(new())
    assert store.cancel(message.id).state == "cancelled"
    assert store.claim_next("m1", one_part) is None
    with pytest.raises(KeyError):
        store.cancel("404")


@pytest.mark.parametrize(
    "stored, reported, same",
    [
        ("+4915112345678", "+4915112345678", True),
        ("+4915112345678", "015112345678", True),  # given back in national form
        ("+4915112345678", "+4915112345679", False),
        ("ALERTS", "ALERTS", True),
    ],
)
def test_report_recipients(stored, reported, same):
    assert same_number(stored, reported) is same


def reported(store, text="r", to=NUMBER, modem="m1"):
    message, _ = store.accept(new(text, report=True, to=to))
    store.claim_next(modem, one_part)
    store.part_submitting(message.id, 0, modem)
    store.part_accepted(message.id, 0, 7, last=True)
    return message.id


def test_a_report_settles_the_latest_part_with_its_modem_reference_and_recipient(store):
    older = reported(store, "older")
    newer = reported(store, "newer")  # the same reference 7 again, later: references wrap around
    elsewhere = reported(store, "elsewhere", modem="m2")
    assert store.record_report("m1", 7, "+4915100000000", 0, "delivered") is None  # someone else's
    assert store.record_report("m1", 7, "015112345678", 32, "pending") == newer
    assert store.get(newer).state == "sent"
    assert store.record_report("m1", 7, NUMBER, 0, "delivered") == newer
    assert store.get(newer).state == "delivered"
    assert store.record_report("m1", 7, NUMBER, 65, "failed") == older
    assert store.get(older).state == "failed" and "65" in store.get(older).last_error
    assert store.get(elsewhere).state == "sent"
    assert not store.awaiting_reports("m1") and store.awaiting_reports("m2")


@pytest.mark.parametrize(
    "taken, settles",
    [(None, True), (-60, True), (-20 * 3600, True), (-3 * 86400, False)],
    ids=["no-time", "a-minute-before", "a-wrong-time-zone", "days-before"],
)
def test_a_report_on_a_message_the_centre_took_long_before_the_part_was_written_is_an_old_one(store, taken, settles):
    # Left in a modem's report memory by an earlier program: the same reference and recipient, long ago.
    message_id = reported(store)
    taken_at = None if taken is None else time.time() + taken
    assert store.record_report("m1", 7, NUMBER, 0, "delivered", taken_at=taken_at) == (message_id if settles else None)
    assert store.get(message_id).state == ("delivered" if settles else "sent")


def test_a_message_no_modem_can_send_fails_and_the_next_one_is_taken(store):
    bad, _ = store.accept(new("cannot be split"))
    good, _ = store.accept(new("fine"))

    def plan(to, text, report):
        if text == "cannot be split":
            raise ValueError("the text needs more than 255 parts")
        return 1, None

    assert store.claim_next("m1", plan).message.id == good.id
    assert store.get(bad.id).state == "failed" and "255 parts" in store.get(bad.id).last_error


def test_parts_stop_waiting_for_reports_that_never_came(store):
    message_id = reported(store)
    assert store.stop_awaiting_reports(time.time() - 3600) == 0
    assert store.stop_awaiting_reports(time.time() + 1) == 1
    assert not store.awaiting_reports("m1")
    assert store.record_report("m1", 7, NUMBER, 0, "delivered") is None
    assert store.get(message_id).state == "sent"


def test_a_counter_is_kept_with_the_change_it_counts(opener):
    store = opener()
    store.bump("sent")
    with pytest.raises(RuntimeError):
        with store.db.transaction():
            store.bump("sent", 5)
            raise RuntimeError("the change failed")   # rolled back with its count
    store.bump("sent", 2)
    store.close()
    assert opener().counters() == {"sent": 3}


def in_doubt(store, text="d", to=NUMBER, modem="m1", report=True, parts=1):
    """A message whose first part was written to ``modem`` and never answered (the relay stopped)."""
    message, _ = store.accept(new(text, report=report, to=to))
    store.claim_next(modem, lambda to, text, report: (parts, 42 if parts > 1 else None))
    store.part_submitting(message.id, 0, modem)
    store.recover()
    assert store.get(message.id).state == "unknown"
    return message.id


@pytest.mark.parametrize("others, report, settles", [
    # modem, recipient and report wish of the other messages in doubt; whether the report settles ours
    ([], ("m1", NUMBER, 0, "delivered", 2), "delivered"),
    ([], ("m1", "015112345678", 65, "failed", 2), "failed"),     # the recipient given back nationally
    ([], ("m1", NUMBER, 32, "pending", 2), "sent"),               # the network has it, still trying
    ([("m1", NUMBER, True)], ("m1", NUMBER, 0, "delivered", 2), None),      # two could be the one: neither
    ([("m1", NUMBER, False)], ("m1", NUMBER, 0, "delivered", 2), "delivered"),  # asked for no report
    ([("m1", "+4915100000000", True)], ("m1", NUMBER, 0, "delivered", 2), "delivered"),
    ([("m2", NUMBER, True)], ("m1", NUMBER, 0, "delivered", 2), "delivered"),
    ([], ("m2", NUMBER, 0, "delivered", 2), None),                # another modem's report
    ([], ("m1", "+4915100000000", 0, "delivered", 2), None),      # another recipient's
    ([], ("m1", NUMBER, 0, "delivered", -60), None),              # taken before the part was written
    ([], ("m1", NUMBER, 0, "delivered", None), None),             # no time to tell
], ids=["delivered", "failed", "pending", "two-in-doubt", "other-without-report", "other-recipient",
        "other-modem", "report-from-another-modem", "report-to-another-recipient", "taken-before", "no-time"])
def test_a_report_settles_the_one_part_in_doubt_it_can_be_on(store, others, report, settles):
    ours = in_doubt(store, "ours")
    theirs = [in_doubt(store, "theirs", to=to, modem=modem, report=wish) for modem, to, wish in others]
    modem, number, status, outcome, taken = report
    taken_at = None if taken is None else time.time() + taken
    assert store.awaiting_reports("m1", in_doubt_since=time.time() - 60)
    matched = store.record_report(modem, 99, number, status, outcome, taken_at=taken_at)
    message = store.get(ours)
    assert matched == (ours if settles else None)
    assert message.state == (settles or "unknown")
    [part] = message.parts
    if settles:
        assert (part.reference, part.report_status, part.report_outcome) == (99, status, outcome)
        assert part.state == {"sent": "accepted"}.get(settles, settles)
        if settles == "sent":   # the reference is known now: the final report matches as any other
            assert store.record_report("m1", 99, NUMBER, 0, "delivered", taken_at=taken_at) == ours
            assert store.get(ours).state == "delivered"
    else:
        assert (part.state, part.reference, part.report_outcome) == ("unknown", None, None)
    assert all(store.get(other).state == "unknown" for other in theirs)


def test_a_report_on_one_part_of_a_message_with_another_in_doubt_leaves_it_unknown(store):
    message_id = in_doubt(store, "x" * 200, parts=2)   # part 0 in doubt, part 1 pending: the message in doubt
    assert store.record_report("m1", 5, NUMBER, 0, "delivered", taken_at=time.time()) == message_id
    message = store.get(message_id)
    assert message.state == "unknown" and [p.state for p in message.parts] == ["delivered", "pending"]


def test_durable_commits_from_many_threads_are_flushed_together(tmp_path):
    # Each durable commit returns only once an fsync that began after it has returned; writers waiting at
    # the same time share one, so there are fewer fsyncs than commits, and every commit is kept.
    store = open_store(str(tmp_path / "state"))
    flushes = []
    real = os.fsync
    try:
        os.fsync = lambda descriptor: (flushes.append(descriptor), time.sleep(0.005), real(descriptor))
        threads = [threading.Thread(target=lambda n=n: [store.accept(new("t%d-%d" % (n, k))) for k in range(10)])
                   for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
    finally:
        os.fsync = real
    assert len(store.list(limit=1000)) == 80
    assert 0 < len(flushes) < 80
    store.close()


def test_both_engines_have_the_same_queries_and_the_same_migration_numbers():
    from sms_relay_server.store import connector, postgres_connector

    sqlite_sql, postgres_sql = connector.SQL_FOLDER, postgres_connector.SQL_FOLDER
    sqlite_queries = connector.queries_of(sqlite_sql)
    postgres_queries = connector.queries_of(postgres_sql)
    assert set(sqlite_queries) <= set(postgres_queries)  # PostgreSQL's has the hosts' leases besides
    assert ([n for n, _ in connector.migrations(os.path.join(sqlite_sql, "migrations"))]
            == [n for n, _ in connector.migrations(os.path.join(postgres_sql, "migrations"))])


@pytest.mark.parametrize("analyzed", [False, True], ids=["no statistics", "analyzed"])
@pytest.mark.parametrize("query, index", [
    ("next_due", "messages_due"),             # the worker's claim, under the write lock
    ("earliest_due", "messages_due"),         # when the worker's next message is due
    ("expire_queued", "messages_queued_expiry"),   # the expiry sweep, under the write lock
    ("latest_heartbeat", None),
])
def test_a_backlog_of_queued_messages_is_never_read_whole(tmp_path, query, index, analyzed):
    """The statements the queue's size could slow read an index that leads straight to their answer: no
    plan reads or sorts the messages, with SQLite's statistics (ANALYZE) or without (the relay never
    makes them)."""
    store = open_store(str(tmp_path / "state"))
    now = time.time()
    with store.db.transaction():
        store.db.script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                        "INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at) "
                        "SELECT '+4915112345678', 'queued', 0, CASE WHEN i %% 10 = 0 THEN 'sent' ELSE 'queued' END, "
                        "%f, %f + i, %f + i FROM n;" % (now, now, now))
        store.db.execute("INSERT INTO heartbeats (message_id, created_at) VALUES (10, :now)", {"now": now})
    if analyzed:
        store.db.execute("ANALYZE")
    plan = [row["detail"] for row in store.db.fetch_all("EXPLAIN QUERY PLAN " + store.db.queries[query], {"now": now})]
    store.close()
    assert not [step for step in plan if step.startswith("SCAN messages") or step.startswith("SCAN m ")
                or "TEMP B-TREE" in step or "INDEX messages_state" in step], plan
    assert index is None or any(index in step for step in plan), plan


def test_postgresql_overrides_only_common_queries_and_each_differently():
    from sms_relay_server.store import connector, postgres_connector

    common = connector.load_queries(os.path.join(connector.SQL_FOLDER, "queries.sql"))
    folder = postgres_connector.SQL_FOLDER
    overrides = connector.load_queries(os.path.join(folder, "overrides.sql"))
    own = connector.load_queries(os.path.join(folder, "queries.sql"))
    assert overrides and set(overrides) <= set(common)
    assert all(overrides[name] != common[name] for name in overrides)
    assert not set(own) & set(common)
    assert connector.queries_of(folder) == dict(common, **overrides, **own)


@pytest.mark.parametrize("overrides, own, refusal", [
    ("-- name: nowhere\nSELECT 2;\n", "", "overrides nowhere, which is no common query"),
    ("-- name: message_by_id\nSELECT * FROM messages WHERE id = :id;\n", "", "repeats the common text of message_by_id"),
    ("", "-- name: message_by_id\nSELECT 3;\n", "has message_by_id, a common query"),
])
def test_an_engine_folder_that_would_leave_two_texts_is_refused(tmp_path, overrides, own, refusal):
    from sms_relay_server.store import connector

    (tmp_path / "overrides.sql").write_text(overrides)
    (tmp_path / "queries.sql").write_text(own)
    with pytest.raises(ValueError, match=refusal):
        connector.queries_of(str(tmp_path))


def test_listing_newest_first_pages_down_and_counts_without_a_scan(store):
    ids = [store.accept(new("n%d" % n))[0].id for n in range(5)]
    store.cancel(ids[2])
    assert [m.id for m in store.list_newest(limit=2)] == [ids[4], ids[3]]
    assert [m.id for m in store.list_newest(limit=2, before=ids[3])] == [ids[2], ids[1]]
    assert [m.id for m in store.list_newest(limit=10, before=ids[1])] == [ids[0]]
    assert [m.id for m in store.list_newest("queued", 10)] == [ids[4], ids[3], ids[1], ids[0]]
    assert (store.count(), store.count("queued"), store.count("cancelled"), store.count("sent")) == (5, 4, 1, 0)
