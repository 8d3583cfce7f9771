"""GET /metrics from the service as a process with simulated modems: Prometheus' text (promtool finds no
fault), the values after sends, a refusal and a failing modem, the same values after kill -9 and a
restart, and the heartbeat that goes out on its schedule and is seen in its metric."""

import time

import pytest

from metrics_support import named, scrape, value
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"
REFUSED = "+4915199999999"
GOOD_IMEI, DENIED_IMEI = "111111111111111", "222222222222222"
QUICK_REST = """
[modem_rest]
first = 0.3
max = 0.6
"""
# What a restart must give back as it was (the modems' rows go on changing as they reconnect).
KEPT = ("sms_relay_messages", "sms_relay_sent_total", "sms_relay_incoming_total", "sms_relay_send_seconds_bucket",
        "sms_relay_send_seconds_count", "sms_relay_send_seconds_sum", "sms_relay_alertmanager_notifications_total",
        "sms_relay_alertmanager_notifications_deduplicated_total")


def kept(samples):
    return {key: v for key, v in samples.items() if key[0] in KEPT}


def test_the_metrics_after_sends_a_refusal_and_a_failing_modem_and_again_after_a_restart(sim_process, service):
    good = sim_process("good", "ok", imei=GOOD_IMEI, refuse=REFUSED)
    denied = sim_process("denied", "denied", imei=DENIED_IMEI)
    relay = service([good.link, denied.link], QUICK_REST).start()
    empty = scrape(relay.url)
    assert named(empty, "sms_relay_messages") == {(("state", s),): 0.0 for s in (
        "queued", "held", "sending", "sent", "delivered", "failed", "expired", "cancelled", "unknown")}
    assert value(empty, "sms_relay_sent_total") == value(empty, "sms_relay_incoming_total") == 0
    assert value(empty, "sms_relay_oldest_queued_seconds") == 0

    one = relay.submit(NUMBER, "disk full on db1")
    two = relay.submit(NUMBER, "x" * 200)  # two parts: one message sent
    refused = relay.submit(REFUSED, "to nobody")
    for message, state in ((one, "sent"), (two, "sent"), (refused, "failed")):
        relay.wait_for_state(message["id"], state)
    # The denied modem fails at each try: its failures in a row grow while the good one serves.
    samples = wait_for(lambda: (lambda s: s if value(s, "sms_relay_modem_consecutive_errors", modem=DENIED_IMEI) >= 2
                                else None)(scrape(relay.url)), 10, "the denied modem failing twice")

    assert value(samples, "sms_relay_messages", state="sent") == 2
    assert value(samples, "sms_relay_messages", state="failed") == 1
    assert value(samples, "sms_relay_messages", state="queued") == 0
    assert value(samples, "sms_relay_sent_total") == 2  # three parts accepted, two messages
    assert value(samples, "sms_relay_send_seconds_count") == 2
    assert value(samples, "sms_relay_send_seconds_bucket", le="+Inf") == 2
    assert 0 < value(samples, "sms_relay_send_seconds_sum") < 10
    assert value(samples, "sms_relay_incoming_total") == 0
    assert value(samples, "sms_relay_alertmanager_notifications_total") == 0
    assert value(samples, "sms_relay_alertmanager_notifications_deduplicated_total") == 0
    # The simulator's AT+CSQ rssi is 21: -113 + 2 * 21 dBm. The modem that never got a network has no sample.
    assert named(samples, "sms_relay_modem_signal_dbm") == {(("modem", GOOD_IMEI),): -71.0}
    assert value(samples, "sms_relay_modem_registered", modem=GOOD_IMEI, registration="home") == 1
    assert value(samples, "sms_relay_modem_registered", modem=DENIED_IMEI, registration="unknown") == 0
    assert value(samples, "sms_relay_modem_consecutive_errors", modem=GOOD_IMEI) == 0
    assert value(samples, "sms_relay_modem_state", modem=DENIED_IMEI, state="resting") == 1
    assert "sms_relay_heartbeat_last_sent_timestamp_seconds" not in {name for name, _ in samples}

    relay.kill9()
    relay.start()
    again = scrape(relay.url)
    assert kept(again) == kept(samples)
    # The modems' rows are there before their workers speak again (a new worker counts its failures anew).
    assert named(again, "sms_relay_modem_consecutive_errors").keys() == named(samples, "sms_relay_modem_consecutive_errors").keys()


def heartbeats(sim):
    return [m for m in sim.entries("message") if m["text"].startswith("sms-relay-server heartbeat")]


def test_the_heartbeat_goes_out_on_its_schedule_one_at_a_time_after_a_stop(sim_process, service):
    sim = sim_process("modem", "ok")
    every = 2
    relay = service([sim.link], '[heartbeat]\nto = "%s"\nevery_seconds = %d\n' % (NUMBER, every)).start()
    assert scrape(relay.url)[("sms_relay_heartbeat_last_sent_timestamp_seconds", ())] >= 0
    wait_for(lambda: len(heartbeats(sim)) >= 1, 10, "the first heartbeat reaching the network")
    beat = wait_for(lambda: scrape(relay.url)[("sms_relay_heartbeat_last_sent_timestamp_seconds", ())], 5,
                    "the heartbeat's time in the metrics")
    assert abs(beat - time.time()) < 5
    relay.kill9()
    time.sleep(2.5 * every)  # periods pass while the relay is down
    before = len(heartbeats(sim))
    relay.start()
    assert scrape(relay.url)[("sms_relay_heartbeat_last_sent_timestamp_seconds", ())] >= beat  # kept by the store
    wait_for(lambda: len(heartbeats(sim)) > before, 10, "a heartbeat after the restart")
    time.sleep(every / 2)
    assert len(heartbeats(sim)) == before + 1  # one for the missed periods, not one each
    assert heartbeats(sim)[-1]["number"].endswith(NUMBER[1:])
