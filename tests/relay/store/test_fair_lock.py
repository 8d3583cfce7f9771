"""The writers' lock in front of SQLite's: taken in the order of arrival, a wait that runs out leaves the
queue without blocking those behind it."""

from __future__ import annotations

import threading
import time

import pytest

from relay_processes import wait_for
from sms_relay_server.store.fair_lock import FairLock

pytestmark = pytest.mark.once


def test_waiting_writers_get_the_lock_in_the_order_they_came():
    lock = FairLock()
    assert lock.acquire()
    order, threads = [], []
    for n in range(5):
        thread = threading.Thread(target=lambda n=n: (lock.acquire(), order.append(n), lock.release()))
        thread.start()
        threads.append(thread)
        wait_for(lambda: len(lock._queue) == n + 1, 5, "writer %d queueing" % n, every=0.001)
    lock.release()
    for thread in threads:
        thread.join(5)
    assert order == [0, 1, 2, 3, 4]
    assert lock.acquire(0)   # free again


def test_a_wait_that_runs_out_leaves_the_queue():
    lock = FairLock()
    assert lock.acquire()
    started = time.monotonic()
    assert not lock.acquire(0.05)
    assert time.monotonic() - started >= 0.05
    got = []
    waiter = threading.Thread(target=lambda: got.append(lock.acquire(5)))
    waiter.start()
    wait_for(lambda: len(lock._queue) == 1, 5, "the second writer queueing", every=0.001)
    lock.release()
    waiter.join(5)
    assert got == [True]


def test_a_wait_that_runs_out_takes_its_own_place_out_not_one_ahead_of_it():
    # Two writers wait; the one that queued second gives up first. The first must keep its place and
    # get the lock; and no place that nobody waits on may be left in the queue (the lock would pass to
    # it and never be released).
    lock = FairLock()
    assert lock.acquire()
    got = {}
    patient = threading.Thread(target=lambda: got.setdefault("patient", lock.acquire(5)))
    patient.start()
    wait_for(lambda: len(lock._queue) == 1, 5, "the patient writer queueing", every=0.001)
    assert not lock.acquire(0.05)            # the hasty one, behind it, gives up
    assert len(lock._queue) == 1
    lock.release()
    patient.join(5)
    assert got == {"patient": True}
    lock.release()
    assert lock.acquire(0)                   # free: nothing left behind
