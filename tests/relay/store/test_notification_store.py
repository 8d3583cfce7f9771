"""The store's notifications, on SQLite and on a real PostgreSQL: numbered 1, 2, 3 with no number spent on a repeat
or on a batch that failed; the same notification taken by two stores on one database at once (as two hosts
would) stored once; the window measured from the notification stored, not from its last repeat."""

from __future__ import annotations

import threading
import time

import pytest

from sms_relay_server.models import NewNotification

pytestmark = pytest.mark.once

NUMBERS = ("+4915112345678", "+4915187654321")


def notification(key="k1", window=600.0, text=lambda n: "FIRING #%d DiskFull" % n):
    return NewNotification(receiver="oncall", group_key='{}:{alertname="DiskFull"}', status="firing",
                           group_labels="{}", common_labels="{}", alert_names='["DiskFull"]', fingerprints='["f1"]',
                           dedup_key=key, recipients=NUMBERS, text=text, expires_at=time.time() + 3600,
                           dedup_seconds=window)


def test_numbers_follow_each_other_and_a_repeat_gets_none(store):
    taken = store.take_notifications([notification("a"), notification("a"), notification("b")])
    assert [(n.id, created) for n, created in taken] == [(1, True), (1, False), (2, True)]
    [(third, created)] = store.take_notifications([notification("c")])
    assert (third.id, created) == (3, True)
    assert [store.get(message_id).text for message_id, _ in third.messages] == ["FIRING #3 DiskFull"] * 2
    assert [number for _, number in third.messages] == list(NUMBERS)
    assert store.counters() == {"alertmanager_received": 4, "alertmanager_deduplicated": 1}


def test_a_batch_that_fails_stores_nothing_and_spends_no_number(store):
    def broken(number):
        raise RuntimeError("no text")

    with pytest.raises(RuntimeError):
        store.take_notifications([notification("a"), notification("b", text=broken)])
    assert store.counters() == {} and store.list() == []
    [(first, created)] = store.take_notifications([notification("a")])
    assert (first.id, created) == (1, True)


def test_the_window_runs_from_the_notification_stored(store, monkeypatch):
    clock = [1000.0]
    monkeypatch.setattr(time, "time", lambda: clock[0])
    assert store.take_notifications([notification(window=10)])[0][1] is True
    clock[0] = 1009.0                              # a repeat within the window: dropped
    assert store.take_notifications([notification(window=10)])[0][1] is False
    clock[0] = 1010.0                              # ten seconds after the one stored: new, the next number
    [(again, created)] = store.take_notifications([notification(window=10)])
    assert (again.id, created) == (2, True)


def test_two_stores_on_one_database_taking_the_same_notification_at_once_store_it_once(opener):
    first, second = opener(), opener()
    start = threading.Barrier(8)
    results = []

    def take(store):
        start.wait()
        results.extend(store.take_notifications([notification("same")]))

    threads = [threading.Thread(target=take, args=(store,)) for store in (first, second) * 4]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(created for _, created in results) == [False] * 7 + [True]
    assert {n.id for n, _ in results} == {1}
    assert len(first.list()) == 2
