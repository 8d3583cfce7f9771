"""Quiet hours with the real relay and a simulated modem, in a time zone of its own: during the hours a
warning is held and a critical (its severity passes) is texted at once; once the hours are over (the
relay started again with hours that ended), the held text goes out as one digest."""

import datetime
import time
import zoneinfo

import pytest

from budget_support import NUMBERS, notification, post_until_stored, settled

pytestmark = [pytest.mark.once, pytest.mark.slow]

ZONE = "Asia/Kathmandu"     # UTC+05:45: a zone whose hours are not whole hours off UTC


def config(start_minutes, end_minutes):
    """Quiet hours from ``start_minutes`` to ``end_minutes`` after now, as the zone's clock reads them."""
    now = datetime.datetime.now(zoneinfo.ZoneInfo(ZONE))
    at = lambda minutes: (now + datetime.timedelta(minutes=minutes)).strftime("%H:%M")   # noqa: E731
    return ('[alertmanager.receivers]\noncall = ["%s"]\n[alertmanager.quiet_hours]\n'
            'oncall = { hours = "%s-%s", timezone = "%s", pass = ["critical"] }\n'
            % (NUMBERS[0], at(start_minutes), at(end_minutes), ZONE))


def test_quiet_hours_hold_what_does_not_pass_and_send_it_as_a_digest_when_they_end(sim_process, service):
    sim = sim_process("modem")
    relay = service([sim.link], config(-5, 5)).start()
    held, _ = post_until_stored(relay, notification("DiskFull", instance="db1"))
    passed, _ = post_until_stored(relay, notification("NodeDown", severity="critical", instance="web2"))
    relay.wait_for_state(passed["messages"][0]["id"], "sent")
    time.sleep(1.5)                                     # a digest round: nothing goes out during the hours
    assert relay.message(held["messages"][0]["id"])["state"] == "held"
    assert [m["text"] for m in sim.entries("message")] == ["FIRING #2 NodeDown: NodeDown on web2"]
    status, page = relay.call("GET", "/v1/status")
    assert status == 200 and page["held"] == {"oncall": 1} and page["states"]["held"] == 1

    relay.stop()
    with open(relay.config, "w") as file:
        file.write(config(-10, -5))                     # the hours are over
    relay.start()
    settled(relay, 10)
    assert [m["text"] for m in sim.entries("message")] == ["FIRING #2 NodeDown: NodeDown on web2",
                                                          "DIGEST 1 firing: DiskFull db1"]
    assert relay.message(held["messages"][0]["id"])["state"] == "cancelled"
