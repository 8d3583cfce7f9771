"""Relay hosts on a real PostgreSQL that come back: a host cut off from the database with a part at its
modem, healed after another host marked that message in doubt, keeps its +CMGS as the evidence (the
message is sent), says nothing over and over, and sends again within seconds; a host whose lease ran out
between a part's mark and its body writes nothing of it; an outage of the database is said once by each
loop and by /healthz, however often it is asked. Leases are 3 s here."""

from __future__ import annotations

import os
import re
import signal
import time

import pytest

from db_path import DatabasePath
from many_hosts import NUMBER, Host
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

LEASE = 3


@pytest.fixture
def hosts(tmp_path, postgres_cluster, postgres_url):
    made = []

    def make(name, url=None, **options):
        host = Host(str(tmp_path), name, url or postgres_url, postgres_cluster.environment(), lease_seconds=LEASE,
                    **options)
        made.append(host)
        return host

    yield make
    for host in made:
        host.stop()


@pytest.fixture
def db_path(postgres_cluster):
    path = DatabasePath(postgres_cluster.host, postgres_cluster.port)
    yield path
    path.close()


def said(host, event):
    """How many lines of the host's log are the event ``event``."""
    return len(re.findall(r"^(?:\S+ )?\w+ %s(?: |$)" % re.escape(event), host.relay.logged(), re.M))


def test_a_host_cut_off_with_a_part_at_its_modem_settles_and_sends_again_after_the_heal(hosts, db_path, postgres_url):
    cut = hosts("a", url=db_path.url(postgres_url), modems=1, scenario="slow-submit", delay=2.0).start()
    in_doubt = cut.relay.submit(NUMBER, "at the modem")["id"]
    wait_for(lambda: cut.sims[0].entries("body"), 10, "the body at the modem, its +CMGS not yet given")
    db_path.cut()  # the +CMGS comes while the host cannot write it: owed
    other = hosts("b", modems=1).start()
    moved = [other.relay.submit(NUMBER, "while cut %d" % n)["id"] for n in range(3)]
    # The cut host's lease lapses: the other marks the message it was sending in doubt.
    assert other.relay.wait_for_state(in_doubt, "unknown", timeout=LEASE + 10)["state"] == "unknown"
    for message_id in moved:
        other.relay.wait_for_state(message_id, "sent", timeout=10)
    # Its write of the +CMGS goes unanswered until its bound (10 s): then it is owed.
    wait_for(lambda: said(cut, "store-write-owed"), 20, "the cut host owing the +CMGS to the store")
    db_path.heal()
    healed_at = time.monotonic()
    # Its +CMGS, written at last, is the evidence: the message was sent (not doubted and resent).
    message = other.relay.wait_for_state(in_doubt, "sent", timeout=15)
    assert message["state"] == "sent" and message["parts"][0]["state"] == "accepted"
    other.relay.stop()  # from now on only the healed host can send
    after = cut.relay.submit(NUMBER, "after the heal")["id"]
    cut.relay.wait_for_state(after, "sent", timeout=15)
    took = time.monotonic() - healed_at
    assert took < 12, took
    assert cut.received() == {"at the modem": 1, "after the heal": 1}
    assert other.received() == {"while cut %d" % n: 1 for n in range(3)}
    assert said(cut, "message-taken-over") <= 1 and said(cut, "store-unavailable") <= 1
    assert len(cut.relay.logged().splitlines()) < 100  # no line over and over
    assert cut.relay.alive_and_healthy()


@pytest.mark.parametrize("taken_over", [True, False], ids=["another-host-takes-over", "alone"])
def test_a_lease_that_ran_out_between_the_mark_and_the_body_writes_nothing(hosts, taken_over):
    late = hosts("a", modems=1)
    late.start(crash_at="before-body:1:stop")  # frozen with the part marked, its body not yet written
    message_id = late.relay.submit(NUMBER, "held")["id"]
    wait_for(lambda: _stopped(late.relay.process.pid), 10, "the host frozen before the body")
    if taken_over:
        other = hosts("b", modems=1).start()
        assert other.relay.wait_for_state(message_id, "unknown", timeout=LEASE + 10)["state"] == "unknown"
    else:
        time.sleep(LEASE + 0.5)  # its lease runs out by its own clock, with no one to take over
    os.kill(late.relay.process.pid, signal.SIGCONT)
    wait_for(lambda: said(late, "lease-lapsed-before-body"), 10, "the thawed host saying it writes nothing")
    if taken_over:
        time.sleep(1.0)
        assert late.sims[0].entries("body") == [] and other.received() == {}
        assert other.relay.message(message_id)["state"] == "unknown"  # in doubt as far as the other could tell
    else:
        # Nothing of it was written: back in the queue, and sent once when the lease is held again.
        assert late.relay.wait_for_state(message_id, "sent", timeout=10)["state"] == "sent"
        assert len(late.sims[0].entries("body")) == 1 and late.received() == {"held": 1}
    assert late.relay.alive_and_healthy()


def _stopped(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


# Every loop that asks the store: the webhook deliverer, the silencer and the heartbeat besides the workers,
# the lease keeper and the expiry sweep (nothing answers on port 9; they only need to be running).
LOOPS = """
[incoming]
webhook = "http://127.0.0.1:9/sms"
[alertmanager]
url = "http://127.0.0.1:9"
[heartbeat]
to = "+4915112345678"
every_seconds = 3600
"""


def test_an_outage_of_the_database_is_said_once_by_each_loop_and_by_healthz(hosts, postgres_cluster):
    host = hosts("a", modems=2)
    with open(host.relay.config, "a", encoding="utf-8") as config:
        config.write(LOOPS)
    host.start()
    for outage in (1, 2):
        postgres_cluster.stop_server()
        for _ in range(15):  # a monitor asking often
            assert host.relay.call("GET", "/healthz", timeout=10)[0] == 503
            time.sleep(0.15)
        postgres_cluster.start_server()
        wait_for(host.relay.alive_and_healthy, 20, "the host healthy again")
        assert said(host, "health-database") == outage and said(host, "health-database-recovered") == outage
        wait_for(lambda: said(host, "lease-renewed") == outage, 10, "the lease keeper saying it renewed again")
        assert said(host, "lease-not-renewed") == outage
        # Each worker said it once, and that the store answers again after its back-off.
        wait_for(lambda: said(host, "store-recovered") == outage * len(host.sims), 15, "the workers back")
        assert said(host, "store-unavailable") == outage * len(host.sims)
        for loop in ("expiry-sweep-failed", "webhook-store-failed", "ack-store-failed", "heartbeat-failed"):
            assert said(host, loop) <= outage, loop
    assert said(host, "webhook-store-failed") >= 1  # it turns each second: it met an outage
    for loop in ("webhook-store", "ack-store"):  # and each says when the store answers again, after its back-off
        wait_for(lambda: said(host, loop + "-failed") == said(host, loop + "-recovered"), 15, loop + " recovered")
    message_id = host.relay.submit(NUMBER, "after")["id"]
    assert host.relay.wait_for_state(message_id, "sent", timeout=10)["state"] == "sent"
