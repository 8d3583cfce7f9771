"""What the running service says about a body that is JSON it will not read, beside one that is not JSON:
a number longer than Python reads (sys.get_int_max_str_digits(), 4300 digits), a nesting deeper than 64
levels, each with its own sentence and 422, on POST /v1/messages and POST /v1/alertmanager alike; what
is not JSON stays 400 "not JSON". Nothing of a refused body is stored, and the service answers after
each (the depth check must not take the handler down)."""

import json
import sys

import pytest

from front_support import RELAY, assert_one_sentence, start

if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

pytestmark = pytest.mark.once

NUMBER = "+4915112345678"
CONFIG = """
max_request_bytes = 1048576
[alertmanager.receivers]
oncall = ["+4915112345678"]
"""
DIGITS = sys.get_int_max_str_digits()
LONG_NUMBER = "The request body's JSON has a number longer than %d digits." % DIGITS
TOO_DEEP = "The request body's JSON nests deeper than 64 levels."


def nested(depth, inner=b"1", opening=b"[", closing=b"]"):
    return opening * depth + inner + closing * depth


def objects(depth):
    return b'{"a":' * depth + b"1" + b"}" * depth


# (body, status, the answer's sentence or words in it)
TABLE = [
    # JSON this relay will not read: 422, and what is wrong with it.
    (b'{"to": "%s", "text": "x", "expires_in": %s}' % (NUMBER.encode(), b"1" * 5000), 422, LONG_NUMBER),
    (b'{"to": "%s", "text": "x", "n": -%s}' % (NUMBER.encode(), b"9" * (DIGITS + 1)), 422, LONG_NUMBER),
    (b"[" + b"7" * 5000 + b"]", 422, LONG_NUMBER),
    (nested(30000), 422, TOO_DEEP),
    (objects(30000), 422, TOO_DEEP),
    (nested(65), 422, TOO_DEEP),
    (b'{"to": "%s", "text": "x", "deep": %s}' % (NUMBER.encode(), nested(64)), 422, TOO_DEEP),
    (nested(30000, b'"]]]}}}[[["'), 422, TOO_DEEP),
    # Not JSON, however deep: 400 "not JSON" as before.
    (b"[" * 30000, 400, "is not JSON"),
    (b"[" * 30000 + b"}" * 30000, 400, "is not JSON"),
    (b"[" * 100, 400, "is not JSON"),
    (b"{'to': 1}", 400, "is not JSON"),
    (b"\xff\xfe", 400, "is not JSON"),
    (b"1" * 5000 + b"x", 400, "is not JSON"),
    # Within the limits: read, and refused (or not) for what it says.
    (b"[" + b"7" * DIGITS + b"]", 400, "must be a JSON object, not list"),
    (b'{"to": "%s", "text": "x", "n": 1.%s}' % (NUMBER.encode(), b"5" * 5000), 422, "Unknown field 'n'"),
    (b'{"to": "%s", "text": "x", "deep": %s}' % (NUMBER.encode(), nested(62)), 422, "Unknown field 'deep'"),
]


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    running = start(tmp_path_factory.mktemp("json-errors"), config=CONFIG)
    yield running
    assert running.stop() == 0


def stored(service):
    return service.call("GET", "/v1/messages?limit=1000")[2]["messages"]


def words_in(sentence, expected):
    return sentence == expected if expected.endswith(".") else expected in sentence


@pytest.mark.parametrize("body, status, expected", TABLE, ids=range(len(TABLE)))
def test_messages_say_what_is_wrong_with_the_json(service, body, status, expected):
    before = len(stored(service))
    code, _, answer = service.call("POST", "/v1/messages", raw=body)
    assert code == status and words_in(answer["error"], expected), (code, answer)
    assert_one_sentence(answer)
    assert len(stored(service)) == before
    assert service.call("GET", "/healthz")[0] in (200, 503)   # still answering


@pytest.mark.parametrize("body, status, expected", [row for row in TABLE if row[1] == 422 and row[2][-1] == "."]
                         + [(b"[" * 30000, 400, "is not JSON; Alertmanager's")], ids=str)
def test_the_alertmanager_route_says_the_same(service, body, status, expected):
    code, _, answer = service.call("POST", "/v1/alertmanager", raw=body)
    assert code == status and words_in(answer["error"], expected), (code, answer)
    assert_one_sentence(answer)


def test_a_payload_within_the_limits_is_taken(service):
    payload = {"version": "4", "status": "firing", "receiver": "oncall", "groupKey": "g", "groupLabels": {},
               "commonLabels": {}, "commonAnnotations": {}, "externalURL": "http://am",
               "alerts": [{"status": "firing", "labels": {"alertname": "DiskFull"}, "annotations": {},
                           "startsAt": "2027-01-05T00:00:00Z", "endsAt": "0001-01-01T00:00:00Z",
                           "generatorURL": "", "fingerprint": "f"}],
               "extra": json.loads(nested(60))}
    code, _, answer = service.call("POST", "/v1/alertmanager", payload)
    assert code == 201, answer
