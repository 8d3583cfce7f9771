"""Received messages across stops, through the running relay and the simulated modem: a storm of texts with
the relay killed again and again, and a clean stop while texts arrive, leave nothing in the modem's memory
and keep each text once and whole, whatever sim_is_ours says; a full memory is reported (log, /v1/modems,
/metrics, and /healthz when nothing can come in any more) and emptied of what the relay may take; identical
texts sent within one second are two messages, and only a true repeat (the network's delivery again after
a late acknowledgement) is dropped, with one log line saying why."""

from __future__ import annotations

import collections
import os
import random
import re
import signal
import threading
import time

import pytest

from inbox_support import Webhook
from relay_processes import wait_for
from test_inbox import ALICE, BOB, LONG, inbox, incoming_config, receiving

pytestmark = [pytest.mark.once, pytest.mark.slow]

SCTS = "2026-01-05T10:00:00+00:00"


@pytest.fixture
def webhook():
    hook = Webhook()
    yield hook
    hook.stop()


def storm_texts(count):
    """``count`` distinct texts, every tenth one long (two parts), so that "whole" is tested as well."""
    return [("%s %03d" % (LONG, n)) if n % 10 == 9 else "storm %03d" % n for n in range(count)]


def assert_kept_once_and_whole(relay, webhook, texts):
    try:
        wait_for(lambda: len(inbox(relay)) >= len(texts) and len({m["id"] for m in webhook.accepted()}) >= len(texts), 30,
                 "every text kept and handed to the webhook", every=0.3)
    except AssertionError:
        missing = collections.Counter(texts) - collections.Counter(m["text"] for m in inbox(relay))
        raise AssertionError("%d of %d kept; missing %s" % (len(inbox(relay)), len(texts), sorted(missing)[:5]))
    kept = inbox(relay)
    assert collections.Counter(m["text"] for m in kept) == collections.Counter(texts)
    assert all(m["complete"] for m in kept)
    assert sorted({m["id"] for m in webhook.accepted()}) == sorted(m["id"] for m in kept)


def memory_of(relay):
    status, modems = relay.call("GET", "/v1/modems")
    assert status == 200, modems
    return modems["modems"][0]["memory"]


@pytest.mark.parametrize("sim_is_ours", [False, True], ids=["default", "sim_is_ours"])
def test_a_storm_with_six_kills_keeps_every_text_once_and_whole(sim_process, service, webhook, sim_is_ours):
    # 140 texts in 7 bursts; the relay killed with SIGKILL at a moment of each of the first six (early in
    # every other one), and started again after the rest of the burst came: the modem's 15 entries fill while
    # it is down, and the network holds the rest back (no +CMTI) until the restarted relay makes room. The
    # webhook refuses everything meanwhile for three of the bursts.
    sim = sim_process("modem", control=True, memory_size=15)
    relay = receiving(service([sim.link], incoming_config(webhook.url, sim_is_ours=sim_is_ours)).start())
    texts = storm_texts(140)
    bursts = [texts[n::7] for n in range(7)]
    chance = random.Random(24)
    for number, burst in enumerate(bursts):
        webhook.status = 503 if 2 <= number < 5 else 200  # the webhook down for three bursts
        kill_at = chance.randrange(4 if number % 2 else len(burst)) if number < 6 else None
        for position, text in enumerate(burst):
            if position == kill_at:
                relay.kill9()
            sim.deliver(**{"from": (ALICE, BOB)[position % 2], "text": text})
            time.sleep(0.01)
        if kill_at is not None:
            time.sleep(0.2)  # the last of the burst stored (or held) before the start
            relay.start()
    assert any(p["route"] == "held: memory full" for p in sim.entries("incoming"))
    assert_kept_once_and_whole(relay, webhook, texts)
    wait_for(lambda: memory_of(relay) and memory_of(relay)["used"] == 0, 30, "the memory emptied")


def test_a_clean_stop_while_texts_arrive_leaves_none_behind(sim_process, service, webhook):
    sim = sim_process("modem", control=True)
    relay = receiving(service([sim.link], incoming_config(webhook.url)).start())
    texts = storm_texts(40)
    feeding = threading.Thread(target=lambda: [(sim.deliver(**{"from": ALICE, "text": text}), time.sleep(0.03))
                                               for text in texts])
    feeding.start()
    wait_for(lambda: len(sim.entries("incoming")) >= 10, 10, "the first texts arriving")
    relay.stop()  # SIGTERM, as an upgrade would: texts keep coming meanwhile
    assert relay.process.returncode == 0, relay.logged()
    relay.start()
    feeding.join()
    assert_kept_once_and_whole(relay, webhook, texts)


@pytest.mark.parametrize("status, sim_is_ours, taken", [
    (0, False, True),    # unread: the relay's to take, whatever sim_is_ours says
    (1, True, True),     # read by a person, on a SIM that is the relay's
    (1, False, False),   # read by a person, on a SIM that is not: left alone, and nothing more comes in
], ids=["unread", "read-sim-is-ours", "read"])
def test_a_full_memory_is_reported_and_emptied_of_what_the_relay_may_take(sim_process, service, webhook,
                                                                          status, sim_is_ours, taken):
    sim = sim_process("modem", control=True, memory_size=5)
    texts = ["while away %d" % n for n in range(5)]
    for text in texts:  # delivered before the relay starts: stored, announced to no one
        sim.deliver(**{"from": ALICE, "text": text, "stat": status})
    sim.deliver(**{"from": BOB, "text": "held by the network"})  # no room: held back, no +CMTI
    wait_for(lambda: len(sim.entries("incoming")) == 6, 5, "the memory full")
    assert sim.entries("incoming")[-1]["route"] == "held: memory full"
    relay = service([sim.link], incoming_config(webhook.url, sim_is_ours=sim_is_ours))
    relay.start(wait=False).wait_answering()
    wait_for(lambda: "modem-memory-full" in relay.logged(), 10, "the full memory said in the log")
    if not taken:
        status_code, answer = wait_for(lambda: (lambda a: a[0] == 503 and a)(relay.call("GET", "/healthz")), 10,
                                       "/healthz saying nothing can come in")
        assert "full of entries the relay may not delete" in answer["error"], answer
        assert memory_of(relay) == {"name": "SM", "used": 5, "total": 5, "others": 5, "full": True,
                                    "receiving": "stopped"}
        metrics = metrics_text(relay)
        assert 'sms_relay_modem_memory_used{modem="' in metrics
        assert re.search(r'sms_relay_modem_memory_used\{modem="[^"]+"\} 5\.0', metrics)
        assert re.search(r'sms_relay_modem_memory_capacity\{modem="[^"]+"\} 5\.0', metrics)
        time.sleep(1)
        assert inbox(relay) == [] and relay.logged().count("modem-memory-full") == 1
        return
    assert_kept_once_and_whole(relay, webhook, texts + ["held by the network"])
    wait_for(lambda: "modem-memory-free" in relay.logged(), 30, "the room made said in the log")
    assert relay.logged().count("modem-memory-full") == 1 and relay.logged().count("modem-memory-free") == 1
    wait_for(lambda: memory_of(relay)["used"] == 0, 30, "the memory emptied")
    assert relay.call("GET", "/healthz")[0] == 200


def metrics_text(relay):
    import urllib.request

    with urllib.request.urlopen(relay.url + "/metrics", timeout=5) as answer:
        return answer.read().decode()


@pytest.mark.parametrize("routes", ["stored", "routed"])
def test_identical_texts_within_one_second_are_two_messages(sim_process, service, webhook, routes):
    sim = sim_process("modem", control=True, incoming_routes=routes, csms=1)
    relay = receiving(service([sim.link], incoming_config(webhook.url)).start())
    for _ in range(2):  # the same sender, text and centre time stamp: two messages all the same
        sim.deliver(**{"from": ALICE, "text": "ACK", "scts": SCTS})
    webhook.wait_accepted(2)
    assert [m["text"] for m in inbox(relay)] == ["ACK", "ACK"]
    time.sleep(0.5)
    assert len(inbox(relay)) == 2 and "received-again" not in relay.logged()


def test_the_networks_delivery_again_after_a_late_acknowledgement_is_dropped_with_its_reason(
        sim_process, service, webhook):
    # The relay freezes between keeping the message and acknowledging it; the network gives up on that
    # delivery and delivers it again once the relay goes on: the repeat is dropped, one line says why.
    sim = sim_process("modem", control=True, incoming_routes="routed", csms=1, ack_timeout=0.3,
                      redeliver_after=0.3)
    relay = receiving(service([sim.link], incoming_config(webhook.url)).start(crash_at="incoming-stored:1:stop"))
    sim.deliver(**{"from": ALICE, "text": "ACK #12", "scts": SCTS})
    wait_for(lambda: any(p["route"] == "unacknowledged" for p in sim.entries("incoming")), 10,
             "the network giving up on the first delivery")
    wait_for(lambda: _stopped(relay.process.pid), 5, "the relay frozen")
    os.kill(relay.process.pid, signal.SIGCONT)
    wait_for(lambda: [p["route"] for p in sim.entries("incoming")] == ["routed", "unacknowledged", "routed"], 10,
             "the delivery again")
    line = wait_for(lambda: [l for l in relay.logged().splitlines() if "received-again" in l], 10,
                    "the repeat dropped")
    assert len(line) == 1 and "came too late" in line[0], line
    webhook.wait_accepted(1)
    time.sleep(0.5)
    assert [m["text"] for m in inbox(relay)] == ["ACK #12"]


def _stopped(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


@pytest.mark.parametrize("point", [
    "incoming-noted",    # announced and noted, not yet read: the entry is still unread
    "incoming-read",     # read (AT+CMGR marked it read), not yet kept: no listing of unread entries finds it
    "incoming-stored",   # kept, not yet deleted: read again from the same entry, known by it
])
def test_killed_at_each_step_of_receiving_with_the_default_configuration(sim_process, service, webhook, point):
    sim = sim_process("modem", control=True)
    relay = receiving(service([sim.link], incoming_config(webhook.url)).start(crash_at=point))
    sim.deliver(**{"from": ALICE, "text": "ACK", "scts": SCTS})
    relay.wait_killed()
    relay.start()
    webhook.wait_accepted(1)
    wait_for(lambda: memory_of(relay) and memory_of(relay)["used"] == 0, 10, "the entry deleted")
    assert [m["text"] for m in inbox(relay)] == ["ACK"]
    if point == "incoming-stored":
        # The entry is read again after the restart, in its own time: the memory's row may still show the
        # reading before the kill (used 0) until then.
        wait_for(lambda: "reason=\"kept already from entry SM 1, which a stop left in the memory\"" in relay.logged(),
                 10, "the repeat said")
        wait_for(lambda: memory_of(relay) and memory_of(relay)["used"] == 0, 10, "the entry deleted")
