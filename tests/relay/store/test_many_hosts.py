"""Relay hosts sharing one queue on a real PostgreSQL, as processes with simulated modems: every message
sent once across them; a host killed with its body at the modem leaves that message `unknown` and its
work to the others (at once: its database session ended; test_host_liveness.py times it); a host frozen
while it holds a message is taken over after its lease and writes nothing of it once it is thawed; the database stopped for seconds loses nothing, accepts nothing meanwhile, and no relay
needs a restart. Leases are 3 s here."""

from __future__ import annotations

import collections
import os
import signal
import threading
import time

import pytest

from many_hosts import NUMBER, Host, received, submit_across
from relay_processes import Service, wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

LEASE = 3
SETTLED = ("sent", "unknown", "failed", "expired", "cancelled")


@pytest.fixture
def hosts(tmp_path, postgres_cluster, postgres_url):
    made = []

    def make(name, **options):
        host = Host(str(tmp_path), name, postgres_url, postgres_cluster.environment(), lease_seconds=LEASE, **options)
        made.append(host)
        return host

    yield make
    for host in made:
        host.stop()


def settled(host, count):
    messages = host.relay.messages()
    return len(messages) == count and all(m["state"] in SETTLED for m in messages) and messages


def test_three_hosts_send_each_message_once_spread_over_their_modems(hosts):
    group = [hosts(name).start() for name in ("a", "b", "c")]
    ids = submit_across(group, 300)
    assert len(set(ids)) == 300
    messages = wait_for(lambda: settled(group[1], 300), 60, "every message sent", every=0.5)
    assert {m["state"] for m in messages} == {"sent"}
    assert received(group) == {"m %d" % n: 1 for n in range(300)}
    per_modem = [len(sim.entries("message")) for host in group for sim in host.sims]
    assert min(per_modem) >= 10, per_modem
    # A message submitted on one host is read, and refused a cancel, on another.
    assert group[2].relay.message(ids[0])["state"] == "sent"
    assert group[2].relay.call("DELETE", "/v1/messages/%s" % ids[0])[0] == 409


def test_a_host_killed_with_a_body_at_its_modem(hosts):
    # The dying host's network answers slowly, so a body is with its modem when it is killed.
    dying = hosts("a", scenario="slow-submit", delay=1.5).start()
    survivors = [hosts(name, scenario="slow-submit", delay=0.05).start() for name in ("b", "c")]
    ids = submit_across([dying] + survivors, 60)
    wait_for(lambda: any(len(sim.entries("body")) > len(sim.entries("message")) for sim in dying.sims), 20,
             "a body at the dying host's modem, its answer not yet given")
    dying.relay.kill9()
    killed_at = time.monotonic()
    messages = wait_for(lambda: settled(survivors[0], 60), 60, "every message settled", every=0.3)
    states = {m["id"]: m for m in messages}
    at_dead_modem = dying.received()
    total = received([dying] + survivors)
    assert set(total.values()) == {1}, total  # nothing twice
    unknown = [m for m in messages if m["state"] == "unknown"]
    assert 1 <= len(unknown) <= len(dying.sims) and all("lease" in m["last_error"] for m in unknown)
    for n, message_id in enumerate(ids):
        text = "m %d" % n
        if states[message_id]["state"] == "sent":
            assert total[text] == 1
        else:  # the body the dead host's modem had: in doubt, never resent unasked
            assert states[message_id]["state"] == "unknown" and at_dead_modem[text] <= 1
    assert unknown and time.monotonic() - killed_at < 60


def test_a_frozen_host_writes_nothing_of_what_it_held_once_thawed(hosts):
    frozen = hosts("a", modems=1)
    frozen.start(crash_at="taken:1:stop")  # freezes as soon as its worker takes a message
    message_id = frozen.relay.submit(NUMBER, "held")["id"]
    wait_for(lambda: frozen.relay.process.poll() is None and _stopped(frozen.relay.process.pid), 10, "the host frozen")
    frozen_at = time.monotonic()
    other = hosts("b", modems=1).start()  # started after: it would take the message first otherwise
    assert other.relay.message(message_id)["state"] == "sending"
    # Its lease lapses (its session is still open: only the lease tells); the other takes the message over.
    assert other.relay.wait_for_state(message_id, "sent", timeout=LEASE + 10)["state"] == "sent"
    # Its last renewal was at most a third of the lease before it froze.
    assert time.monotonic() - frozen_at >= LEASE * 2 / 3 - 0.3
    os.kill(frozen.relay.process.pid, signal.SIGCONT)
    wait_for(lambda: "message-taken-over" in frozen.relay.logged(), 10, "the thawed host giving the message up")
    assert frozen.received() == {} and other.received() == {"held": 1}
    assert frozen.relay.alive_and_healthy()


def test_a_host_thawed_after_its_lease_lapsed_with_no_one_to_take_over_still_sends_once(hosts):
    alone = hosts("a", modems=1)
    alone.start(crash_at="taken:1:stop")
    message_id = alone.relay.submit(NUMBER, "held")["id"]
    wait_for(lambda: _stopped(alone.relay.process.pid), 10, "the host frozen")
    time.sleep(LEASE + 0.5)  # its lease lapses with the message taken, nothing of it written
    os.kill(alone.relay.process.pid, signal.SIGCONT)
    # Whether its worker or its lease's renewal comes first, the message goes out, once.
    assert alone.relay.wait_for_state(message_id, "sent", timeout=10)["state"] == "sent"
    assert alone.received() == {"held": 1}


def _stopped(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def test_the_database_stopped_for_seconds_mid_storm(hosts, postgres_cluster):
    group = [hosts(name, scenario="slow-submit", delay=0.05).start() for name in ("a", "b")]
    pids = [host.relay.process.pid for host in group]
    answers = []  # (sent at, answered at, status, id)
    done = threading.Event()

    def client(n):
        k = 0
        while not done.is_set():
            host = group[(n + k) % 2]
            started = time.monotonic()
            status, body = host.relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "s %d.%d" % (n, k)}, timeout=10)
            answers.append((started, time.monotonic(), status, (body or {}).get("id")))
            k += 1
            time.sleep(0.1)

    clients = [threading.Thread(target=client, args=(n,)) for n in range(3)]
    for thread in clients:
        thread.start()
    time.sleep(1.0)
    down_from = time.monotonic()
    postgres_cluster.stop_server()
    stopped_at = time.monotonic()
    status, health = group[0].relay.call("GET", "/healthz")
    assert status == 503 and health["error"].startswith("The database cannot be written"), health
    time.sleep(max(0.0, 3 - (time.monotonic() - stopped_at)))
    back_from = time.monotonic()
    postgres_cluster.start_server()
    time.sleep(1.0)
    done.set()
    for thread in clients:
        thread.join()
    # Nothing accepted while the server was down (a request answered wholly inside that time).
    during = [a for a in answers if a[0] >= stopped_at and a[1] <= back_from]
    assert during and all(status != 201 for _, _, status, _ in during), during
    assert {status for _, _, status, _ in during} <= {503, None}
    accepted = {message_id for _, _, status, message_id in answers if status == 201}
    assert len(accepted) > 20
    total = wait_for(lambda: settled(group[0], len(group[0].relay.messages())), 40, "every message settled", every=0.3)
    states = {m["id"]: m["state"] for m in total}
    assert accepted <= set(states)
    counts = received(group)
    texts = {m["id"]: m["text"] for m in total}
    assert all(counts[texts[i]] == 1 for i in accepted if states[i] == "sent")
    assert max(counts.values()) == 1  # nothing twice
    assert collections.Counter(states.values())["unknown"] <= 2
    assert [host.relay.process.pid for host in group] == pids and all(h.relay.alive_and_healthy() for h in group)
    assert down_from < stopped_at


def test_a_database_url_with_a_password_is_refused_before_anything_starts(tmp_path):
    relay = Service(str(tmp_path), [str(tmp_path / "absent-modem")], database="postgresql://relay:s3cret@127.0.0.1:1/relay")
    relay.start(wait=False)
    assert relay.process.wait(20) == 2
    assert "PGPASSWORD" in relay.logged() and "s3cret" not in relay.logged()
