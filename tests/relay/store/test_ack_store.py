"""ACKs in the store, on SQLite and on a real PostgreSQL: noted with the received message only when it is
an ACK from a number a FIRING notification went to (the latest, or the one it names), once however often
the message is handed over; then the silence's attempts, claimed by one relay at a time, and one answer."""

from __future__ import annotations

import time

import pytest

from sms_relay_server.models import NewIncoming, NewNotification

pytestmark = pytest.mark.once

ALICE, BOB, CAROL = "+4915112345678", "+4915187654321", "+4917000000001"
MODEM = "356938035643809"


def notify(store, key, status="firing", to=(ALICE, BOB), labels='{"alertname": "DiskFull"}', group=None):
    item = NewNotification(receiver="oncall", group_key="{}:" + (group or key), status=status, group_labels=labels,
                           common_labels=labels, alert_names='["DiskFull"]', fingerprints='["%s"]' % key,
                           dedup_key=key, recipients=tuple(to), text=lambda n: "FIRING #%d DiskFull" % n,
                           expires_at=time.time() + 3600, dedup_seconds=600)
    [(notification, _)] = store.take_notifications([item])
    return notification.id


def reply(store, sender, text, keys=None, country="49", acks=True, kept_too=False, sender_type=None):
    # Given keys, a copy read again from the same entry of the memory (a stop came before its delete).
    item = NewIncoming(sender=sender, text=text, modem=MODEM, centre_at=time.time(), parts=1, total=1,
                       keys=tuple(keys or ["%s-%s-%f" % (sender, text, time.time())]),
                       stored=tuple(("SM", 1, key) for key in keys or ()), sender_type=sender_type)
    kept, _ = store.keep_incoming(item, webhook=False, reply_window=86400.0, acks=acks, country=country)
    ack = store.ack_of_incoming(kept.id)
    return (ack, kept) if kept_too else ack


@pytest.mark.parametrize("sender, text, picks", [
    (ALICE, "ACK", "latest"),                 # a bare ACK: the latest FIRING one sent to that number
    (" 015112345678", " ack ", "latest"),     # the number as the network gives it back nationally (SIM in 49)
    (BOB, "Ack #1", "first"),                 # naming one it was sent
    (ALICE, "ACK 2", "latest"),
    (ALICE, "ACK 3", None),                   # resolved: nothing to silence
    (ALICE, "ACK 4", None),                   # sent to Bob only
    (CAROL, "ACK", None),                     # never written to
    (ALICE, "ACK please", None),              # a person writing, not an ACK
    ("ALERTS", "ACK", None),                  # an alphanumeric sender
    ("Z15112345678", "ACK", None),            # a name with the number's digits in it is no number
    ("+115112345678", "ACK", None),           # the same tail after other countries' codes
    ("+3315112345678", "ACK", None),
    ("+8615112345678", "ACK", None),
    ("15112345678", "ACK", None),             # bare digits: a short number, compared whole
    ("0015112345678", "ACK", None),           # 00: international, so +15112345678
    ("004915112345678", "ACK", "latest"),
])
def test_an_ack_is_noted_for_a_firing_notification_sent_to_its_number(store, sender, text, picks):
    first = notify(store, "a")
    latest = notify(store, "b")
    notify(store, "a", status="resolved")
    notify(store, "c", to=(BOB,))
    ack = reply(store, sender, text)
    if picks is None:
        assert ack is None
    else:
        assert ack["notification_id"] == {"first": first, "latest": latest}[picks]
        assert ack["state"] == "pending" and ack["to_number"] in (ALICE, BOB)


@pytest.mark.parametrize("sender, sender_type, picks", [
    ("15112345678", "national", "latest"),     # national by its type of address, the trunk prefix left out
    ("015112345678", "national", "latest"),    # or kept
    ("15112345678", "unknown", None),          # no type said: bare digits are a short number
    ("15112345678", "alphanumeric", None),     # a name, though all digits: never a number
    ("+4915112345678", "international", "latest"),
])
def test_the_network_s_type_of_number_decides_what_the_sender_is(store, sender, sender_type, picks):
    notify(store, "a")
    latest = notify(store, "b")
    ack = reply(store, sender, "ACK", sender_type=sender_type)
    assert (ack and ack["notification_id"]) == ({"latest": latest}[picks] if picks else None)


@pytest.mark.parametrize("sender, text, acks, outcome, reason", [
    ("ALERTS", "ACK", True, "ignored", "sender-not-a-number"),
    (CAROL, "ACK", True, "ignored", "no-firing-notification-to-sender"),
    (ALICE, "ACK #99", True, "ignored", "notification-99-not-sent-to-sender"),
    (ALICE, "ACK", False, "ignored", "no-alertmanager-url"),
    (ALICE, "hello", True, "none", None),
    (ALICE, "ACK", True, "silenced", None),
])
def test_what_a_text_is_taken_for(store, sender, text, acks, outcome, reason):
    notify(store, "a")
    _, kept = reply(store, sender, text, acks=acks, kept_too=True)
    assert (kept.ack, kept.ack_reason) == (outcome, reason)
    assert store.incoming(kept.id).ack == outcome       # kept with the message, for the inbox and the webhook


def test_an_ack_for_a_group_resolved_since_is_answered_and_silences_nothing(store):
    firing = notify(store, "a")
    notify(store, "a-resolved", status="resolved", group="a")
    ack, kept = reply(store, ALICE, "ACK #%d" % firing, kept_too=True)
    assert kept.ack == "resolved" and ack["state"] == "resolved" and store.acks_due() == []
    assert store.get(str(ack["answer_id"])).text == "#%d DiskFull already resolved" % firing


@pytest.mark.parametrize("live, outcome", [(True, "already"), (None, "already"), (False, None)])
def test_an_ack_for_alerts_a_live_silence_holds_is_told_whose_it_is(store, live, outcome):
    notify(store, "a")
    reply(store, ALICE, "ACK")
    [first] = store.acks_due()
    store.ack_silenced(first["id"], "s-1", time.time() + 600, ALICE, "silenced DiskFull #1",
                       matchers=[{"name": "alertname", "value": "DiskFull", "isRegex": False, "isEqual": True}])
    ack, kept = reply(store, BOB, "ACK", kept_too=True)      # a second on-call person
    assert kept.ack == "already" and ack["state"] == "pending"   # as far as the store knows
    [second] = store.acks_due()
    asked = []
    # Alertmanager holds it (True), cannot be asked (None: the store's word stands), or a person expired it.
    assert store.ack_standing(second, lambda silence_id: asked.append(silence_id) or live) == outcome
    assert asked == ["s-1"]
    settled = store.ack_of_incoming(kept.id)
    if outcome == "already":
        assert (settled["state"], settled["silence_id"]) == ("already", "s-1") and store.acks_due() == []
        assert store.get(str(settled["answer_id"])).text.startswith("#1 DiskFull already silenced by %s until " % ALICE)
    else:                                  # asked for a silence of its own, and that one counts from now
        assert settled["state"] == "pending" and store.ack_standing(second, lambda silence_id: True) is None
        assert store.ack_silenced(second["id"], "s-2", time.time() + 600, BOB, "silenced DiskFull #1",
                                  matchers=[{"name": "alertname", "value": "DiskFull", "isRegex": False,
                                             "isEqual": True}]) is not None
        assert store.incoming(kept.id).ack == "silenced"


def test_a_pending_ack_finds_what_stands_when_its_turn_comes(store):
    notify(store, "a")
    reply(store, ALICE, "ACK")
    reply(store, BOB, "ACK")
    first, second = store.acks_due()
    assert store.ack_standing(first) is None            # nothing stands: ask Alertmanager
    store.ack_silenced(first["id"], "s-1", time.time() + 600, ALICE, "silenced",
                       matchers=[{"name": "alertname", "value": "DiskFull", "isRegex": False, "isEqual": True}])
    assert store.ack_standing(second) == "already"           # without asking Alertmanager: the store's word
    assert store.ack_of_incoming(str(second["incoming_id"]))["state"] == "already"
    assert store.incoming(str(second["incoming_id"])).ack == "already"
    assert store.ack_standing(second) in ("settled", "already") and store.acks_due() == []


def test_a_message_handed_over_again_is_one_ack(store):
    notify(store, "a")
    first = reply(store, ALICE, "ACK", keys=["k1"])
    again = reply(store, ALICE, "ACK", keys=["k1"])
    assert first == again and len(store.acks_due()) == 1


def test_a_claim_keeps_others_off_and_the_answer_is_queued_once(opener):
    one, other = opener(), opener()
    notify(one, "a")
    reply(one, ALICE, "ACK")
    [ack] = one.acks_due()
    assert ack["group_labels"] == {"alertname": "DiskFull"} and ack["alert"] == "DiskFull"
    assert one.claim_ack(ack["id"], 30) and not other.claim_ack(ack["id"], 30)
    assert other.acks_due() == []                       # claimed: not due for anyone else
    assert one.ack_retry(ack["id"], "refused", time.time() - 1)
    assert other.claim_ack(ack["id"], 30)               # a retry lets go of the claim
    answer = other.ack_silenced(ack["id"], "s-1", time.time() + 600, ALICE, "silenced DiskFull #1")
    assert other.get(answer).text == "silenced DiskFull #1" and other.get(answer).to == ALICE
    assert one.ack_silenced(ack["id"], "s-2", time.time() + 600, ALICE, "silenced again") is None
    assert [m.text for m in one.list() if m.text.startswith("silenced")] == ["silenced DiskFull #1"]
    settled = one.ack_of_incoming(str(ack["incoming_id"]))
    assert (settled["state"], settled["silence_id"], settled["attempts"]) == ("silenced", "s-1", 2)
    assert not one.ack_refused(ack["id"], "too late") and one.acks_next_attempt() is None
