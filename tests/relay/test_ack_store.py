"""ACKs in the store, on SQLite and on a real PostgreSQL: noted with the received message only when it is
an ACK from a number a FIRING notification went to (the latest, or the one it names), once however often
the message is handed over; then the silence's attempts, claimed by one relay at a time, and one answer."""

from __future__ import annotations

import time

import pytest

from sms_relay_server.models import NewIncoming, NewNotification

from test_store import opener  # noqa: F401 - the fixture: a store on each engine

pytestmark = pytest.mark.once

ALICE, BOB, CAROL = "+4915112345678", "+4915187654321", "+4917000000001"
MODEM = "356938035643809"


def notify(store, key, status="firing", to=(ALICE, BOB), labels='{"alertname": "DiskFull"}'):
    item = NewNotification(receiver="oncall", group_key="{}:" + key, status=status, group_labels=labels,
                           common_labels=labels, alert_names='["DiskFull"]', fingerprints='["%s"]' % key,
                           dedup_key=key, recipients=tuple(to), text=lambda n: "FIRING #%d DiskFull" % n,
                           expires_at=time.time() + 3600, dedup_seconds=600)
    [(notification, _)] = store.take_notifications([item])
    return notification.id


def reply(store, sender, text, keys=None):
    # Given keys, a copy read again from the same entry of the memory (a stop came before its delete).
    item = NewIncoming(sender=sender, text=text, modem=MODEM, centre_at=time.time(), parts=1, total=1,
                       keys=tuple(keys or ["%s-%s-%f" % (sender, text, time.time())]),
                       stored=tuple(("SM", 1, key) for key in keys or ()))
    kept, _ = store.keep_incoming(item, webhook=False, reply_window=86400.0, acks=True)
    return store.ack_of_incoming(kept.id)


@pytest.fixture
def store(opener):  # noqa: F811
    return opener()


@pytest.mark.parametrize("sender, text, picks", [
    (ALICE, "ACK", "latest"),                 # a bare ACK: the latest FIRING one sent to that number
    (" 015112345678", " ack ", "latest"),     # the number as the network gives it back nationally
    (BOB, "Ack #1", "first"),                 # naming one it was sent
    (ALICE, "ACK 2", "latest"),
    (ALICE, "ACK 3", None),                   # resolved: nothing to silence
    (ALICE, "ACK 4", None),                   # sent to Bob only
    (CAROL, "ACK", None),                     # never written to
    (ALICE, "ACK please", None),              # a person writing, not an ACK
    ("ALERTS", "ACK", None),                  # an alphanumeric sender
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


def test_a_message_handed_over_again_is_one_ack(store):
    notify(store, "a")
    first = reply(store, ALICE, "ACK", keys=["k1"])
    again = reply(store, ALICE, "ACK", keys=["k1"])
    assert first == again and len(store.acks_due()) == 1


def test_a_claim_keeps_others_off_and_the_answer_is_queued_once(opener):  # noqa: F811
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
