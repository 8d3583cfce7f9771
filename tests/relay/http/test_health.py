"""/healthz of the service as a process: 503 with one sentence while no modem can send (none there at the
start, the only one vanished), 200 again once one can; the messages accepted meanwhile go out then. The
full disk and the held database are in sending/test_store_trouble.py; the watchdog's side (a service without a
modem is not hung) in sending/test_worker.py."""

from __future__ import annotations

import os

import pytest

from relay_processes import QUICK_CONFIG, wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"


def health(relay):
    status, body = relay.call("GET", "/healthz")
    return status, (body or {}).get("error")


def one_sentence(text):
    return text and text[0].isupper() and text.endswith(".") and "\n" not in text


@pytest.mark.parametrize("how", ["absent at the start", "vanishes"])
def test_health_says_when_no_modem_can_send_and_recovers(sim_process, service, tmp_path, how):
    link = os.path.join(str(tmp_path), "modem")
    sim = sim_process("modem") if how == "vanishes" else None
    relay = service([link], QUICK_CONFIG).start(wait=False).wait_answering()
    if sim is not None:
        wait_for(lambda: health(relay)[0] == 200, 10, "the modem ready")
        sim.kill()   # unplugged while idle: noticed without a message to send
    status, sentence = wait_for(lambda: (lambda h: h if h[0] == 503 else None)(health(relay)), 10, "/healthz 503")
    assert one_sentence(sentence) and "No modem can send" in sentence and link in sentence, sentence
    _, modems = relay.call("GET", "/v1/modems")
    assert [m["state"] for m in modems["modems"]] == ["resting"]
    waiting = relay.submit(NUMBER, "accepted while no modem could send")
    assert waiting["state"] == "queued"
    back = sim_process("modem")
    wait_for(lambda: health(relay)[0] == 200, 10, "/healthz 200 once the modem is back")
    relay.wait_for_state(waiting["id"], "sent", timeout=10)
    assert [m["text"] for m in back.entries("message")] == ["accepted while no modem could send"]


def test_health_is_503_until_the_modem_has_come_up_the_first_time(sim_process, service):
    # Registration takes a while (the network is being searched): no message could go out meanwhile.
    sim = sim_process("modem", "searching-then-registered", polls=8)
    relay = service([sim.link], QUICK_CONFIG).start(wait=False).wait_answering()
    status, sentence = health(relay)
    assert status == 503 and one_sentence(sentence) and "not connected yet" in sentence, sentence
    wait_for(lambda: health(relay)[0] == 200, 20, "/healthz 200 once the modem is registered")
    wait_for(lambda: "modem-ready" in relay.logged(), 5, "the modem's ready line")   # logged just after
