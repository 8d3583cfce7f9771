"""Two relay hosts on one real PostgreSQL, each with its own simulated modem, both sent every notification
of a storm (as a pair of Alertmanagers sends each): every number stays within its budget in every window
whichever host sends, every critical group reaches every number, and each text and each digest goes out
once across the hosts."""

import collections

import pytest

from budget_support import NUMBERS, most_in_a_window, notification, parts_by_number, post_until_stored, settled
from many_hosts import Host
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

WINDOW = 10
ALERTING = """
[alertmanager.receivers]
oncall = ["%s", "%s", "%s"]
[budget]
parts = 2
window_seconds = %d
""" % (*NUMBERS, WINDOW)


def test_two_hosts_share_each_numbers_budget_and_send_each_digest_once(tmp_path, postgres_url, postgres_cluster):
    hosts = []
    try:
        for name in ("host-a", "host-b"):
            host = Host(str(tmp_path), name, postgres_url, postgres_cluster.environment(), modems=1)
            with open(host.relay.config, "a") as file:
                file.write(ALERTING)
            hosts.append(host.start())
        bodies = [notification("Crit%02d" % n if n % 10 == 0 else "Load%02d" % n,
                               severity="critical" if n % 10 == 0 else "warning") for n in range(40)]
        for index, body in enumerate(bodies):
            for host in hosts[index % 2:] + hosts[:index % 2]:     # both take it, in turn first
                post_until_stored(host.relay, body)
        messages = settled(hosts[0].relay, 4 * WINDOW)
        wait_for(lambda: sum(len(h.sims[0].entries("message")) for h in hosts) >=
                 sum(1 for m in messages if m["state"] == "sent"), 10, "every text recorded")
        received = collections.Counter((m["number"], m["text"]) for h in hosts for m in h.sims[0].entries("message"))
        assert max(received.values()) == 1 and sum(1 for t in received if t[1].startswith("DIGEST")) >= 3
        for number, times in parts_by_number(messages).items():
            assert most_in_a_window(times, WINDOW) <= 2, (number, times)
        critical = {b["groupLabels"]["alertname"] for b in bodies if b["commonLabels"]["severity"] == "critical"}
        for number in NUMBERS:
            got = " ".join(text for to, text in received if to[-8:] == number[-8:])
            assert {name for name in critical if name not in got} == set(), number
    finally:
        for host in hosts:
            host.stop()
