"""The store on a PostgreSQL database that several hosts share: the schema its migrations make, two hosts
migrating at once, the password kept out of the URL, and the leases: a host whose lease lapsed takes and
writes nothing more, the others settle what it had in hand, and a restart settles only its own; a host
whose database session ended is gone at once (its session lock free), its modem absent for the others."""

from __future__ import annotations

import time

import psycopg
import pytest

import os

from sms_relay_server.store import Conflict, StoreUnavailable, open_shared_store
from sms_relay_server.store.connector import migrations
from sms_relay_server.store.postgres_connector import SQL_FOLDER

from store_support import NUMBER, new, one_part, race

pytestmark = [pytest.mark.once, pytest.mark.slow]

LATEST = migrations(os.path.join(SQL_FOLDER, "migrations"))[-1][0]


def schema_of(url):
    with psycopg.connect(url) as db:
        columns = db.execute("SELECT table_name, column_name, data_type, is_nullable, column_default "
                             "FROM information_schema.columns WHERE table_schema = 'public' "
                             "ORDER BY table_name, column_name").fetchall()
        indexes = db.execute("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' "
                             "ORDER BY indexname").fetchall()
    return columns, indexes


def test_the_migrations_make_the_schema_that_schema_sql_makes(postgres_cluster, tmp_path):
    fresh = postgres_cluster.new_database()
    open_shared_store(fresh, str(tmp_path / "a")).close()
    old = postgres_cluster.new_database()
    with psycopg.connect(old, autocommit=True) as db:
        db.execute("CREATE TABLE schema_version (version INTEGER NOT NULL, applied_at DOUBLE PRECISION NOT NULL);"
                   "INSERT INTO schema_version VALUES (0, 0)")
    migrated = open_shared_store(old, str(tmp_path / "b"))
    assert migrated.schema_version() == LATEST
    migrated.close()
    assert schema_of(old) == schema_of(fresh)


def test_hosts_starting_at_once_migrate_once(postgres_url, tmp_path):
    results = race(*[lambda n=n: open_shared_store(postgres_url, str(tmp_path / str(n))) for n in range(4)])
    assert not [r for r in results if isinstance(r, Exception)], results
    assert [r.schema_version() for r in results] == [LATEST] * 4
    assert len({r.host for r in results}) == 4 and len(results[0].hosts()) == 4
    for store in results:
        store.close()


def test_a_url_with_a_password_is_refused_and_the_password_not_repeated(postgres_cluster, tmp_path):
    with pytest.raises(ValueError, match="PGPASSWORD") as refusal:
        open_shared_store(postgres_cluster.url("x").replace("relay@", "relay:s3cret@"), str(tmp_path))
    assert "s3cret" not in str(refusal.value)


def test_a_server_that_does_not_answer_is_unavailable(postgres_cluster, tmp_path):
    with pytest.raises(StoreUnavailable):
        open_shared_store("postgresql://relay@127.0.0.1:1/none", str(tmp_path))


@pytest.fixture
def hosts(postgres_url, tmp_path):
    """Opens host ``name`` on one database, its lease ``lease`` seconds."""
    opened = []

    def open_host(name, lease=60.0):
        store = open_shared_store(postgres_url, str(tmp_path / name), lease_seconds=lease)
        opened.append(store)
        return store

    yield open_host
    for store in opened:
        store.close()


def lapse(store):
    store.db.execute("UPDATE hosts SET lease_until = 0 WHERE id = :host", {"host": store.host})


def test_a_host_whose_lease_lapsed_takes_nothing_and_writes_nothing(hosts):
    a = hosts("a")
    taken = a.accept(new("one"))[0]
    a.accept(new("two"))
    claim = a.claim_next("m1", one_part)
    lapse(a)
    assert a.claim_next("m1", one_part) is None  # the second stays queued for the others
    with pytest.raises(Conflict, match="lease"):
        a.part_submitting(claim.message.id, 0, "m1")
    assert [p.state for p in a.get(taken.id).parts] == ["pending"]
    a.renew_lease()  # back: it may take again, and what it held is still its own
    a.part_submitting(claim.message.id, 0, "m1")


def test_the_others_take_over_a_lapsed_hosts_messages(hosts):
    a, b = hosts("a"), hosts("b")
    in_doubt = a.accept(new("at the modem"))[0].id
    waiting = a.accept(new("taken, nothing written"))[0].id
    queued = a.accept(new("queued"))[0].id
    a.claim_next("m1", one_part)
    a.part_submitting(in_doubt, 0, "m1")
    a.claim_next("m1", one_part)
    assert b.take_over().resumed == ()  # a's lease still runs: nothing is b's
    lapse(a)
    recovery = b.take_over()
    assert (recovery.unknown, recovery.resumed) == ((in_doubt,), (waiting,))
    assert b.get(in_doubt).state == "unknown" and "lease" in b.get(in_doubt).last_error
    claims = [b.claim_next("m2", one_part).message.id for _ in range(2)]
    assert sorted(claims) == sorted([waiting, queued])
    # a, back, gets the +CMGS of the part b marked in doubt: the evidence settles the message as sent.
    a.part_accepted(in_doubt, 0, 7, last=True)
    settled = b.get(in_doubt)
    assert settled.state == "sent" and [(p.state, p.reference) for p in settled.parts] == [("accepted", 7)]
    a.part_accepted(in_doubt, 0, 7, last=True)  # told twice: kept already


def test_a_cmgs_after_unknown_is_kept_only_while_the_message_is_in_doubt(hosts):
    a, b = hosts("a"), hosts("b")
    resent = a.accept(new("resent meanwhile"))[0].id
    two_parts = a.accept(new("two parts"))[0].id
    a.claim_next("m1", one_part)
    a.part_submitting(resent, 0, "m1")
    lapse(a)
    assert b.take_over().unknown == (resent,)
    b.resend(resent)  # the operator sent it again as the README says: a's late answer is on nothing now
    with pytest.raises(Conflict):
        a.part_accepted(resent, 0, 7, last=True)
    assert b.get(resent).state == "queued"
    a.renew_lease()
    a.claim_next("m1", lambda to, text, report: (2, 9))
    a.part_submitting(two_parts, 0, "m1")
    lapse(a)
    assert b.take_over().unknown == (two_parts,)
    a.part_accepted(two_parts, 0, 8, last=False)  # kept on its part; the second was never sent
    message = b.get(two_parts)
    assert message.state == "unknown" and [p.state for p in message.parts] == ["accepted", "pending"]


def test_a_restart_settles_its_own_messages_only(hosts):
    a, b = hosts("a"), hosts("b")
    mine = a.accept(new("a's"))[0].id
    theirs = a.accept(new("b's"))[0].id
    a.claim_next("m1", one_part)
    b.claim_next("m2", one_part)
    a.part_submitting(mine, 0, "m1")
    b.part_submitting(theirs, 0, "m2")
    restarted = hosts("a")  # the same state directory: the same host
    assert restarted.host == a.host
    assert restarted.recover().unknown == (mine,)
    assert b.get(theirs).state == "sending"


def test_two_hosts_taking_over_one_lapsed_host_settle_each_message_once(hosts):
    a, b, c = hosts("a"), hosts("b"), hosts("c")
    for n in range(20):
        a.accept(new(str(n)))
        a.claim_next("m1", one_part)
    lapse(a)
    first, second = race(b.take_over, c.take_over)
    assert sorted(first.resumed + second.resumed, key=int) == [str(n) for n in range(1, 21)]


def test_a_report_is_filed_by_any_host(hosts):
    a, b = hosts("a"), hosts("b")
    message = a.accept(new("r", report=True))[0]
    a.claim_next("modem-a", one_part)
    a.part_submitting(message.id, 0, "modem-a")
    a.part_accepted(message.id, 0, 9, last=True)
    assert b.record_report("modem-a", 9, NUMBER, 0, "delivered") == message.id
    assert a.get(message.id).state == "delivered"


def test_a_lease_is_renewed_on_the_databases_clock(hosts):
    a = hosts("a", lease=3)
    until = a.renew_lease()
    assert abs(until - (time.time() + 3)) < 2


def test_a_server_that_stops_answering_is_unavailable_within_the_bound_and_then_back(postgres_cluster, postgres_url, tmp_path):
    from sms_relay_server.store.postgres_connector import PostgresConnector
    from sms_relay_server.store.store import Store

    store = Store(PostgresConnector(postgres_url, call_bound=1.0), host="a")
    store.migrate()
    store.renew_lease()
    store.accept(new("before"))
    postgres_cluster.pause()  # frozen: the connections stay open, nothing answers
    try:
        started = time.monotonic()
        with pytest.raises(StoreUnavailable):
            store.accept(new("while frozen"))
        assert time.monotonic() - started < 5
    finally:
        postgres_cluster.resume()
    assert [m.text for m in store.list()] == ["before"]  # the same Store goes on, on a new connection
    store.accept(new("after"))
    assert [m.text for m in store.list()] == ["before", "after"]
    store.close()


def test_a_database_that_takes_no_writes_is_not_writable(postgres_url, tmp_path):
    store = open_shared_store(postgres_url, str(tmp_path / "a"))
    try:
        store.check_writable(1.0)
        dbname = postgres_url.rsplit("/", 1)[1]
        with psycopg.connect(postgres_url, autocommit=True) as db:
            db.execute("ALTER DATABASE %s SET default_transaction_read_only = on" % dbname)
        store.close()   # the setting holds for connections made after it
        with pytest.raises(StoreUnavailable, match="takes no writes"):
            store.check_writable(1.0)
    finally:
        store.close()


def test_a_host_whose_session_ended_is_gone_at_once_whatever_its_lease(hosts):
    from sms_relay_server.models import ModemInfo

    a, b = hosts("a"), hosts("b")
    assert a.hold_session() == (True, False)  # taken now
    assert a.hold_session() == (True, True)   # held since
    held = a.accept(new("taken, nothing written"))[0].id
    a.claim_next("m1", one_part)
    a.upsert_modem(ModemInfo("m1", "/dev/ttyUSB0", "m1", None, "home", 20, "ready", None, None))
    assert b.take_over().resumed == () and [m.state for m in b.modems()] == ["ready"]
    # The same host started again while its first process still holds the lock: the lease judges it.
    again = hosts("a")
    assert again.hold_session() == (False, False)
    assert b.take_over().resumed == ()
    again.close()
    assert a.hold_session() == (True, True)
    a.close()  # its session ends (as when it is killed): the lock goes with it, its lease runs on
    assert b.take_over(by_session=False).resumed == ()  # by the lease alone, a is alive
    assert {h["name"].rsplit("/", 1)[-1]: h["alive"] for h in b.hosts()} == {"a": False, "b": True}
    modem = b.modems()[0]
    assert (modem.state, modem.registration) == ("absent", None)
    assert modem.last_error == "its host %s is not running" % a.host_name
    assert b.take_over().resumed == (held,)
    assert b.claim_next("m2", one_part).message.id == held


def test_each_session_has_the_server_s_keepalive_set_from_the_lease(hosts):
    store = hosts("a", lease=30)
    settings = store.db.fetch_one("SELECT current_setting('tcp_keepalives_idle') AS idle, "
                                  "current_setting('tcp_keepalives_interval') AS every, "
                                  "current_setting('tcp_keepalives_count') AS count, "
                                  "current_setting('tcp_user_timeout') AS bound")
    assert settings == {"idle": "6", "every": "1", "count": "3", "bound": "9000"}
