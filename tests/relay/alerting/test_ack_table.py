"""Who may ACK what, against a real Alertmanager (Debian's prometheus-alertmanager) and two relays on
simulated modems whose SIM is German (its IMSI's country code 262): one silences a group's labels (the
default), the other just the alerts it texted (``ack_scope = "alerts"``). Each relay's first Alertmanager
is a member of the pair that is down, so every silence goes to the one that answers; that one wants
Basic auth, which the relays have from their credentials_file.

Each row pages both numbers with an alert of its own, texts something back from some sender, and checks
what the text was taken for (the inbox's ``ack``), the answers the network carried, and the silences
Alertmanager holds for that alert."""

import datetime
import json
import re
import shutil
import urllib.request

import pytest

from alertmanager_support import Alertmanager
from front_support import start
from relay_processes import SimProcess, free_port, wait_for
from test_alertmanager_real import NUMBERS, RECEIVER, TOKEN
from test_silences_real import basic, bcrypt_hash

pytestmark = [pytest.mark.once, pytest.mark.slow, pytest.mark.xdist_group("ack_table"),
              pytest.mark.skipif(not shutil.which("prometheus-alertmanager"), reason="needs prometheus-alertmanager")]

READ = "read-" + "r" * 24
USER, PASSWORD = "relay", "pa55:word"
GERMAN_IMSI = "262011234567890"
PAGED, SECOND = NUMBERS            # both on call: every page goes to both
TAIL = PAGED[-9:]                  # the last nine digits, which other countries' numbers share
ROUTES = """
route:
  receiver: oncall
  group_by: [alertname, instance]
  group_wait: 0s
  group_interval: 1s
  repeat_interval: 1h
  routes:
    - receiver: oncall-alerts
      matchers: ['scope="alerts"']
receivers:
%s
"""


class World:
    """The Alertmanager, and per scope a simulated modem and the relay on it."""

    def __init__(self, folder):
        self.folder = folder
        self.alertmanager = Alertmanager(str(folder / "am"), authorization=basic(USER, PASSWORD),
                                         web="basic_auth_users:\n  %s: %s\n" % (USER, bcrypt_hash(PASSWORD)))
        down = "http://127.0.0.1:%d" % free_port()      # the pair's other member, not answering
        self.sims, self.relays = {}, {}
        for scope, receiver in (("group", "oncall"), ("alerts", "oncall-alerts")):
            work = folder / scope
            work.mkdir()
            (work / "tokens").write_text("submit %s\nread %s\n" % (TOKEN, READ))
            (work / "tokens").chmod(0o600)
            (work / "am.credentials").write_text("%s:%s\n" % (USER, PASSWORD))
            (work / "am.credentials").chmod(0o600)
            sim = SimProcess(str(work), "modem", control=True, imsi=GERMAN_IMSI)
            config = ('tokens_file = "tokens"\n[alertmanager]\nurl = %s\nack_minutes = 30\nack_scope = "%s"\n'
                      'credentials_file = "am.credentials"\n'
                      '[alertmanager.receivers]\n%s = %s\n'
                      % (json.dumps([down, self.alertmanager.url]), scope, json.dumps(receiver), json.dumps(NUMBERS)))
            self.sims[scope], self.relays[scope] = sim, start(work, modems=[sim.link], config=config)
        self.alertmanager.start(ROUTES % "".join(
            RECEIVER.format(name=name) % (self.relays[scope].url, TOKEN) for scope, name in (("group", "oncall"),
                                                                               ("alerts", "oncall-alerts"))))
        for relay in self.relays.values():
            wait_for(lambda: "modem-ready" in relay.log(), 15, "the modem ready")

    def stop(self):
        self.alertmanager.stop()
        for relay in self.relays.values():
            relay.stop()
        for sim in self.sims.values():
            sim.stop()


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    made = World(tmp_path_factory.mktemp("acks"))
    yield made
    made.stop()


def texts(sim, number=None):
    return [m["text"] for m in sim.entries("message") if number is None or m["number"] == number]


def page(world, scope, labels, resolved=False, also=()):
    """Alertmanager pages both numbers with an alert of ``labels`` (and of each of ``also``, in the same
    group); the #N of its FIRING text (or, with ``resolved``, of the RESOLVED one that follows, which
    names the FIRING it ends)."""
    sim = world.sims[scope]
    word = "RESOLVED" if resolved else "FIRING"
    now = datetime.datetime.now(datetime.timezone.utc)
    alert = {"labels": dict(labels), "annotations": {"summary": "on " + labels["instance"]},
             "startsAt": (now - datetime.timedelta(minutes=5)).isoformat()}
    if resolved:
        alert["endsAt"] = (now - datetime.timedelta(seconds=1)).isoformat()
    before = len(texts(sim))
    world.alertmanager.post_alerts([alert] + [dict(alert, labels=dict(more)) for more in also])
    pattern = re.compile(r"%s #(\d+) %s\b" % (word, re.escape(labels["alertname"])))

    def paged():
        found = [pattern.match(text) for text in texts(sim)[before:]]
        found = [match for match in found if match]
        return found if len(found) >= 2 else None
    return int(wait_for(paged, 20, "the %s text of %s on both numbers" % (word, labels))[0].group(1))


def inbox_entry(relay, sender, text):
    """The inbox's entry of ``text`` from ``sender`` (as the network gave it)."""
    status, _, answer = relay.call("GET", "/v1/inbox?limit=1000", headers={"Authorization": "Bearer " + READ})
    assert status == 200
    found = [m for m in answer["messages"] if m["from"] == sender and m["text"] == text]
    return found[-1] if found else None


def silences_of(world, alertname):
    return [s for s in world.alertmanager.silences() if s["status"]["state"] == "active"
            and any(m["name"] == "alertname" and m["value"] == alertname for m in s["matchers"])]


def acked(world, scope, sender, text, answers_to=None):
    """Texts ``text`` from ``sender``; (the inbox entry once its outcome is known, the answers sent to
    ``answers_to`` since)."""
    sim, relay = world.sims[scope], world.relays[scope]
    before = len(texts(sim, answers_to)) if answers_to else 0
    sim.deliver(**{"from": sender, "text": text})
    entry = wait_for(lambda: inbox_entry(relay, sender, text), 15, "the text kept")
    if answers_to:
        wait_for(lambda: len(texts(sim, answers_to)) > before, 20, "the answer to %s" % answers_to)
    return entry, texts(sim, answers_to)[before:] if answers_to else []


def until_pattern():
    return r"until \d\d:\d\d UTC"


# (case, sender, scope, what the text is taken for, the answer to the paged number as a regex or None,
#  the silences the alert has after)
SENDERS = [
    ("international", PAGED, "silenced", "silenced {name} #{n} \\(alertname={name}, instance=db1\\) " + until_pattern(), 1),
    ("national", "0" + PAGED[3:], "silenced", "silenced {name} #{n} .*", 1),
    ("national-00", "00" + PAGED[1:], "silenced", "silenced {name} #{n} .*", 1),
    ("us-same-tail", "+1" + TAIL, "ignored", None, 0),
    ("france-same-tail", "+33" + TAIL, "ignored", None, 0),
    ("china-same-tail", "+8613" + TAIL, "ignored", None, 0),
    ("short", TAIL, "ignored", None, 0),
    ("alphanumeric", "Z" + TAIL, "ignored", None, 0),
]


@pytest.mark.parametrize("case, sender, outcome, answer, silences", SENDERS, ids=[row[0] for row in SENDERS])
def test_who_may_ack(world, case, sender, outcome, answer, silences):
    name = "Ack" + case.title().replace("-", "")
    n = page(world, "group", {"alertname": name, "instance": "db1"})
    entry, answers = acked(world, "group", sender, "ACK #%d" % n, answers_to=PAGED if answer else None)
    assert entry["ack"] == outcome
    if answer:
        [said] = answers
        assert re.fullmatch(answer.format(name=name, n=n), said), said
        [silence] = silences_of(world, name)
        assert silence["matchers"] == [{"name": "alertname", "value": name, "isRegex": False, "isEqual": True},
                                       {"name": "instance", "value": "db1", "isRegex": False, "isEqual": True}]
    else:
        wait_for(lambda: re.search(r"ack-ignored id=%s reason=\S+" % entry["id"], world.relays["group"].log()),
                 10, "the ack-ignored line")
        assert not [t for t in texts(world.sims["group"]) if t.startswith(("silenced " + name, "#%d " % n))]
    assert len(silences_of(world, name)) == silences


def test_an_ack_after_the_group_resolved_makes_no_silence(world):
    labels = {"alertname": "AckResolved", "instance": "db1"}
    n = page(world, "group", labels)
    assert page(world, "group", labels, resolved=True) == n       # the RESOLVED text names the FIRING it ends
    entry, answers = acked(world, "group", PAGED, "ACK #%d" % n, answers_to=PAGED)
    assert entry["ack"] == "resolved" and answers == ["#%d AckResolved already resolved" % n]
    assert silences_of(world, "AckResolved") == []


def test_a_second_ack_of_a_silenced_group_is_told_whose_silence_holds_it(world):
    n = page(world, "group", {"alertname": "AckTwice", "instance": "db1"})
    first, _ = acked(world, "group", PAGED, "ACK", answers_to=PAGED)
    [silence] = silences_of(world, "AckTwice")
    ends = datetime.datetime.fromisoformat(silence["endsAt"].replace("Z", "+00:00")).strftime("%H:%M")
    told = "#%d AckTwice already silenced by %s until %s UTC" % (n, PAGED, ends)
    second, answers = acked(world, "group", SECOND, "ACK #%d" % n, answers_to=SECOND)   # the other on-call person
    assert (second["ack"], answers) == ("already", [told])
    again, answers = acked(world, "group", PAGED, "ack", answers_to=PAGED)            # the same person again
    assert (again["ack"], answers) == ("already", [told])
    assert [s["id"] for s in silences_of(world, "AckTwice")] == [silence["id"]]
    assert first["ack"] == "silenced"
    expire(world.alertmanager, silence["id"])                       # a person ends it in Alertmanager
    _, [answer] = acked(world, "group", SECOND, "ACK #%d " % n, answers_to=SECOND)
    assert answer.startswith("silenced AckTwice #%d " % n)
    wait_for(lambda: inbox_entry(world.relays["group"], SECOND, "ACK #%d " % n)["ack"] == "silenced", 5, "")
    [made] = silences_of(world, "AckTwice")
    assert made["id"] != silence["id"]


def expire(alertmanager, silence_id):
    request = urllib.request.Request(alertmanager.url + "/api/v2/silence/" + silence_id, method="DELETE",
                                     headers={"Authorization": alertmanager.authorization})
    with urllib.request.urlopen(request, timeout=5) as answer:
        assert answer.status == 200


def test_with_ack_scope_alerts_an_alert_that_joins_the_group_later_still_pages(world):
    labels = {"alertname": "AckJoined", "instance": "db1", "mountpoint": "/", "scope": "alerts"}
    n = page(world, "alerts", labels)
    entry, [answer] = acked(world, "alerts", PAGED, "ACK #%d" % n, answers_to=PAGED)
    assert entry["ack"] == "silenced"
    assert re.fullmatch(r"silenced AckJoined #%d \(alertname=AckJoined, instance=db1, mountpoint=/, scope=alerts\) %s"
                        % (n, until_pattern()), answer), answer
    [silence] = silences_of(world, "AckJoined")
    assert {m["name"]: m["value"] for m in silence["matchers"]}["mountpoint"] == "/"
    later = page(world, "alerts", dict(labels, mountpoint="/var"))     # the same group, another alert
    assert later > n


def test_with_ack_scope_alerts_two_alerts_that_differ_in_two_labels_are_two_silences(world):
    labels = {"alertname": "AckPair", "instance": "db1", "scope": "alerts"}
    n = page(world, "alerts", dict(labels, mountpoint="/", device="sda1"),
             also=[dict(labels, mountpoint="/var", device="sda2")])
    _, [answer] = acked(world, "alerts", PAGED, "ACK", answers_to=PAGED)
    assert re.fullmatch(r"silenced AckPair #%d \(alertname=AckPair, instance=db1, scope=alerts, 2 alerts\) %s"
                        % (n, until_pattern()), answer), answer
    made = silences_of(world, "AckPair")
    assert sorted((m["mountpoint"], m["device"]) for m in
                  ({x["name"]: x["value"] for x in s["matchers"]} for s in made)) == [("/", "sda1"), ("/var", "sda2")]
    second, [told] = acked(world, "alerts", SECOND, "ACK #%d" % n, answers_to=SECOND)   # both are held
    assert second["ack"] == "already" and told.startswith("#%d AckPair already silenced by %s until " % (n, PAGED))
    # A regex on both labels would have held this one too.
    assert page(world, "alerts", dict(labels, mountpoint="/", device="sda2")) > n
    assert len(silences_of(world, "AckPair")) == 2


@pytest.mark.parametrize("text, is_all", [
    ("ACK ALL", True), ("ack all", True), ("  Ack \u00a0 aLL \n", True), ("ACK ALL #3", False), ("ACKALL", False),
    ("ACK ALLE", False), ("ACK", False), ("ACK #12", False), ("ack \uff41ll", False), ("please ACK ALL", False),
])
def test_ack_all_is_the_two_words_alone(text, is_all):
    from sms_relay_server.ack_replies import is_ack_all, parse_ack

    assert is_ack_all(text) is is_all
    assert not (is_all and parse_ack(text))        # never also an ACK of one notification
