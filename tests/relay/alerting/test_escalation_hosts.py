"""An escalating chain on two relay hosts sharing a real PostgreSQL: one host drives it (claimed, as ACKs
are); killed with kill -9 during a step's wait, the other takes the chain over and pages the next step at
its time; no step is paged twice across them, and NOBODY ACKED goes once to each number paged."""

import collections
import os
import time

import pytest

from escalation_support import ALICE, BOB, config, payload, same
from many_hosts import host_config
from relay_processes import Service, SimProcess, wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

WAIT = 10
STEPS = [{"text": [ALICE], "wait_seconds": WAIT}, {"text": [BOB], "wait_seconds": WAIT}]


def texts(sims):
    return collections.Counter((m["number"][-9:], m["text"]) for sim in sims for m in sim.entries("message"))


def stepped(relay):
    return [line for line in relay.logged().splitlines() if " escalation-step " in line]


def test_the_other_host_takes_a_chain_over_when_its_driver_is_killed(tmp_path, postgres_cluster, postgres_url):
    escalation = config(receivers={"oncall": STEPS}).replace('tokens_file = "tokens"', "")
    hosts, sims = [], []
    try:
        for name in ("a", "b"):
            folder = os.path.join(str(tmp_path), name)
            os.makedirs(folder)
            sim = SimProcess(folder, "modem", imei="35693803564380%d" % len(sims))
            sims.append(sim)
            hosts.append(Service(folder, [sim.link], host_config(3) + escalation, database=postgres_url,
                                 env=postgres_cluster.environment()).start())
        status, body = hosts[0].call("POST", "/v1/alertmanager", payload("oncall", "DiskFull"))
        assert status == 201, body
        began = time.time()
        driver = wait_for(lambda: [host for host in hosts if stepped(host)], 5, "the first step")[0]
        other = hosts[1 - hosts.index(driver)]
        time.sleep(2)
        driver.kill9()                                   # during the first step's wait
        wait_for(lambda: stepped(other), WAIT + 8, "the other host paging the second step")
        assert time.time() - began <= WAIT + 7           # its time, plus a lapsed claim at worst
        wait_for(lambda: sum(1 for (number, text) in texts(sims) if text.startswith("NOBODY")) == 2, WAIT + 15,
                 "NOBODY ACKED to both numbers")
        got = texts(sims)
        firing = {number: count for (number, text), count in got.items() if text.startswith("FIRING")}
        nobody = {number: count for (number, text), count in got.items() if text.startswith("NOBODY")}
        assert firing == {ALICE[-9:]: 1, BOB[-9:]: 1} and nobody == {ALICE[-9:]: 1, BOB[-9:]: 1}
        assert len(stepped(other)) == 1 and "step=2" in stepped(other)[0]
    finally:
        for host in hosts:
            host.stop()
        for sim in sims:
            sim.stop()
