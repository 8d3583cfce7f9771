"""Received messages through the running relay: from the simulated network to the store and on to a real
HTTP webhook; a webhook that is down for a while and a relay killed with SIGKILL at each step of receiving
lose nothing and keep nothing twice; GET /v1/inbox pages and needs the read scope."""

from __future__ import annotations

import collections
import json
import os

import pytest

from inbox_support import Webhook, signed
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

ALICE = "+4915112345678"
BOB = "+4917098765432"
LONG = "A reply in two parts: " + "y" * 160
SECRET = b"6f1c0d9e2b7a4c3f8e5d1a0b9c8d7e6f"


@pytest.fixture
def webhook():
    hook = Webhook()
    yield hook
    hook.stop()


def incoming_config(hook_url=None, secret_file=None, **extra):
    lines = ["[incoming]", "retry_first = 0.2", "retry_max = 0.5", "timeout = 2"]
    if hook_url:
        lines.append('webhook = "%s"' % hook_url)
    if secret_file:
        lines.append('secret_file = "%s"' % secret_file)
    lines += ["%s = %s" % (key, json.dumps(value)) for key, value in extra.items()]
    return "\n".join(lines) + "\n[modem_rest]\nfirst = 0.2\nmax = 0.5\n"


def receiving(relay):
    """The relay started, its modem announcing received messages (a message sent to it before that is
    stored without a word, as a real modem would)."""
    wait_for(lambda: "modem-ready" in relay.logged().rsplit("--- start", 1)[-1], 10, "the modem ready")  # this start's
    return relay


def inbox(relay, headers=None):
    status, page = relay.call("GET", "/v1/inbox?limit=1000")
    assert status == 200, (status, page)
    return page["messages"]


def test_a_webhook_down_for_a_while_and_a_restart_lose_nothing(sim_process, service, webhook, tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(SECRET + b"\n")
    os.chmod(secret, 0o600)
    webhook.status = 503
    sim = sim_process("modem", control=True)
    relay = receiving(service([sim.link], incoming_config(webhook.url, str(secret))).start())
    for sender, text in ((ALICE, "first"), (BOB, "bob's"), (ALICE, LONG), (ALICE, "third")):
        sim.deliver(**{"from": sender, "text": text})
    wait_for(lambda: len(webhook.posts) >= 4, 10, "the webhook refusing some posts")
    relay.kill9()
    relay.start()
    wait_for(lambda: len(webhook.posts) >= 6, 10, "the restarted relay trying again")
    webhook.status = 200
    accepted = webhook.wait_accepted(4)

    kept = {m["id"]: m for m in inbox(relay)}
    assert sorted((m["from"], m["text"]) for m in kept.values()) == sorted(
        [(ALICE, "first"), (BOB, "bob's"), (ALICE, LONG), (ALICE, "third")])
    # One accepted delivery per message, each sender's in the order they came.
    assert sorted(m["id"] for m in accepted) == sorted(kept)
    by_sender = collections.defaultdict(list)
    for body in accepted:
        by_sender[body["from"]].append(body["text"])
    assert by_sender[ALICE] == ["first", LONG, "third"]
    for _, headers, body, _ in webhook.posts:
        message = json.loads(body)
        assert set(message) == {"id", "from", "text", "received_at", "modem", "in_reply_to", "ack"}
        assert headers["Idempotency-Key"] == message["id"]
        assert message["ack"] == "none"          # no relay here takes a text for an ACK
        assert signed(SECRET, body, headers.get("X-Sms-Relay-Signature"))
    wait_for(lambda: all(m["webhook"]["state"] == "delivered" for m in inbox(relay)), 5, "every message delivered")
    first = next(m for m in inbox(relay) if m["text"] == "first")
    assert first["webhook"]["attempts"] >= 3 and first["webhook"]["last_error"] is None
    assert next(m for m in inbox(relay) if m["text"] == LONG)["parts"] == 2


def test_a_sender_refused_holds_back_only_its_own_later_messages(sim_process, service, webhook):
    webhook.refuse_from = ALICE
    sim = sim_process("modem", control=True)
    receiving(service([sim.link], incoming_config(webhook.url)).start())
    for sender, text in ((ALICE, "alice 1"), (ALICE, "alice 2"), (BOB, "bob 1"), (BOB, "bob 2")):
        sim.deliver(**{"from": sender, "text": text})
    assert [m["text"] for m in webhook.wait_accepted(2)] == ["bob 1", "bob 2"]
    wait_for(lambda: sum(json.loads(body)["text"] == "alice 1" for _, _, body, _ in webhook.posts) >= 3, 10,
             "alice's first refused three times")
    assert not any(json.loads(body)["text"] == "alice 2" for _, _, body, _ in webhook.posts)
    webhook.refuse_from = None
    assert [m["text"] for m in webhook.wait_accepted(4)][2:] == ["alice 1", "alice 2"]


@pytest.mark.parametrize("point, routes", [
    ("incoming-read", "stored"),        # read from the modem, not yet kept
    ("incoming-stored", "stored"),      # kept, the modem still holds it
    ("incoming-stored", "routed"),      # kept, not yet acknowledged: the network delivers it again
    ("incoming-confirmed", "stored"),   # kept and deleted from the modem, perhaps not yet handed on
    ("before-webhook", "stored"),       # kept and let go, the POST about to be made
])
def test_killed_at_each_step_of_receiving(sim_process, service, webhook, point, routes):
    # Routed: the modem waits 0.1 s for the acknowledgement the dead relay never sends, and the network
    # delivers the part again a second later, to the restarted relay (a modem that dropped its AT+CNMI
    # after the new connection had set it would announce nothing more on that connection).
    sim = sim_process("modem", control=True, incoming_routes=routes, csms=1, ack_timeout=0.1, redeliver_after=1.0)
    # A repeated part whose sibling was kept before waits part_timeout for it, then is found known.
    relay = service([sim.link], incoming_config(webhook.url, sim_is_ours=True, part_timeout=1)).start(crash_at=point)
    sim.deliver(**{"from": ALICE, "text": LONG})
    relay.wait_killed()
    relay.start()
    accepted = wait_for(lambda: webhook.accepted(), 10, "the message reaching the webhook")
    [kept] = inbox(relay)
    assert (kept["from"], kept["text"], kept["parts"]) == (ALICE, LONG, 2)
    # A POST the killed relay made, and whose answer it had not stored, is made again with the same
    # Idempotency-Key (the message's id): the webhook may see it twice, never as two messages.
    assert {m["id"] for m in accepted} == {kept["id"]}
    assert {json.loads(body)["id"] for _, _, body, _ in webhook.posts} == {kept["id"]}
    if routes == "stored":  # both parts deleted from the modem's memory after the restart
        wait_for(lambda: {"AT+CMGD=1", "AT+CMGD=2"} <= set(sim.entries("command")), 5, "the parts deleted")
    else:
        wait_for(lambda: "received-again id=%s" % kept["id"] in relay.logged(), 5, "the repeat dropped")
    assert len(inbox(relay)) == 1


@pytest.mark.parametrize("killed", ["after its acknowledgement", "before its acknowledgement"])
def test_a_routed_part_held_for_its_sibling_survives_a_kill(sim_process, service, webhook, killed):
    # Routed under AT+CSMS=1, the first part of a long message must be acknowledged before the modem
    # sends anything more, and the network never delivers it again once it is: it is kept first.
    # (As above: the acknowledgement the killed relay owes is missed before the restart sets AT+CNMI.)
    sim = sim_process("modem", control=True, incoming_routes="routed", csms=1, ack_timeout=0.1,
                      redeliver_after=1.0)
    config = incoming_config(webhook.url, part_timeout=30)
    relay = service([sim.link], config)
    if killed == "before its acknowledgement":
        receiving(relay.start(crash_at="incoming-part-held"))
        sim.deliver(**{"from": ALICE, "text": LONG, "reference": 41, "order": [1]})
        relay.wait_killed()             # kept, not acknowledged: the network delivers it again as well
    else:
        receiving(relay.start())
        sim.deliver(**{"from": ALICE, "text": LONG, "reference": 41, "order": [1]})
        wait_for(lambda: "AT+CNMA" in sim.entries("command"), 10, "the first part acknowledged")
        relay.kill9()
    receiving(relay.start())
    sim.deliver(**{"from": ALICE, "text": LONG, "reference": 41, "order": [2]})
    [message] = wait_for(lambda: webhook.accepted(), 15, "the message reaching the webhook")
    [kept] = inbox(relay)
    assert (kept["text"], kept["parts"], message["text"]) == (LONG, 2, LONG)


def test_the_inbox_pages_links_replies_and_needs_the_read_scope(sim_process, service, tmp_path):
    tokens = {"read": "r" * 24, "submit": "s" * 24}
    (tmp_path / "tokens").write_text("".join("%s %s\n" % item for item in tokens.items()))
    (tmp_path / "tokens").chmod(0o600)
    sim = sim_process("modem", control=True, imsi="262011234567890")   # German: 0151... is +49151...
    relay = service([sim.link], 'tokens_file = "tokens"\n' + incoming_config())

    def call(method, path, token, body=None):
        import urllib.error
        import urllib.request

        request = urllib.request.Request(relay.url + path, method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Authorization": "Bearer " + token,
                                                  "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=5) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    receiving(relay.start())
    status, ours = call("POST", "/v1/messages", tokens["submit"], {"to": ALICE, "text": "disk full on db1"})
    assert status == 201
    wait_for(lambda: call("GET", "/v1/messages/" + ours["id"], tokens["read"])[1]["state"] == "sent", 10, "ours sent")
    for sender, text in (("015112345678", "on it"), (BOB, "who is this?"), ("ALERTS", "balance low")):
        sim.deliver(**{"from": sender, "text": text})
    wait_for(lambda: len(call("GET", "/v1/inbox", tokens["read"])[1]["messages"]) == 3, 10, "three kept")

    status, page = call("GET", "/v1/inbox?limit=2", tokens["read"])
    assert status == 200 and [m["text"] for m in page["messages"]] == ["on it", "who is this?"]
    status, rest = call("GET", "/v1/inbox?limit=2&after=%s" % page["next"], tokens["read"])
    assert [m["text"] for m in rest["messages"]] == ["balance low"] and rest["next"] is None
    reply = page["messages"][0]
    assert reply["in_reply_to"] == ours["id"] and page["messages"][1]["in_reply_to"] is None
    assert reply["webhook"]["state"] == "none" and reply["complete"] is True
    assert call("GET", "/v1/inbox/" + reply["id"], tokens["read"]) == (200, reply)
    assert call("GET", "/v1/inbox/9999", tokens["read"])[0] == 404
    status, shown = call("GET", "/v1/status", tokens["read"])   # the status page's list, newest first
    assert [(m["from"], m["text"]) for m in shown["incoming"]] == [
        ("ALERTS", "balance low"), (BOB, "who is this?"), ("015112345678", "on it")]
    assert shown["totals"]["incoming"] == 3 and shown["incoming"][2]["in_reply_to"] == ours["id"]
    assert call("GET", "/v1/inbox?limit=0", tokens["read"])[0] == 400
    assert call("GET", "/v1/inbox?state=x", tokens["read"])[0] == 400
    assert call("GET", "/v1/inbox", tokens["submit"])[0] == 403
    assert relay.call("GET", "/v1/inbox")[0] == 401
