"""A texted "ACK": which replies are one, the silence it becomes, and the one-part answer to its sender."""

import datetime
import sys
import unicodedata

import pytest

from front_support import RELAY

if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

from gsmmodem.pdu import build_submit_pdus  # noqa: E402
from sms_relay_server.alerting.acks import (  # noqa: E402
    NAME_CUT_MARKER, Ack, alert_matchers, alert_silences, already_text, matches, matchers_text, parse_ack, resolved_text, rfc3339,
    silence_body, silence_matchers, silenced_text)

pytestmark = pytest.mark.once

UTC = datetime.timezone.utc
BERLIN_WINTER = datetime.timezone(datetime.timedelta(hours=1))


@pytest.mark.parametrize("text, ack", [
    ("ACK", Ack(None)),
    ("ack", Ack(None)),
    ("aCk", Ack(None)),
    ("  ACK\n", Ack(None)),
    ("\u00a0ACK\u00a0", Ack(None)),               # a phone's no-break spaces
    ("\u3000ACK\u2003", Ack(None)),               # ideographic and em spaces
    ("ACK #12", Ack(12)),
    ("ACK 12", Ack(12)),
    ("ack #12", Ack(12)),
    ("Ack#12", Ack(12)),
    ("ACK\t\t #12", Ack(12)),
    ("ACK\u00a012", Ack(12)),
    ("ACK\n#7\n", Ack(7)),
    ("ACK 007", Ack(7)),
    ("ACK #1", Ack(1)),
    ("ACK #9223372036854775807", Ack(2 ** 63 - 1)),   # the largest notification number the store holds
])
def test_an_acknowledgement(text, ack):
    assert parse_ack(text) == ack


@pytest.mark.parametrize("text", [
    "",
    "   ",
    "AC",
    "ACK please",
    "ACKNOWLEDGED",
    "ACKS",
    "ACK.",
    "ACK!",
    "OK ACK",
    "please ACK",
    "#12",
    "12",
    "ACK12",                     # a word, not ACK and a number
    "ACK #",
    "ACK # 12",                  # the number is the #N token of the FIRING text, written as one
    "ACK ##12",
    "ACK 12 13",
    "ACK #12 #13",
    "ACK #12 please",
    "ACK 12.5",
    "ACK 1e3",
    "ACK 0x10",
    "ACK -1",
    "ACK +1",
    "ACK 0",                     # notifications are numbered from 1
    "ACK #9223372036854775808",  # one past the largest
    "ACK #" + "9" * 40,
    "ACK #" + "1" * 5000,        # beyond int()'s digit limit: refused, not an exception
    "ACK #1_000",                # int() would take the underscore
    "ACK #１２",                  # fullwidth digits
    "ACK #١٢",                   # Arabic-Indic digits: int() would take them
    "ACK #²",
    "ＡＣＫ",                     # fullwidth letters
    "ACK\u200b",                 # a zero-width space is not white space
    "A\u200bCK",
    "AC\u212a",                  # KELVIN SIGN, which lower() turns into "k"
    "ACK\x00",
])
def test_not_an_acknowledgement(text):
    assert parse_ack(text) is None


def test_an_acknowledgement_cannot_be_changed():
    with pytest.raises(AttributeError):
        parse_ack("ACK 3").notification_id = 4


@pytest.mark.parametrize("labels, names", [
    ({"alertname": "DiskFull"}, ["alertname"]),
    ({"instance": "db1", "alertname": "DiskFull", "cluster": "eu"}, ["alertname", "cluster", "instance"]),
    ({"b": "2", "B": "1", "a": "3"}, ["B", "a", "b"]),     # by code point, as sorted() does
    ({"alertname": "DiskFull", "job": ""}, ["alertname", "job"]),   # "" matches alerts without the label
])
def test_matchers_are_one_equality_per_group_label_sorted_by_name(labels, names):
    matchers = silence_matchers(labels)
    assert [m["name"] for m in matchers] == names
    for matcher in matchers:
        assert matcher == {"name": matcher["name"], "value": labels[matcher["name"]], "isRegex": False,
                           "isEqual": True}


@pytest.mark.parametrize("labels, says", [
    ({}, "no group labels"),
    ({"alertname": ""}, "empty"),
    ({"alertname": "", "job": ""}, "empty"),
])
def test_no_silence_for_a_group_that_holds_every_alert(labels, says):
    with pytest.raises(ValueError, match=says) as refusal:
        silence_matchers(labels)
    sentence = str(refusal.value)
    assert sentence.endswith(".") and sentence.count(". ") == 0 and "silence" in sentence


MATCHERS = silence_matchers({"alertname": "DiskFull", "instance": "db1"})


@pytest.mark.parametrize("starts_at, minutes, starts, ends", [
    (datetime.datetime(2027, 1, 2, 23, 0, tzinfo=UTC), 30, "2027-01-02T23:00:00.000Z", "2027-01-02T23:30:00.000Z"),
    (datetime.datetime(2027, 1, 2, 23, 45, 5, 123999, tzinfo=UTC), 30,
     "2027-01-02T23:45:05.123Z", "2027-01-03T00:15:05.123Z"),                   # across midnight, ms cut not rounded
    (datetime.datetime(2027, 1, 3, 0, 30, tzinfo=BERLIN_WINTER), 60,
     "2027-01-02T23:30:00.000Z", "2027-01-03T00:30:00.000Z"),                   # written in UTC
    (datetime.datetime(2028, 2, 28, 12, 0, tzinfo=UTC), 24 * 60 * 2,
     "2028-02-28T12:00:00.000Z", "2028-03-01T12:00:00.000Z"),                   # a leap day in between
    (datetime.datetime(2027, 1, 2, 23, 0, tzinfo=UTC), 1, "2027-01-02T23:00:00.000Z", "2027-01-02T23:01:00.000Z"),
])
def test_the_silence_body(starts_at, minutes, starts, ends):
    body = silence_body(MATCHERS, starts_at, minutes, "+4915112345678", "DiskFull #12")
    assert body == {
        "matchers": MATCHERS,
        "startsAt": starts,
        "endsAt": ends,
        "createdBy": "sms-relay-server",
        "comment": "Acknowledged by SMS from +4915112345678 (DiskFull #12)",
    }
    for moment in (body["startsAt"], body["endsAt"]):     # what Go's time.RFC3339 reading takes
        assert datetime.datetime.fromisoformat(moment.replace("Z", "+00:00")).tzinfo is not None


def test_the_body_is_a_copy_of_the_matchers():
    matchers = silence_matchers({"alertname": "DiskFull"})
    body = silence_body(matchers, datetime.datetime(2027, 1, 2, tzinfo=UTC), 30, "+49151", "DiskFull #1")
    matchers[0]["value"] = "changed"
    assert body["matchers"][0]["value"] == "DiskFull"


def test_the_comment_is_one_line():
    body = silence_body(MATCHERS, datetime.datetime(2027, 1, 2, tzinfo=UTC), 30, " +4915112345678\n",
                        "Disk\nFull  #12")
    assert body["comment"] == "Acknowledged by SMS from +4915112345678 (Disk Full #12)"


@pytest.mark.parametrize("matchers, starts_at, minutes, says", [
    (MATCHERS, datetime.datetime(2027, 1, 2, 23, 0), 30, "timezone"),          # naive: whose local time?
    (MATCHERS, datetime.datetime(2027, 1, 2, tzinfo=UTC), 0, "at least one minute"),
    (MATCHERS, datetime.datetime(2027, 1, 2, tzinfo=UTC), -5, "at least one minute"),
    ([], datetime.datetime(2027, 1, 2, tzinfo=UTC), 30, "matcher"),
])
def test_a_body_that_cannot_be(matchers, starts_at, minutes, says):
    with pytest.raises(ValueError, match=says):
        silence_body(matchers, starts_at, minutes, "+4915112345678", "DiskFull #12")


def test_rfc3339_refuses_a_naive_time():
    with pytest.raises(ValueError):
        rfc3339(datetime.datetime(2027, 1, 2))


def parts(text):
    return len(build_submit_pdus("+4915112345678", text, 0))


UNTIL = datetime.datetime(2027, 1, 2, 23, 30, 59, tzinfo=UTC)
TAIL = " #12 until 2027-01-02 23:30 UTC"


@pytest.mark.parametrize("alert, until, text", [
    ("DiskFull", UNTIL, "silenced DiskFull #12 until 2027-01-02 23:30 UTC"),
    ("DiskFull", datetime.datetime(2027, 1, 3, 0, 30, tzinfo=BERLIN_WINTER),
     "silenced DiskFull #12 until 2027-01-02 23:30 UTC"),
    ("Disk\nFull", UNTIL, "silenced Disk Full #12 until 2027-01-02 23:30 UTC"),
    ("", UNTIL, "silenced  #12 until 2027-01-02 23:30 UTC"),
    ("x" * (160 - len("silenced ") - len(TAIL)), UNTIL, "silenced " + "x" * 120 + TAIL),    # exactly 160
    ("Plattenplatz knapp", UNTIL, "silenced Plattenplatz knapp #12 until 2027-01-02 23:30 UTC"),
    ("Диск", UNTIL, "silenced Диск #12 until 2027-01-02 23:30 UTC"),     # UCS2, still one part
])
def test_what_the_answer_says(alert, until, text):
    assert silenced_text(alert, 12, until) == text
    assert parts(text) == 1


NAMES = [
    # name, whether each code point is a character of its own (so the cut keeps the longest start that fits)
    ("x" * 121, True),              # one character too many for 160
    ("VeryLongAlertName" * 20, True),
    ("€" * 100, True),              # each € takes an escape and its code: never split
    ("x" * 119 + "€", True),        # the escape is the one that does not fit
    ("Ж" * 100, True),              # UCS2: 70 characters a part
    ("🙂" * 40, True),              # two UTF-16 units each
    ("x" + "e\u0301" * 100, False),  # an accent stays with its letter
    ("a" * 5 + "\U0001f468\u200d\U0001f469\u200d\U0001f467" * 10, False),   # a joined emoji stays whole
    ("a" + "\u2764\ufe0f" * 30, False),    # a variation selector stays with its heart
    ("Disk full on " * 20, False),  # ends at a space: that space goes
]


@pytest.mark.parametrize("alert, single_code_points", NAMES)
def test_a_long_name_is_shortened_to_one_part_at_a_whole_character(alert, single_code_points):
    text = silenced_text(alert, 12, UNTIL)
    assert parts(text) == 1
    assert text.startswith("silenced ") and text.endswith(NAME_CUT_MARKER + TAIL)
    kept = text[len("silenced "):-len(NAME_CUT_MARKER + TAIL)]
    assert kept and alert.startswith(kept) and kept == kept.rstrip()
    following = alert[len(kept)]
    assert unicodedata.category(following) not in ("Mn", "Mc", "Me") and following not in "\u200d\ufe0f"
    assert kept[-1] != "\u200d"
    if single_code_points:          # the longest start: one character more would not fit
        assert parts("silenced " + alert[:len(kept) + 1] + NAME_CUT_MARKER + TAIL) > 1


@pytest.mark.parametrize("notification_id", [1, 12, 2 ** 63 - 1])
def test_the_number_and_time_are_never_cut(notification_id):
    text = silenced_text("VeryLongAlertName" * 20, notification_id, UNTIL)
    assert text.endswith(" #%d until 2027-01-02 23:30 UTC" % notification_id) and parts(text) == 1
    assert "silenced" in text.split()


def test_the_answer_refuses_a_naive_time():
    with pytest.raises(ValueError):
        silenced_text("DiskFull", 12, datetime.datetime(2027, 1, 2, 23, 30))


NOW = datetime.datetime(2027, 1, 2, 12, 0, tzinfo=UTC)
SOON = datetime.datetime(2027, 1, 2, 13, 30, 59, tzinfo=UTC)


def equal(name, value):
    return {"name": name, "value": value, "isRegex": False, "isEqual": True}


@pytest.mark.parametrize("text, expected", [
    (silenced_text("DiskFull", 12, SOON, [equal("alertname", "DiskFull"), equal("instance", "db1")], NOW),
     "silenced DiskFull #12 (alertname=DiskFull, instance=db1) until 13:30 UTC"),
    (silenced_text("DiskFull", 12, SOON + datetime.timedelta(days=2), [equal("alertname", "DiskFull")], NOW),
     "silenced DiskFull #12 (alertname=DiskFull) until 2027-01-04 13:30 UTC"),     # a day or more away: its date
    (silenced_text("DiskFull", 12, SOON, [{"name": "instance", "value": "db1|db2", "isRegex": True, "isEqual": True}],
                   NOW), "silenced DiskFull #12 (instance=~db1|db2) until 13:30 UTC"),
    (resolved_text("Disk\nFull", 12), "#12 Disk Full already resolved"),
    (already_text("DiskFull", 12, "+4915112345678", SOON, NOW),
     "#12 DiskFull already silenced by +4915112345678 until 13:30 UTC"),
])
def test_the_answers_wording(text, expected):
    assert text == expected and parts(text) == 1


def test_many_matchers_are_cut_and_the_number_and_time_stay():
    many = [equal("label%d" % n, "value%d" % n) for n in range(30)]
    text = silenced_text("DiskFull", 12, SOON, many, NOW)
    assert parts(text) == 1 and text.startswith("silenced DiskFull #12 (label0=value0, ")
    assert text.endswith(NAME_CUT_MARKER + ") until 13:30 UTC")


@pytest.mark.parametrize("group, alerts, expected, silenced, spared", [
    # one alert: its labels, each one an equality
    ({"alertname": "DiskFull", "instance": "db1"}, [{"alertname": "DiskFull", "instance": "db1", "mount": "/"}],
     "alertname=DiskFull, instance=db1, mount=/", {"alertname": "DiskFull", "instance": "db1", "mount": "/"},
     {"alertname": "DiskFull", "instance": "db1", "mount": "/var"}),
    # two alerts of a group by alertname: the hosts that differ as a regex of just those values, escaped
    ({"alertname": "DiskFull"}, [{"alertname": "DiskFull", "instance": "db1.example"},
                                 {"alertname": "DiskFull", "instance": "db2 (old)"}],
     "alertname=DiskFull, instance=~db1\\.example|db2 \\(old\\)", {"alertname": "DiskFull", "instance": "db2 (old)"},
     {"alertname": "DiskFull", "instance": "db1xexample"}),
    # a label only one alert has is no matcher: it would not select the other
    ({"alertname": "DiskFull"}, [{"alertname": "DiskFull", "instance": "db1", "team": "a"},
                                 {"alertname": "DiskFull", "instance": "db2"}],
     "alertname=DiskFull, instance=~db1|db2", {"alertname": "DiskFull", "instance": "db2"},
     {"alertname": "DiskFull", "instance": "db3"}),
])
def test_the_matchers_of_just_the_alerts_texted(group, alerts, expected, silenced, spared):
    matchers = alert_matchers(group, alerts)
    assert matchers_text(matchers) == expected
    assert all(matches(matchers, labels) for labels in alerts) and matches(matchers, silenced)
    assert not matches(matchers, spared)        # an alert that joins the group later still pages


def test_alerts_that_differ_in_two_labels_are_one_silence_each():
    alerts = [{"alertname": "DiskFull", "instance": "db1", "mount": "/", "device": "sda1"},
              {"alertname": "DiskFull", "instance": "db1", "mount": "/var", "device": "sda2"}]
    silences = alert_silences({"alertname": "DiskFull", "instance": "db1"}, alerts)
    assert [matchers_text(one) for one in silences] == ["alertname=DiskFull, device=sda1, instance=db1, mount=/",
                                                        "alertname=DiskFull, device=sda2, instance=db1, mount=/var"]
    crossed = {"alertname": "DiskFull", "instance": "db1", "mount": "/", "device": "sda2"}
    assert not any(matches(one, crossed) for one in silences)
    assert alert_silences({"alertname": "DiskFull"}, alerts[:1]) == [alert_matchers({"alertname": "DiskFull"}, alerts[:1])]
    text = silenced_text("DiskFull", 12, SOON, [equal("alertname", "DiskFull"), equal("instance", "db1")], NOW, alerts=2)
    assert text == "silenced DiskFull #12 (alertname=DiskFull, instance=db1, 2 alerts) until 13:30 UTC"


def test_the_group_scope_holds_a_later_alert_of_the_group():
    matchers = silence_matchers({"alertname": "DiskFull", "instance": "db1"})
    assert matches(matchers, {"alertname": "DiskFull", "instance": "db1", "mount": "/var"})
    assert not matches(matchers, {"alertname": "DiskFull", "instance": "db2"})
