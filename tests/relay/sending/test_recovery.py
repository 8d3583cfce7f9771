"""Each failure real modems have, met by the real relay process on the simulator: it begins while messages
wait and one is at the modem, then ends (or the relay's own step mends it). Nothing is lost or sent twice,
the relay never restarts, /healthz says 503 while no modem can send and 200 after, the modem is ready
again, and the step that mended it is in the log and the metrics."""

from __future__ import annotations

import collections

import pytest

from recovery_support import IMEI, Failure, Run, log_events, recovered_count
from relay_processes import wait_for

pytestmark = [pytest.mark.slow]

ROWS = [
    Failure("wedged", [("wedged", {})], "cycle-radio", down=True),
    # No "> " prompt: the first timeout opens the port anew, the second cycles the radio.
    Failure("wedged-no-prompt", [("wedged", {"wedged_as": "no-prompt"})], "cycle-radio", down=True),
    Failure("hung", [("hung", {})], "reopen", down=False),
    # Hung while idle: the look at its memory finds it (then a reopen wakes it), before any message.
    Failure("hung-idle", [("hung", {})], "reopen", down=False, mend_on="modem-recovering", messages=0),
    # A body at the modem, awaiting the network, when it goes silent or vanishes (the simulator still answers
    # that part: a part whose answer never came is unknown, as test_worker.py's vanishing modem shows).
    Failure("hung-mid-send", [("hung", {})], "reopen", down=False, at_modem=True, scenario="slow-submit",
            options={"delay": 1.0}),
    Failure("re-enumerated-mid-send", [("re-enumerated", {"absent_seconds": 1.0})], "reopen", down=False,
            pattern=True, at_modem=True, scenario="slow-submit", options={"delay": 1.0}),
    Failure("re-enumerated", [("re-enumerated", {"absent_seconds": 2.0})], "reopen", down=True, pattern=True),
    Failure("slow-reset", [("slow-reset", {"reset_seconds": 3.0}), ("wedged", {})], "reset", down=True,
            profile="radio_cycle_safe = false"),
    Failure("urc-flood", [("urc-flood", {})], None, down=False, mend="urc-flood", mend_after=3.0),
    # Replies stop arriving: said while the memory is another's, emptied of what is kept when it is the relay's.
    Failure("memory-full", [("memory-full", {})], None, down=False, mend="memory-full", mend_on="modem-memory-full",
            detail="is full of messages that are not the relay's"),
    # The relay's own SIM: its receiving keeps and deletes what the full memory holds (a listing of every
    # entry, as at each connection), so no step is needed; a memory the idle look finds full first gets the
    # empty-memory step (a new connection whose sweep does the same).
    Failure("memory-full-ours", [("memory-full", {})], None, down=False, mend_on="modem-memory-free",
            config="[incoming]\nsim_is_ours = true\n"),
    Failure("no-credit", [("no-credit", {})], "unable", down=True, mend="no-credit", mend_on="modem-unable"),
    Failure("sim-removed", [("sim-removed", {})], "unable", down=True, mend="sim-removed", mend_on="modem-unable"),
    Failure("deregistered", [("deregistered", {"deregistered_for": 3.0})], None, down=False),
    Failure("held", [], None, down=True, scenario="held", options={"held_for": 8.0, "held_flock": 1}),
    # Its refused messages are taken by the other modem, which sends the queue meanwhile.
    Failure("two-modems", [("no-credit", {})], None, down=False, mend="no-credit", mend_after=3.0, others=1),
]


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_the_relay_recovers_by_itself(tmp_path, row):
    run = Run(str(tmp_path), row).start()
    try:
        run.fail()
        run.end()
        settled = run.settled()
        states = collections.Counter(message["state"] for message in settled)
        assert set(states) <= {"sent", "unknown"}, (states, [m["last_error"] for m in settled])
        texts = collections.Counter(entry["text"] for sim in [run.sim] + run.others for entry in sim.entries("message"))
        for message in settled:
            sent = texts[message["text"]]
            assert sent == (1 if message["state"] == "sent" else sent) and sent <= 1, (message, texts)
        # The relay was never restarted, and is healthy again with its modem ready.
        assert run.relay.process.poll() is None and run.relay.process.pid == run.pid
        wait_for(lambda: run.relay.call("GET", "/healthz")[0] == 200, 15, "/healthz 200 again")
        status, body = run.relay.call("GET", "/v1/modems")
        states_of = {modem["id"]: modem["state"] for modem in body["modems"]}
        assert states_of[IMEI] == "ready", body
        if row.down:
            assert run.health.first(503, since=run.began) is not None, "no 503 while the modem could not send"
        if row.others:
            assert run.health.first(503, since=run.began) is None, "a 503 while another modem could send"
            assert all(sim.entries("message") for sim in run.others)
        if row.step is not None:
            assert any("step=%s" % row.step in line for line in log_events(run.relay, "modem-recovering")
                       + log_events(run.relay, "modem-unable")), run.relay.logged()
            assert recovered_count(run.relay, IMEI, row.step) >= 1
        if row.step in ("reset", "unable"):  # long enough to be seen on the status page
            assert {"reset": "recovering", "unable": "unable"}[row.step] in run.health.states, run.health.states
        if row.detail is not None:
            wait_for(lambda: any(row.detail in detail for detail in run.health.details), 10, "the detail in /healthz")
        if row.name == "held":
            [held, *_] = log_events(run.relay, "modem-held")
            assert "minicom" in held and "holds it" in held, held
    finally:
        run.stop()
