"""The store's budgets, digests and watchdog on SQLite and on a real PostgreSQL: a text past its number's
budget is held, a held RESOLVED follows its FIRING, two stores (as two hosts) folding the same held texts
make one digest, and two stores noticing the stack's silence text DOWN once, then RESTORED once."""

from __future__ import annotations

import time

import pytest

from sms_relay_server.models import NewNotification
from sms_relay_server.store.errors import Conflict
from store_support import race

pytestmark = pytest.mark.once

NUMBER = "+4915112345678"


def notification(group, status="firing", budget=(2, 60.0), critical=False):
    return NewNotification(receiver="oncall", group_key=group, status=status, group_labels='{"alertname": "%s"}' % group,
                           common_labels="{}", alert_names='["%s"]' % group, fingerprints='["%s"]' % group,
                           dedup_key="%s-%s" % (group, status), recipients=(NUMBER,),
                           text=lambda n, g=group, s=status: "%s #%s %s" % (s.upper(), n, g),
                           expires_at=time.time() + 3600, dedup_seconds=600.0, budget=budget, critical=critical)


def states(store, taken):
    return [store.get(n.messages[0][0]).state for n, _ in taken]


def test_texts_past_the_budget_are_held_and_a_resolved_follows_its_held_firing(store):
    taken = store.take_notifications([notification("A"), notification("B"), notification("C"),
                                      notification("C", "resolved"), notification("A", "resolved")])
    # A and B take the budget of 2; C waits; its RESOLVED waits with it; A's RESOLVED waits behind the held.
    assert states(store, taken) == ["queued", "queued", "held", "held", "held"]
    assert [row["group_key"] for row in store.held_texts(NUMBER)] == ["C", "C", "A"]
    assert store.held_per_receiver() == {"oncall": 3} and store.held_numbers() == [(NUMBER, "oncall")]
    store.fold_counts()
    assert store.observations().states["held"] == 3


def test_a_digest_waits_for_room_in_the_budget_and_two_stores_make_it_once(opener):
    first, second = opener(), opener()
    first.take_notifications([notification(g, budget=(1, 60.0)) for g in "ABC"])
    held = [row["message_id"] for row in first.held_texts(NUMBER)]
    assert len(held) == 2
    # The one text of the budget was stored within the window: no room yet.
    assert first.send_digest(NUMBER, "oncall", held, "DIGEST 2 firing: B, C", (1, 60.0), time.time() + 60) is None
    outcomes = race(*[lambda s=s: s.send_digest(NUMBER, "oncall", held, "DIGEST 2 firing: B, C", None,
                                                time.time() + 60) for s in (first, second)])
    made = [o for o in outcomes if not isinstance(o, Exception)]
    assert len(made) == 1 and all(isinstance(o, Conflict) for o in outcomes if isinstance(o, Exception))
    digest = first.get(made[0])
    assert (digest.state, digest.text) == ("queued", "DIGEST 2 firing: B, C")
    assert [first.get(str(i)).last_error for i in held] == ["in digest %s" % made[0]] * 2
    assert first.held_texts(NUMBER) == [] and first.counters()["digests_sent"] == 1


def test_the_watchdog_texts_down_once_and_restored_once_across_two_stores(opener):
    first, second = opener(), opener()
    started = time.time() - 20
    down = lambda seen, since: "DOWN %s" % ("never" if seen is None else "seen")   # noqa: E731
    restored = lambda since, now: "RESTORED"   # noqa: E731
    assert first.watchdog_check([NUMBER], 30.0, started, down, time.time() + 60) == []   # 20 s of 30
    outcomes = race(*[lambda s=s: s.watchdog_check([NUMBER, "+4930123456"], 10.0, started, down, time.time() + 60)
                      for s in (first, second)])
    assert sorted(len(o) for o in outcomes) == [0, 2]
    assert first.get(max(outcomes, key=len)[0]).text == "DOWN never"
    assert first.watchdog_check([NUMBER], 10.0, started, down, time.time() + 60) == []   # told already
    outcomes = race(*[lambda s=s: s.watchdog_seen([NUMBER], restored, time.time() + 60) for s in (first, second)])
    assert sorted(len(o) for o in outcomes) == [0, 1]
    assert first.watchdog_state()["down"] == 0 and first.watchdog_state()["last_seen"] > started


def test_a_held_text_cancelled_goes_into_no_digest(store):
    taken = store.take_notifications([notification("A", budget=(1, 60.0)), notification("B", budget=(1, 60.0))])
    held = taken[1][0].messages[0][0]
    cancelled = store.cancel(held)
    assert (cancelled.state, cancelled.last_error) == ("cancelled", "cancelled while held")
    assert store.held_texts(NUMBER) == []


def test_ack_all_finds_each_group_still_firing_that_was_texted_or_digested(store):
    taken = store.take_notifications([notification(g, budget=(1, 60.0)) for g in "ABCD"])
    store.take_notifications([notification("B", "resolved", budget=None)])
    held = [row["message_id"] for row in store.held_texts(NUMBER) if row["group_key"] != "D"]
    # A went out on its own; B, C and D were held, B resolved; B and C in a digest, D still held.
    assert store.send_digest(NUMBER, "oncall", held, "DIGEST", None, time.time() + 60)
    groups = store.ack_all_groups("0" + NUMBER[3:], time.time() - 60, country="49")   # a national sender
    assert [g["group_key"] for g in groups] == ["C", "A"] and taken[0][0].id == groups[-1]["id"]
    assert store.ack_all_groups(NUMBER, time.time() + 1) == []                        # none since then


def test_a_bare_ack_is_for_the_latest_firing_text_that_went_out_not_a_held_one(store):
    from sms_relay_server.models import NewIncoming

    taken = store.take_notifications([notification("A", budget=(1, 60.0)), notification("B", budget=(1, 60.0))])
    assert states(store, taken) == ["queued", "held"]
    reply = NewIncoming(sender=NUMBER, text="ACK", modem="356938035643809", centre_at=time.time(), parts=1, total=1,
                        keys=("ack-1",))
    kept, _ = store.keep_incoming(reply, webhook=False, reply_window=86400.0, acks=True, country="49")
    assert store.ack_of_incoming(kept.id)["notification_id"] == taken[0][0].id   # A's, which was texted
