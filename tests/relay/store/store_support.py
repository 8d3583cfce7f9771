"""What the store's tests share besides their fixtures (conftest.py): a message to accept, a planner of one
part, and writers let loose at once."""

from __future__ import annotations

import threading
import time

from sms_relay_server.models import NewMessage

NUMBER = "+4915112345678"


def new(text="hello", key=None, report=False, expires_in=3600.0, to=NUMBER):
    return NewMessage(to=to, text=text, report=report, expires_at=time.time() + expires_in, idempotency_key=key)


def one_part(to, text, report):
    return 1, None


def race(*jobs):
    """Runs the jobs in threads of their own, started together; what each returned, or raised."""
    start = threading.Barrier(len(jobs))
    results = [None] * len(jobs)

    def run(index, job):
        start.wait()
        try:
            results[index] = job()
        except Exception as error:  # shown by the test's assertion
            results[index] = error

    threads = [threading.Thread(target=run, args=(n, job)) for n, job in enumerate(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results
