"""Escalating chains in the store, on SQLite and on a real PostgreSQL: a FIRING starts one chain per group;
each step is paged once however many hosts try it at once; an ACK by reply from a number paged stops the
chain and, once silenced, tells every number paged once; a RESOLVED stops it and texts only the numbers
paged; a chain that runs out tells every number paged once."""

from __future__ import annotations

import threading
import time

import pytest

from sms_relay_server.models import NewIncoming, NewNotification

pytestmark = pytest.mark.once

ALICE, BOB, CAROL = "+4915112345678", "+4915187654321", "+4917000000001"
MODEM = "356938035643809"


def notify(store, key, status="firing", group="g"):
    item = NewNotification(receiver="oncall", group_key="{}:" + group, status=status,
                           group_labels='{"alertname": "DiskFull"}', common_labels='{"alertname": "DiskFull"}',
                           alert_names='["DiskFull"]', fingerprints='["%s"]' % key, dedup_key=key + status,
                           recipients=(), escalating=True,
                           text=lambda n: "%s #%s DiskFull" % (status.upper(), n), expires_at=time.time() + 3600,
                           dedup_seconds=600)
    [(notification, _)] = store.take_notifications([item])
    return notification


def reply(store, sender, text):
    item = NewIncoming(sender=sender, text=text, modem=MODEM, centre_at=time.time(), parts=1, total=1,
                       keys=("%s-%s-%f" % (sender, text, time.time()),))
    kept, _ = store.keep_incoming(item, webhook=False, reply_window=86400.0, acks=True, country="49")
    return kept


def texts(store):
    return [(m.to, m.text) for m in store.list(limit=1000)]


def page(store, chain_id, numbers, wait=10.0):
    chain = store.chain(chain_id)
    assert store.claim_chain(chain_id, 6.0)
    return store.page_step(chain, numbers, (), chain["due_at"] + wait, 30.0)


def test_a_firing_starts_one_chain_per_group_due_now_and_texts_nobody_yet(store):
    first = notify(store, "a")
    again = notify(store, "b")          # another FIRING of the same group while the chain runs
    assert first.messages == () and again.messages == ()
    [chain] = store.chains_due()
    assert chain["notification_id"] == first.id and chain["step"] == 0 and chain["state"] == "running"
    assert chain["due_at"] <= time.time()
    assert texts(store) == []


def test_each_step_is_paged_once_however_many_hosts_try_it_at_once(opener):
    stores = [opener() for _ in range(4)]
    notification = notify(stores[0], "a")
    chain = stores[0].chain(notification.id)
    start = threading.Barrier(len(stores))
    won = []

    def attempt(store):
        start.wait()
        if store.claim_chain(notification.id, 6.0) and store.page_step(chain, (ALICE,), (), chain["due_at"] + 10, 30):
            won.append(store)

    threads = [threading.Thread(target=attempt, args=(store,)) for store in stores]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(won) == 1
    assert texts(stores[0]) == [(ALICE, "FIRING #%d DiskFull" % notification.id)]
    after = stores[0].chain(notification.id)
    assert after["step"] == 1 and after["due_at"] == pytest.approx(chain["due_at"] + 10)
    assert not stores[0].page_step(chain, (ALICE,), (), 0, 30)   # the same step again: nothing paged


def test_a_host_holding_a_chain_keeps_the_others_off_it_until_its_claim_lapses(opener):
    first, second = opener(), opener()
    if not first.shared:
        pytest.skip("one host on SQLite")
    second.host = "another-host"     # the same state folder: give the second Store a host of its own
    notification = notify(first, "a")
    assert first.claim_chain(notification.id, 0.5)
    assert not second.claim_chain(notification.id, 6.0)
    time.sleep(0.6)
    assert second.claim_chain(notification.id, 6.0)


def test_an_ack_by_reply_stops_the_chain_and_tells_every_number_paged_once(store):
    notification = notify(store, "a")
    assert page(store, notification.id, (ALICE,))
    assert page(store, notification.id, (BOB,))
    kept = reply(store, " 015187654321", "ACK")         # Bob, given back nationally
    assert kept.ack == "silenced"
    chain = store.chain(notification.id)
    assert chain["state"] == "acked" and chain["acked_by"] == BOB
    assert store.chains_due() == []
    assert not page(store, notification.id, (CAROL,)) if store.claim_chain(notification.id, 6) else True
    [ack] = store.acks_due()
    answer = store.ack_silenced(ack["id"], "s1", time.time() + 1800, ack["to_number"], "silenced ...")
    told = [(to, text) for to, text in texts(store) if text.startswith("ACKED")]
    assert sorted(to for to, _ in told) == sorted([ALICE, BOB])
    assert all(text.startswith("ACKED #%d DiskFull by %s, silenced until " % (notification.id, BOB))
               for _, text in told)
    assert answer is not None and store.get(answer).to == BOB
    assert not any(text.startswith("silenced") for _, text in texts(store))
    # A second ACK of the chain (Alice, before the first's silence) tells nobody again.
    reply(store, ALICE, "ACK #%d" % notification.id)
    for ack in store.acks_due():
        store.ack_silenced(ack["id"], "s2", time.time() + 1800, ack["to_number"], "silenced ...")
    assert len([1 for _, text in texts(store) if text.startswith("ACKED")]) == 2


def test_a_resolved_stops_the_chain_and_texts_only_the_numbers_paged(store):
    firing = notify(store, "a")
    assert page(store, firing.id, (ALICE,))
    resolved = notify(store, "a", status="resolved")
    assert [to for _, to in resolved.messages] == [ALICE]
    assert store.chain(firing.id)["state"] == "resolved"
    assert store.chains_due() == []


def test_a_chain_that_runs_out_tells_every_number_paged_once(store):
    notification = notify(store, "a")
    assert page(store, notification.id, (ALICE, BOB))
    chain = store.chain(notification.id)
    assert store.exhaust_chain(chain, "NOBODY ACKED #%d DiskFull after 1 step" % notification.id)
    assert not store.exhaust_chain(chain, "again")
    assert sorted(to for to, text in texts(store) if text.startswith("NOBODY")) == [ALICE, BOB]
    assert store.chain(notification.id)["state"] == "exhausted"


def test_a_number_a_step_only_called_acks_by_reply_too(store):
    notification = notify(store, "a")
    chain = store.chain(notification.id)
    assert store.claim_chain(notification.id, 6.0)
    assert store.page_step(chain, (), (BOB,), chain["due_at"] + 10, 30.0)
    kept = reply(store, BOB, "ACK")
    assert kept.ack == "silenced"
    assert store.chain(notification.id)["state"] == "acked"
    [page] = store.chain_pages(notification.id)
    assert page["call_state"] == "done"       # the call not yet made is cancelled
