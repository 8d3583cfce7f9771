"""The shared queue on two PostgreSQL servers, a primary with a synchronous standby, and the relay hosts on
libpq's multi-host URL (target_session_attrs=read-write): the primary dies mid-storm (pg_ctl stop -m
immediate, or SIGKILL to its postmaster) and the standby is promoted. Meanwhile POSTs are answered 503 (or not at all), never 201;
once the standby takes writes every host takes POSTs again without a restart; every message answered 201
is on the new primary and sent exactly once, none twice."""

from __future__ import annotations

import collections
import threading
import time

import pytest

from many_hosts import NUMBER, Host, received
from postgres_cluster import Cluster
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

LEASE = 3


@pytest.fixture
def servers():
    primary = Cluster().start()
    standby = None
    try:
        standby = primary.standby()
        yield primary, standby
    finally:
        primary.stop()
        if standby is not None:
            standby.stop()


@pytest.mark.parametrize("how", ["immediate", "kill-9"])
def test_the_primary_killed_mid_storm_and_the_standby_promoted(tmp_path, servers, how):
    primary, standby = servers
    name = primary.new_database().rsplit("/", 1)[1]
    url = primary.multi_host_url(standby, name)
    group = [Host(str(tmp_path), host, url, primary.environment(), modems=1, scenario="slow-submit", delay=0.05,
                  lease_seconds=LEASE) for host in ("a", "b")]
    answers = []  # (sent at, answered at, host, status, id, text)
    done = threading.Event()

    def client(n):
        k = 0
        while not done.is_set():
            host = group[(n + k) % 2]
            text = "f %d.%d" % (n, k)
            started = time.monotonic()
            status, body = host.relay.call("POST", "/v1/messages", {"to": NUMBER, "text": text}, timeout=10)
            answers.append((started, time.monotonic(), host.name, status, (body or {}).get("id"), text))
            k += 1
            time.sleep(0.05)

    try:
        for host in group:
            host.start()
        pids = [host.relay.process.pid for host in group]
        clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in clients:
            thread.start()
        time.sleep(1.5)
        primary.kill_server(how)
        killed_at = time.monotonic()
        time.sleep(2.0)  # the gap: no server takes writes
        promoting_at = time.monotonic()
        standby.promote()
        promoted_at = time.monotonic()
        # Each host takes POSTs again, by itself.
        for host in group:
            wait_for(lambda: any(a[2] == host.name and a[3] == 201 and a[0] >= promoted_at for a in list(answers)),
                     15, "host %s answering 201 after the promotion" % host.name)
        time.sleep(0.5)
        done.set()
        for thread in clients:
            thread.join()
        during = [a for a in answers if a[0] >= killed_at and a[1] <= promoting_at]
        assert during and {a[3] for a in during} <= {503, None}, collections.Counter(a[3] for a in during)
        accepted = {a[4]: a[5] for a in answers if a[3] == 201}
        assert len(accepted) > 20
        # Every 201 is on the new primary and sent once; nothing at all went out twice.
        try:
            messages = wait_for(lambda: _settled(group[0], accepted), 40, "every accepted message settled", every=0.3)
        except AssertionError:
            found = {m["id"]: m for m in group[0].relay.messages()}
            raise AssertionError("not settled: %s; accepted, missing: %s" % (
                [(i, m["state"], m.get("last_error")) for i, m in found.items() if m["state"] in ("queued", "sending")],
                sorted(set(accepted) - set(found)))) from None
        states = {m["id"]: m["state"] for m in messages}
        counts = received(group)
        assert set(accepted) <= set(states)
        assert all(counts[text] == 1 for message_id, text in accepted.items() if states[message_id] == "sent")
        assert max(counts.values()) == 1, [t for t, c in counts.items() if c > 1]
        assert collections.Counter(states[i] for i in accepted)["unknown"] <= 2
        assert [host.relay.process.pid for host in group] == pids and all(h.relay.alive_and_healthy() for h in group)
    finally:
        done.set()
        for host in group:
            host.stop()


def _settled(host, accepted):
    messages = host.relay.messages()
    found = {m["id"]: m for m in messages}
    if not set(accepted) <= set(found):
        return None
    return all(m["state"] in ("sent", "unknown", "failed", "expired") for m in messages) and messages
