"""A relay host's liveness on a shared PostgreSQL database is its lease and its database session: a host
killed with `kill -9` (its session ends with it) has its work moved, and its modem read `absent`, by the
living hosts within a second, although its lease (30 s here) runs on; a frozen host keeps its session
and is judged by its lease alone. A message accepted on one host wakes an idle modem on another at once
(LISTEN/NOTIFY), not at its next look at the queue. Real relay processes, simulated modems, a real
PostgreSQL."""

from __future__ import annotations

import os
import signal
import time

import pytest

from many_hosts import NUMBER, Host
from metrics_support import named, scrape
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

LEASE = 30
# From a session's end to the living host's look at it, its take and its modem's body: a second, with
# room for a loaded test machine.
PROMPT = 2.5
# A host that just started judges no one by their session for this long (leases.SESSION_GRACE).
GRACE = 2.2


@pytest.fixture
def hosts(tmp_path, postgres_cluster, postgres_url):
    made = []

    def make(name, lease_seconds=LEASE, **options):
        host = Host(str(tmp_path), name, postgres_url, postgres_cluster.environment(), lease_seconds=lease_seconds,
                    **options)
        made.append(host)
        return host

    yield make
    for host in made:
        host.stop()


def _frozen(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def bodies(host):
    return sum(len(sim.entries("body")) for sim in host.sims)


def test_a_killed_host_s_taken_message_is_at_another_host_s_modem_within_a_second(hosts):
    dying = hosts("a", modems=1).start(crash_at="taken:1:stop")  # holds the message, then freezes
    message_id = dying.relay.submit(NUMBER, "held")["id"]
    wait_for(lambda: _frozen(dying.relay.process.pid), 10, "the host holding the message")
    other = hosts("b", modems=1).start()  # after: it would take the message first otherwise
    time.sleep(GRACE)
    assert other.relay.message(message_id)["state"] == "sending"
    dying.relay.kill9()
    killed = time.monotonic()
    wait_for(lambda: other.received().get("held"), PROMPT, "the body at the living host's modem", every=0.02)
    assert time.monotonic() - killed < PROMPT
    # The network's answer is stored a moment after the simulator recorded it.
    assert other.relay.wait_for_state(message_id, "sent", timeout=5)["state"] == "sent" and dying.received() == {}
    assert "message-taken-over id=%s" % message_id in other.relay.logged()


def test_a_host_killed_while_its_modem_has_a_body_leaves_the_message_unknown_within_a_second(hosts):
    dying = hosts("a", modems=1, scenario="slow-submit", delay=30).start()   # its network never answers in time
    message_id = dying.relay.submit(NUMBER, "at the modem")["id"]
    wait_for(lambda: bodies(dying), 10, "the body at the dying host's modem")
    other = hosts("b", modems=1).start()
    time.sleep(GRACE)
    assert other.relay.message(message_id)["state"] == "sending"
    dying.relay.kill9()
    killed = time.monotonic()
    message = other.relay.wait_for_state(message_id, "unknown", timeout=PROMPT)
    assert time.monotonic() - killed < PROMPT
    assert "session" in message["last_error"]
    assert other.received() == {}  # never sent again unasked


def test_a_frozen_host_keeps_its_session_and_is_taken_over_only_when_its_lease_lapses(hosts):
    lease = 4
    frozen = hosts("a", modems=1, lease_seconds=lease).start(crash_at="taken:1:stop")
    message_id = frozen.relay.submit(NUMBER, "held")["id"]
    wait_for(lambda: _frozen(frozen.relay.process.pid), 10, "the host frozen")
    frozen_at = time.monotonic()
    other = hosts("b", modems=1, lease_seconds=lease).start()
    assert other.relay.wait_for_state(message_id, "sent", timeout=lease + 10)["state"] == "sent"
    # Its last renewal came at most a third of the lease before it froze; its session stayed open.
    assert time.monotonic() - frozen_at >= lease * 2 / 3 - 0.3
    os.kill(frozen.relay.process.pid, signal.SIGCONT)
    wait_for(lambda: "message-taken-over" in frozen.relay.logged(), 10, "the thawed host giving the message up")
    assert frozen.received() == {} and other.received() == {"held": 1}


def test_a_killed_host_s_modem_reads_absent_on_the_living_host(hosts):
    dying = hosts("a", modems=1).start()
    other = hosts("b", modems=1).start()
    imei = "35%s%011d" % (b"a".hex(), 0)  # as many_hosts.Host numbers host a's first modem

    def modem_of_dying():
        return {m["id"]: m for m in other.relay.call("GET", "/v1/modems")[1]["modems"]}.get(imei)

    wait_for(lambda: (modem_of_dying() or {}).get("state") == "ready", 10, "the dying host's modem ready")
    samples = scrape(other.relay.url)
    hosts_up = named(samples, "sms_relay_host_up")
    assert sorted(hosts_up.values()) == [1, 1]
    dying.relay.kill9()
    killed = time.monotonic()
    modem = wait_for(lambda: (lambda m: m if m["state"] == "absent" else None)(modem_of_dying()), PROMPT,
                     "the dead host's modem absent", every=0.02)
    assert time.monotonic() - killed < PROMPT
    assert "its host" in modem["last_error"] and "is not running" in modem["last_error"]
    samples = scrape(other.relay.url)
    states = {dict(labels)["state"]: v for labels, v in named(samples, "sms_relay_modem_state").items()
              if dict(labels)["modem"] == imei}
    assert states["absent"] == 1 and states["ready"] == 0
    registered = [v for labels, v in named(samples, "sms_relay_modem_registered").items() if dict(labels)["modem"] == imei]
    assert registered == [0]  # so SmsRelayModemFailing fires for it
    assert sorted(named(samples, "sms_relay_host_up").values()) == [0, 1]
    # The status page reads the same.
    status, page = other.relay.call("GET", "/v1/status")
    assert status == 200 and {m["id"]: m["state"] for m in page["modems"]}[imei] == "absent"


def test_a_message_accepted_on_one_host_wakes_an_idle_modem_on_another_at_once(hosts):
    # Host a's one modem is kept busy by a network that answers slowly, so its next message is b's.
    busy = hosts("a", modems=1, scenario="slow-submit", delay=30).start()
    busy.relay.submit(NUMBER, "keeps a busy")
    wait_for(lambda: bodies(busy), 10, "host a's modem busy")
    idle = hosts("b", modems=1).start()
    waits = []
    for n in range(10):
        time.sleep(0.3)  # b's worker idle again, at a random point of its look at the queue
        before = bodies(idle)
        busy.relay.submit(NUMBER, "for b %d" % n)
        posted = time.monotonic()
        wait_for(lambda: bodies(idle) > before, 5, "the body at b's modem", every=0.005)
        waits.append(time.monotonic() - posted)
    # Its poll alone would wait up to a second, half a second on average; woken, a few milliseconds (the
    # median: a loaded machine may hold one or two back).
    assert sorted(waits)[len(waits) // 2] < 0.25, waits
