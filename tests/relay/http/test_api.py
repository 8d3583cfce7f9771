"""The HTTP API as the running service answers it: good and bad requests, idempotency, cancel, tokens."""

import concurrent.futures
import json
import urllib.error
import urllib.request

import pytest

from front_support import assert_one_sentence, start
from sms_relay_server.http.app import ROUTES

pytestmark = pytest.mark.once

NUMBER = "+4915112345678"
CONFIG = """
max_text_length = 50
max_request_bytes = 4096
[expiry]
default = 3600
max = 7200
"""
TOKENS = {"submit": "s" * 24, "read": "r" * 24, "admin": "a" * 24}


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    # No modem answers, so every message stays queued and can be cancelled.
    running = start(tmp_path_factory.mktemp("api"), config=CONFIG)
    yield running
    assert running.stop() == 0


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    work = tmp_path_factory.mktemp("tokens")
    tokens = work / "tokens"
    tokens.write_text("# scope token\n" + "".join("%s %s\n" % item for item in TOKENS.items()))
    tokens.chmod(0o600)
    running = start(work, config='tokens_file = "tokens"\n')
    yield running
    assert running.stop() == 0
    log = running.log()
    assert not any(token in log for token in TOKENS.values())


def stored(service):
    status, _, page = service.call("GET", "/v1/messages?limit=1000")
    assert status == 200
    return page["messages"]


def test_a_message_is_stored_and_read_back(service):
    status, headers, message = service.call("POST", "/v1/messages", {"to": NUMBER, "text": "disk full on db1"})
    assert status == 201
    assert headers["Location"] == "/v1/messages/" + message["id"]
    assert message["state"] == "queued" and message["to"] == NUMBER and message["text"] == "disk full on db1"
    assert message["report"] is False and message["attempts"] == 0 and message["last_error"] is None
    assert message["parts"] == []
    status, _, again = service.call("GET", "/v1/messages/" + message["id"])
    assert (status, again) == (200, message)


def test_report_and_expiry_are_kept(service):
    status, _, message = service.call("POST", "/v1/messages",
                                      {"to": "004915112345678", "text": "🙂 ünïcode", "report": True, "expires_in": 60})
    assert status == 201 and message["report"] is True and message["text"] == "🙂 ünïcode"
    assert message["expires_at"] > message["created_at"]


BAD = [
    # body, extra headers, status, words the sentence holds
    ({"text": "x"}, {}, 422, "'to' is missing"),
    ({"to": NUMBER}, {}, 422, "'text' is missing"),
    ({"to": 4915112345678, "text": "x"}, {}, 422, "must be a str"),
    ({"to": "+49 151", "text": "x"}, {}, 422, "invalid destination number"),
    ({"to": "1" * 21, "text": "x"}, {}, 422, "invalid destination number"),
    ({"to": "", "text": "x"}, {}, 422, "invalid destination number"),
    ({"to": NUMBER, "text": 5}, {}, 422, "must be a str"),
    ({"to": NUMBER, "text": "\ud83d"}, {}, 422, "lone surrogate"),
    ({"to": NUMBER, "text": "x" * 51}, {}, 422, "at most 50"),
    ({"to": NUMBER, "text": "x", "txt": "y"}, {}, 422, "unknown field 'txt'"),
    ({"to": NUMBER, "text": "x", "report": "yes"}, {}, 422, "true or false"),
    ({"to": NUMBER, "text": "x", "expires_in": 0}, {}, 422, "expires_in"),
    ({"to": NUMBER, "text": "x", "expires_in": 7201}, {}, 422, "at most 7200"),
    ({"to": NUMBER, "text": "x", "expires_in": "60"}, {}, 422, "expires_in"),
    ({"to": NUMBER, "text": "x", "expires_in": True}, {}, 422, "expires_in"),
    (b"{'to': 1}", {}, 400, "not JSON"),
    (b"\xff\xfe", {}, 400, "not JSON"),
    (b'["+4915112345678", "x"]', {}, 400, "must be a JSON object"),
    (b'{"to": "1", "text": "' + b"x" * 5000 + b'"}', {}, 413, "4096 bytes"),
    (b"[" * 3000, {}, 400, "not JSON"),
    ({"to": NUMBER, "text": "x"}, {"Idempotency-Key": "k" * 201}, 400, "Idempotency-Key"),
    ({"to": NUMBER, "text": "x"}, {"Idempotency-Key": "two words"}, 400, "Idempotency-Key"),
]


@pytest.mark.parametrize("body, headers, status, words", BAD)
def test_a_bad_request_is_refused_in_one_sentence_and_stores_nothing(service, body, headers, status, words):
    before = len(stored(service))
    raw = body if isinstance(body, bytes) else None
    got, _, answer = service.call("POST", "/v1/messages", None if raw else body, headers, raw=raw)
    assert got == status, answer
    assert_one_sentence(answer)
    assert words.lower() in answer["error"].lower()
    assert len(stored(service)) == before


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/v1/messages/m_nosuchmessage", 404),
    ("DELETE", "/v1/messages/m_nosuchmessage", 404),
    ("POST", "/v1/messages/m_nosuchmessage/resend", 404),
    ("GET", "/v2/messages", 404),
    ("PUT", "/v1/messages", 405),
    ("GET", "/v1/messages?state=lost", 400),
    ("GET", "/v1/messages?limit=0", 400),
    ("GET", "/v1/messages?limit=many", 400),
    ("GET", "/v1/messages?colour=red", 400),
    ("GET", "/v1/messages?after=abc", 400),
    ("GET", "/v1/messages?limit=%C2%B2", 400),
    ("GET", "/v1/messages/" + "9" * 30, 404),
    ("DELETE", "/v1/messages/" + "9" * 30, 404),
])
def test_errors_elsewhere_are_one_sentence_too(service, method, path, status):
    got, _, answer = service.call(method, path)
    assert got == status
    assert_one_sentence(answer)


def test_a_repeated_idempotency_key_returns_the_first_message(service):
    body = {"to": NUMBER, "text": "once only"}
    key = {"Idempotency-Key": "alert-7731"}
    first_status, _, first = service.call("POST", "/v1/messages", body, key)
    second_status, _, second = service.call("POST", "/v1/messages", body, key)
    assert (first_status, second_status) == (201, 200)
    assert second == first
    assert sum(m["idempotency_key"] == "alert-7731" for m in stored(service)) == 1


def test_a_key_used_again_with_another_body_is_a_conflict(service):
    key = {"Idempotency-Key": "alert-7732"}
    assert service.call("POST", "/v1/messages", {"to": NUMBER, "text": "first"}, key)[0] == 201
    before = len(stored(service))
    status, _, answer = service.call("POST", "/v1/messages", {"to": NUMBER, "text": "second"}, key)
    assert status == 409
    assert_one_sentence(answer)
    assert len(stored(service)) == before


def test_one_key_sent_at_once_many_times_stores_one_message(service):
    # The requests arrive together, so they land in the same group commit.
    body = json.dumps({"to": NUMBER, "text": "storm"}).encode()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda _: service.call("POST", "/v1/messages", None, {"Idempotency-Key": "storm-1"},
                                                       raw=body), range(32)))
    assert sorted(status for status, _, _ in answers) == [200] * 31 + [201]
    assert len({message["id"] for _, _, message in answers}) == 1


def test_many_clients_at_once_each_get_their_own_message(service):
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda n: service.call("POST", "/v1/messages", {"to": NUMBER, "text": "n%d" % n}),
                                range(64)))
    assert all(status == 201 for status, _, _ in answers)
    ids = {message["id"]: message["text"] for _, _, message in answers}
    assert len(ids) == 64
    for message_id, text in list(ids.items())[:8]:
        assert service.call("GET", "/v1/messages/" + message_id)[2]["text"] == text


def test_cancel_a_queued_message(service):
    _, _, message = service.call("POST", "/v1/messages", {"to": NUMBER, "text": "never mind"})
    status, _, cancelled = service.call("DELETE", "/v1/messages/" + message["id"])
    assert status == 200 and cancelled["state"] == "cancelled"
    assert service.call("GET", "/v1/messages/" + message["id"])[2]["state"] == "cancelled"
    # Cancelling again changes nothing, as a repeated DELETE should.
    assert service.call("DELETE", "/v1/messages/" + message["id"])[:3:2] == (200, cancelled)


def test_only_a_message_in_doubt_is_resent(service):
    _, _, message = service.call("POST", "/v1/messages", {"to": NUMBER, "text": "queued still"})
    status, _, answer = service.call("POST", "/v1/messages/%s/resend" % message["id"])
    assert status == 409
    assert_one_sentence(answer)
    assert service.call("GET", "/v1/messages/" + message["id"])[2]["state"] == "queued"


def test_listing_by_state_and_by_page(service):
    for n in range(5):
        service.call("POST", "/v1/messages", {"to": NUMBER, "text": "page %d" % n})
    everything = stored(service)
    seen, after = [], None
    while True:
        _, _, page = service.call("GET", "/v1/messages?limit=3" + ("&after=" + after if after else ""))
        seen += [m["id"] for m in page["messages"]]
        after = page["next"]
        if after is None:
            break
    assert seen == [m["id"] for m in everything]
    _, _, queued = service.call("GET", "/v1/messages?state=queued&limit=1000")
    _, _, cancelled = service.call("GET", "/v1/messages?state=cancelled&limit=1000")
    assert all(m["state"] == "queued" for m in queued["messages"])
    assert all(m["state"] == "cancelled" for m in cancelled["messages"])
    assert len(queued["messages"]) + len(cancelled["messages"]) == len(everything)


def test_listing_newest_first_by_page_with_the_total(service):
    for n in range(4):
        service.call("POST", "/v1/messages", {"to": NUMBER, "text": "newest %d" % n})
    everything = [m["id"] for m in stored(service)]
    seen, after = [], None
    while True:
        status, _, page = service.call("GET", "/v1/messages?order=newest&limit=3" + ("&after=" + after if after else ""))
        assert status == 200 and page["total"] == len(everything), page
        seen += [m["id"] for m in page["messages"]]
        after = page["next"]
        if after is None:
            break
    assert seen == everything[::-1]
    _, _, queued = service.call("GET", "/v1/messages?state=queued&order=newest&limit=1")
    _, _, all_queued = service.call("GET", "/v1/messages?state=queued&limit=1000")
    assert queued["total"] == len(all_queued["messages"]) and queued["messages"][0]["id"] == all_queued["messages"][-1]["id"]
    status, _, refused = service.call("GET", "/v1/messages?order=latest")
    assert status == 400 and "oldest and newest" in refused["error"]
    assert_one_sentence(refused)


def test_modems_and_health(service):
    status, _, modems = service.call("GET", "/v1/modems")
    assert status == 200 and isinstance(modems["modems"], list)
    for modem in modems["modems"]:
        assert {"port", "imei", "sim", "registration", "signal", "state", "last_error"} <= set(modem)
    assert service.call("GET", "/healthz")[0] in (200, 503)


def test_the_openapi_description_covers_every_route(service):
    status, _, description = service.call("GET", "/v1/openapi.json")
    assert status == 200 and description["openapi"].startswith("3.")
    described = {(method.upper(), path) for path, item in description["paths"].items()
                 for method in item if method != "parameters"}
    assert described == {(route.method, route.path) for route in ROUTES}
    assert set(description["components"]["schemas"]["NewMessage"]["properties"]) == {"to", "text", "report", "expires_in"}


def test_the_openapi_description_lists_the_database_refusals(service):
    _, _, description = service.call("GET", "/v1/openapi.json")
    paths = description["paths"]
    for path, method in (("/v1/messages", "post"), ("/v1/messages/{id}", "delete"), ("/v1/messages/{id}/resend", "post")):
        assert {"503", "507", "500"} <= set(paths[path][method]["responses"]), (path, method)
    for path, method in (("/v1/messages", "get"), ("/v1/messages/{id}", "get"), ("/v1/modems", "get"), ("/healthz", "get")):
        assert {"503", "500"} <= set(paths[path][method]["responses"]), (path, method)
    assert "Retry-After" in paths["/v1/messages"]["post"]["responses"]["503"]["headers"]


SUBMIT, READ, ADMIN = (TOKENS[scope] for scope in ("submit", "read", "admin"))
PERMISSIONS = [
    # method, path, token, status
    ("POST", "/v1/messages", None, 401),
    ("POST", "/v1/messages", "x" * 24, 401),
    ("POST", "/v1/messages", SUBMIT[:-1], 401),
    ("POST", "/v1/messages", SUBMIT, 201),
    ("POST", "/v1/messages", READ, 403),
    ("POST", "/v1/messages", ADMIN, 201),
    ("GET", "/v1/messages", None, 401),
    ("GET", "/v1/messages", SUBMIT, 403),
    ("GET", "/v1/messages", READ, 200),
    ("GET", "/v1/messages", ADMIN, 200),
    ("GET", "/v1/modems", SUBMIT, 403),
    ("GET", "/v1/modems", READ, 200),
    ("DELETE", "/v1/messages/{id}", None, 401),
    ("DELETE", "/v1/messages/{id}", SUBMIT, 403),
    ("DELETE", "/v1/messages/{id}", READ, 403),
    ("DELETE", "/v1/messages/{id}", ADMIN, 200),
    ("POST", "/v1/messages/{id}/resend", READ, 403),
    ("POST", "/v1/messages/{id}/resend", ADMIN, 409),
    ("GET", "/healthz", None, 200),
    ("GET", "/v1/openapi.json", None, 200),
    ("GET", "/v1/status", None, 401),
    ("GET", "/v1/status", SUBMIT, 403),
    ("GET", "/v1/status", READ, 200),
]


@pytest.mark.parametrize("method, path, token, status", PERMISSIONS)
def test_each_token_may_do_what_its_scope_allows(guarded, method, path, token, status):
    if "{id}" in path:
        _, _, message = guarded.call("POST", "/v1/messages", {"to": NUMBER, "text": "x"},
                                     {"Authorization": "Bearer " + ADMIN})
        path = path.replace("{id}", message["id"])
    body = {"to": NUMBER, "text": "x"} if path == "/v1/messages" and method == "POST" else None
    headers = {"Authorization": "Bearer " + token} if token else {}
    got, answer_headers, answer = guarded.call(method, path, body, headers)
    if path == "/healthz" and got == 503:
        got = 200   # the health answer itself is another test's business; here: no token was asked for
    assert got == status, answer
    if status >= 400:
        assert_one_sentence(answer)
    if status == 401:
        assert answer_headers["WWW-Authenticate"].startswith("Bearer")


def _status(service, method, path, token):
    headers = {"Authorization": "Bearer " + token} if token else {}
    request = urllib.request.Request(service.url + path, data=b"" if method == "POST" else None, method=method,
                                     headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as refusal:
        with refusal:
            return refusal.code


@pytest.mark.parametrize("route", ROUTES, ids=lambda route: "%s %s" % (route.method, route.path))
def test_each_route_asks_for_the_scope_its_table_row_gives(guarded, route):
    path = route.path.replace("{id}", "0")   # no message has it: a handler that runs answers 404 or 400
    if route.scope is None:
        assert _status(guarded, route.method, path, None) not in (401, 403)
        return
    assert _status(guarded, route.method, path, None) == 401
    for scope, token in TOKENS.items():
        allowed = scope in (route.scope, "admin")
        assert (_status(guarded, route.method, path, token) not in (401, 403)) == allowed, scope


def test_a_refused_token_stores_nothing(guarded):
    admin = {"Authorization": "Bearer " + ADMIN}
    before = len(guarded.call("GET", "/v1/messages?limit=1000", headers=admin)[2]["messages"])
    guarded.call("POST", "/v1/messages", {"to": NUMBER, "text": "x"}, {"Authorization": "Bearer " + READ})
    guarded.call("POST", "/v1/messages", {"to": NUMBER, "text": "x"}, {"Authorization": "Basic " + SUBMIT})
    assert len(guarded.call("GET", "/v1/messages?limit=1000", headers=admin)[2]["messages"]) == before
