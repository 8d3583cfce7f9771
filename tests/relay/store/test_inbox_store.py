"""Received messages in the store, on SQLite and on a real PostgreSQL: each kept once by its parts' keys (whatever grouping a repeat comes
in), linked to the latest message sent to its number within the window, counted, and handed to the
webhook in order per sender, one guarded change at a time."""

from __future__ import annotations

import dataclasses
import time

import pytest

from sms_relay_server.models import NewIncoming, NewMessage

pytestmark = pytest.mark.once

NUMBER = "+4915112345678"
MODEM = "356938035643809"


def received(keys, sender=NUMBER, text="ok", modem=MODEM):
    return NewIncoming(sender=sender, text=text, modem=modem, centre_at=time.time(), parts=len(keys),
                       total=len(keys), keys=tuple(keys))


def keep(store, item, webhook=True, window=86400.0, country=None):
    return store.keep_incoming(item, webhook=webhook, reply_window=window, country=country)


def sent(store, to, text="disk full"):
    """A message of ours the network accepted."""
    message, _ = store.accept(NewMessage(to=to, text=text, report=False, expires_at=time.time() + 3600))
    store.claim_next(MODEM)
    store.part_submitting(message.id, 0, MODEM)
    store.part_accepted(message.id, 0, 7, last=True)
    return message.id


@pytest.mark.parametrize("again, new", [
    (["a", "b"], False),          # the whole message again (a restart before the modem let it go)
    (["b"], False),               # one part of it again, alone (the network repeating a late acknowledgement)
    (["b", "c"], True),           # a part never seen before is a message of its own
])
def test_a_message_is_kept_once_by_its_parts_keys(store, again, new):
    first, created = keep(store, received(["a", "b"], text="first"))
    assert created and first.id == "1" and first.parts == 2
    repeat, created = keep(store, received(again, text="again"))
    assert created is new
    assert (repeat.id == "2") if new else (repeat == first)
    assert store.counters()["incoming"] == (2 if new else 1)
    assert [m.id for m in store.list_incoming()] == (["1", "2"] if new else ["1"])


def test_the_same_keys_on_another_modem_are_another_message(store):
    keep(store, received(["a"]))
    _, created = keep(store, received(["a"], modem="490154203237518"))
    assert created


@pytest.mark.parametrize("sender, window, country, linked", [
    ("+4915112345678", 86400.0, None, "latest"),
    ("015112345678", 86400.0, "49", "latest"),  # the network gives the number back in national form
    ("015112345678", 86400.0, "44", None),      # ... of the SIM's country, which is not Germany
    ("015112345678", 86400.0, None, None),      # ... of a country not known: not taken for ours
    ("+115112345678", 86400.0, "49", None),     # the same digits after another country's code
    ("15112345678", 86400.0, "49", None),       # bare digits: a short number, compared whole
    ("+4915112345679", 86400.0, None, None),    # another number
    ("ALERTS", 86400.0, None, None),            # a name: we never wrote to one
    ("Z15112345678", 86400.0, "49", None),      # a name with the number's digits in it
    ("+4915112345678", 1e-6, None, None),       # ours went out before the window
])
def test_a_reply_is_linked_to_our_latest_message_to_that_number(store, sender, window, country, linked):
    sent(store, NUMBER, "first")
    latest = sent(store, NUMBER, "second")
    sent(store, "+4915199999999", "someone else")
    time.sleep(0.01)
    kept, _ = keep(store, received(["r"], sender=sender), window=window, country=country)
    assert kept.in_reply_to == (latest if linked else None)


def test_each_senders_messages_go_in_order_and_others_do_not_wait(store):
    a1 = keep(store, received(["a1"], sender="+491511"))[0]
    a2 = keep(store, received(["a2"], sender="+491511"))[0]
    b1 = keep(store, received(["b1"], sender="+491522"))[0]
    keep(store, received(["n1"], sender="+491533"), webhook=False)   # no webhook when it came
    assert [m.id for m in store.incoming_due()] == [a1.id, b1.id]
    # a1 failed and waits: a2 waits behind it, b1 does not.
    assert store.incoming_attempt_failed(a1.id, "the webhook answered 503", time.time() + 60)
    assert [m.id for m in store.incoming_due()] == [b1.id]
    assert store.incoming(a1.id).attempts == 1 and "503" in store.incoming(a1.id).last_error
    assert store.incoming_delivered(b1.id) and not store.incoming_delivered(b1.id)   # once only
    assert store.incoming_delivered(a1.id)
    assert [m.id for m in store.incoming_due()] == [a2.id]
    done = store.incoming(a1.id)
    assert done.webhook_state == "delivered" and done.attempts == 2 and done.last_error is None
    assert not store.incoming_attempt_failed(a1.id, "late", time.time())   # delivered stays delivered
    assert store.incoming("4").webhook_state == "none"


@pytest.mark.parametrize("given", ["", "x", "0x1", "99999999999999999999", "5"])
def test_an_unknown_id_is_no_message(store, given):
    assert store.incoming(given) is None


def test_held_parts_are_given_back_until_their_message_is_kept(store):
    store.hold_incoming_part(MODEM, "k1", "AB01")
    store.hold_incoming_part(MODEM, "k1", "AB01")          # held twice (a repeat): once
    store.hold_incoming_part("another modem", "k9", "CD02")
    assert store.held_incoming_parts(MODEM) == ["AB01"]
    keep(store, received(["k1", "k2"]))
    assert store.held_incoming_parts(MODEM) == [] and store.held_incoming_parts("another modem") == ["CD02"]


def one_part(key="k", stored=(), owed=False):
    return NewIncoming(sender=NUMBER, text="ACK", modem=MODEM, centre_at=time.time(), parts=1, total=1,
                       keys=(key,), stored=tuple(stored), owed=owed)


def test_a_message_of_one_part_is_known_again_by_its_entry_or_its_acknowledgement_owed(store):
    first, new = keep(store, one_part(stored=[("SM", 1, "k")]))
    assert new
    first = dataclasses.replace(first, ack_reason=None)   # why an ACK did nothing is told once, as it is kept
    # Read again from the same entry (a stop before its delete): the same message.
    assert keep(store, one_part(stored=[("SM", 1, "k")])) == (first, False)
    # The same key at another entry: an identical text, another message.
    other, new = keep(store, one_part(stored=[("SM", 2, "k")]))
    assert new and other.id != first.id
    # Once deleted, the entry may hold an identical message again.
    store.incoming_entry_gone(MODEM, "SM", 1)
    assert keep(store, one_part(stored=[("SM", 1, "k")]))[1]
    # Routed: a delivery again while its acknowledgement is owed is a repeat; once acknowledged, a new one.
    routed, new = keep(store, one_part("r", owed=True))
    routed = dataclasses.replace(routed, ack_reason=None)
    assert new and keep(store, one_part("r", owed=True)) == (routed, False)
    store.incoming_acknowledged(MODEM, "r")
    assert keep(store, one_part("r", owed=True))[1]
    # Routed by a modem that acknowledges itself: each delivery is a message.
    assert keep(store, one_part("s"))[1] and keep(store, one_part("s"))[1]
    assert len(store.list_incoming()) == 7


def test_entries_noted_are_given_back_until_they_are_gone(store):
    store.note_incoming_entries(MODEM, [("SM", 3), ("SM", 1)])
    store.note_incoming_entries(MODEM, [("SM", 3)])  # noted again: once
    assert sorted(store.noted_incoming_entries(MODEM)) == [("SM", 1), ("SM", 3)]
    keep(store, one_part(stored=[("SM", 3, "k")]))  # kept, not yet deleted: still given back
    store.incoming_entry_gone(MODEM, "SM", 1)
    assert store.noted_incoming_entries(MODEM) == [("SM", 3)]
    assert store.noted_incoming_entries("another modem") == []
