"""The service as a process while its database cannot be written: held by another process for 40 s, or on
a disk that is full. POST refuses within its bound (503 with Retry-After, 507 for the full disk), never
hangs and never answers 201 for something not stored; the worker lives through it and sends what was
queued once the database can be written again, without a restart; /healthz says so meanwhile."""

from __future__ import annotations

import collections
import concurrent.futures
import os
import subprocess
import time
import urllib.request

import pytest

from relay_processes import PYTHON, QUICK_CONFIG, wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"
CONFIG = QUICK_CONFIG
HOLD = 40.0

HOLDER = """
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
connection.execute("BEGIN EXCLUSIVE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
connection.execute("COMMIT")
"""


def timed_post(relay, text):
    """(status, headers, body, seconds) of one POST /v1/messages."""
    import json
    import urllib.error

    request = urllib.request.Request(relay.url + "/v1/messages", data=json.dumps({"to": NUMBER, "text": text}).encode(),
                                     method="POST", headers={"Content-Type": "application/json"})
    started = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, dict(answer.headers), json.loads(answer.read()), time.monotonic() - started
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), json.loads(error.read()), time.monotonic() - started


def test_a_database_held_by_another_process_for_40_s(sim_process, service):
    sim = sim_process("modem", "slow-submit", delay=1.0)
    relay = service([sim.link], CONFIG).start()
    queued = [relay.submit(NUMBER, "queued %d" % n)["id"] for n in range(3)]
    wait_for(lambda: sim.entries("body"), 10, "the first body reaching the modem")
    holder = subprocess.Popen([PYTHON, "-c", HOLDER, os.path.join(relay.state, "relay.sqlite3"), str(HOLD)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        held_at = time.monotonic()
        # The +CMGS of the part in flight comes while the database is held: its write is owed, not lost.
        # Requests that queue behind one another are each refused within the bound (5 s), none hangs.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda n: timed_post(relay, "while held %d" % n), range(8)))
        for status, headers, body, took in answers:
            assert status == 503 and took < 7, (status, took)
            assert headers["Retry-After"].isdigit() and "nothing was stored" in body["error"]
        assert relay.call("GET", "/healthz", timeout=10)[0] == 503
        wait_for(lambda: "store-unavailable" in relay.logged(), 15, "the worker meeting the held database")
        _, modems = relay.call("GET", "/v1/modems")
        assert [m["state"] for m in modems["modems"]] != ["absent"]
        assert time.monotonic() - held_at < HOLD - 5, "the checks took too long to be made while held"
        holder.wait(HOLD + 10)
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    for message_id in queued:
        relay.wait_for_state(message_id, "sent", timeout=20)
    assert relay.process.poll() is None and "worker-died" not in relay.logged()
    received = collections.Counter(m["text"] for m in sim.entries("message"))
    assert received == {"queued %d" % n: 1 for n in range(3)}
    assert len(relay.messages()) == 3
    wait_for(lambda: relay.call("GET", "/healthz")[0] == 200, 10, "/healthz answering 200 again")
    after = relay.submit(NUMBER, "after")
    relay.wait_for_state(after["id"], "sent", timeout=10)


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB tmpfs to fill; the test is skipped where mounting is refused."""
    folder = tmp_path / "disk"
    folder.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("mount refused: %s" % mounted.stderr.decode(errors="replace").strip())
    yield folder
    subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def fill(folder):
    """Writes a file until the disk refuses more; its path."""
    path = os.path.join(folder, "filler")
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(chunk)
        except OSError:
            pass
    try:
        with open(path, "ab", buffering=0) as filler:   # the last few bytes a partial chunk left
            while True:
                filler.write(b"\0" * 512)
    except OSError:
        pass
    return path


def test_a_full_disk(sim_process, service, small_disk):
    sim = sim_process("modem")
    relay = service([sim.link], CONFIG)
    relay.state = str(small_disk / "state")
    relay.start()
    before = relay.submit(NUMBER, "before")
    relay.wait_for_state(before["id"], "sent")
    filler = fill(str(small_disk))
    status, body = relay.call("GET", "/healthz")
    assert status == 503 and "full" in body["error"], body
    answers = collections.Counter()
    stored = []
    for n in range(400):   # the log may still have room for a few; the disk none
        status, _, body, took = timed_post(relay, "%d %s" % (n, "x" * 1500))
        answers[status] += 1
        assert took < 7
        if status == 201:
            stored.append(body["id"])
        else:
            assert status == 507 and body["error"].count(".") == 1 and "full" in body["error"], body
            break
    assert answers[507] == 1, answers
    for message_id in stored:   # each 201 is a message the store has
        assert relay.message(message_id)["text"].endswith("x" * 1500)
    os.unlink(filler)
    wait_for(lambda: relay.call("GET", "/healthz")[0] == 200, 10, "/healthz answering 200 once there is room")
    after = relay.submit(NUMBER, "after")
    relay.wait_for_state(after["id"], "sent", timeout=15)
    for message_id in stored:
        relay.wait_for_state(message_id, "sent", timeout=15)
    assert relay.process.poll() is None and "worker-died" not in relay.logged()
