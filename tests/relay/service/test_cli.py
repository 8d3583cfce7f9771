"""``sms-relay-server submit``, ``status`` and ``list`` against the running service, and what the command says when
it cannot."""

import json
import sys

import pytest

from front_support import RELAY, command, environment, start

if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

from sms_relay_server.service.cli import describe  # noqa: E402

pytestmark = pytest.mark.once

NUMBER = "+4915112345678"
ADMIN, READ = "a" * 24, "r" * 24


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    work = tmp_path_factory.mktemp("cli")
    (work / "tokens").write_text("admin %s\nread %s\n" % (ADMIN, READ))
    (work / "tokens").chmod(0o600)
    (work / "admin-token").write_text("admin %s\n" % ADMIN)    # a line of the service's own file serves too
    (work / "read-token").write_text("# the reader\n%s\n" % READ)
    running = start(work, config='tokens_file = "tokens"\n')
    yield running
    assert running.stop() == 0


def client(service, *arguments, token="admin-token", input=None):
    options = ["--url", service.url]
    if token:
        options += ["--token-file", "%s/%s" % (service.work, token)]
    return command(arguments[0], *options, *arguments[1:], input=input)


def test_submit_then_status(guarded):
    submitted = client(guarded, "submit", NUMBER, "disk full on db1")
    assert submitted.returncode == 0, submitted.stderr
    message_id, state = submitted.stdout.split()
    assert state == "queued"
    shown = client(guarded, "status", message_id, token="read-token")
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[0] == "%s queued" % message_id
    assert "to        %s" % NUMBER in shown.stdout
    as_json = json.loads(client(guarded, "status", "--json", message_id).stdout)
    assert as_json["id"] == message_id and as_json["text"] == "disk full on db1"


def test_submit_reads_standard_input_and_prints_json(guarded):
    submitted = client(guarded, "submit", "--json", "--report", NUMBER, input="from stdin\n")
    assert submitted.returncode == 0, submitted.stderr
    message = json.loads(submitted.stdout)
    assert message["text"] == "from stdin" and message["report"] is True


def test_a_repeated_idempotency_key_gives_the_first_message(guarded):
    first = client(guarded, "submit", "--idempotency-key", "job-42", NUMBER, "once")
    second = client(guarded, "submit", "--idempotency-key", "job-42", NUMBER, "once")
    assert first.returncode == second.returncode == 0
    assert first.stdout == second.stdout


@pytest.mark.parametrize("arguments, token, words", [
    (["submit", "12ab", "x"], "admin-token", "Invalid destination number"),
    (["submit", NUMBER, "x"], "read-token", "needs the submit scope"),
    (["submit", NUMBER, "x"], None, "needs a token"),
    (["status", "123456789"], "admin-token", "no message 123456789"),
])
def test_a_refusal_is_exit_1_with_the_services_sentence(guarded, arguments, token, words):
    result = client(guarded, *arguments, token=token)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("sms-relay-server %s: " % arguments[0]) and result.stderr.count("\n") == 1
    assert words in result.stderr


def test_no_service_is_exit_3_and_says_how_to_repeat(tmp_path):
    result = command("submit", "--url", "http://127.0.0.1:9", NUMBER, "x")
    assert result.returncode == 3
    assert "may or may not be stored" in result.stderr and "--idempotency-key submit-" in result.stderr
    assert command("status", "--url", "http://127.0.0.1:9", "1").returncode == 3


@pytest.mark.parametrize("arguments, words", [
    (["submit", "--token-file", "/nonexistent/token", NUMBER, "x"], "cannot read the token file"),
    (["submit", "--url", "ftp://host", NUMBER, "x"], "--url must start with http"),
    (["status", "--url", "http://127.0.0.1:9", "--ca-file", "/etc/ssl/ca.pem", "1"], "--ca-file is for an https://"),
    (["status", "--url", "https://127.0.0.1:9", "--ca-file", "/nonexistent/ca.pem", "1"], "cannot use the CA file"),
    (["list", "--limit", "0"], "--limit must be at least 1"),
])
def test_usage_errors_are_exit_2(arguments, words):
    result = command(*arguments)
    assert result.returncode == 2
    assert words in result.stderr and result.stderr.count("\n") == 1


def test_help_shows_examples_and_exit_codes():
    for name in ("serve", "submit", "status", "list", "cancel", "resend"):
        result = command(name, "--help")
        assert result.returncode == 0
        assert "examples:" in result.stdout and "exit codes:" in result.stdout
        assert "m_" not in result.stdout     # ids as the service gives them: 17
    assert "holds the token itself" in " ".join(command("submit", "--help").stdout.split())
    assert "twice" in command("resend", "--help").stdout
    assert "serve" in command("--help").stdout


def test_the_url_and_token_come_from_the_environment(guarded):
    env = environment(SMS_RELAY_SERVER_URL=guarded.url, SMS_RELAY_SERVER_TOKEN=ADMIN)
    result = command("submit", NUMBER, "from the environment", env=env)
    assert result.returncode == 0, result.stderr


def test_list_cancel_and_resend(guarded):
    first = client(guarded, "submit", NUMBER, "to keep").stdout.split()[0]
    second = client(guarded, "submit", NUMBER, "to cancel").stdout.split()[0]
    cancelled = client(guarded, "cancel", second)
    assert (cancelled.returncode, cancelled.stdout) == (0, "%s cancelled\n" % second), cancelled.stderr
    listed = client(guarded, "list", "--limit", "1000", token="read-token")
    assert listed.returncode == 0, listed.stderr
    rows = {line.split()[0]: line.split()[1:3] for line in listed.stdout.splitlines()}
    assert rows[first] == ["queued", NUMBER] and rows[second] == ["cancelled", NUMBER]
    only = json.loads(client(guarded, "list", "--state", "cancelled", "--json").stdout)["messages"]
    assert second in [m["id"] for m in only] and first not in [m["id"] for m in only]
    refused = client(guarded, "resend", first)
    assert refused.returncode == 1 and "only a message in doubt" in refused.stderr, refused.stderr
    assert client(guarded, "cancel", first, token="read-token").returncode == 1   # cancel needs admin


def test_status_of_a_message_in_doubt_says_how_to_send_it_again():
    from sms_relay_server.service.cli import describe

    message = {"id": "17", "state": "unknown", "to": NUMBER, "created_at": "t", "expires_at": "t", "attempts": 1,
               "last_error": "no answer from the modem", "parts": []}
    said = describe(message)
    assert "may or may not have been sent" in said and "sms-relay-server resend 17" in said and "twice" in said
    assert "resend" not in describe(dict(message, state="sent"))


def test_controls_and_direction_overrides_are_written_as_escapes(guarded):
    text = "\u202egnp.exe \x1b[2J\u2067x\u2069\u200f\x85 é 日本"
    submitted = client(guarded, "submit", "--json", NUMBER, text)
    assert submitted.returncode == 0, submitted.stderr
    for shown in (submitted.stdout, client(guarded, "status", "--json", json.loads(submitted.stdout)["id"]).stdout,
                  client(guarded, "list", "--json", token="read-token").stdout):
        # What a terminal is given has no control and no direction mark; it is the same JSON all the same.
        assert all(char.isprintable() or char == "\n" for char in shown), repr(shown)
        assert "\\u202egnp.exe \\u001b[2J\\u2067x\\u2069\\u200f\\u0085 é 日本" in shown
    assert json.loads(submitted.stdout)["text"] == text


def test_status_writes_an_error_from_elsewhere_on_its_own_line_with_its_controls_escaped():
    message = {"id": "m_1", "state": "failed", "to": NUMBER, "created_at": "t0", "expires_at": "t1", "attempts": 1,
               "last_error": "+CMS ERROR: 500\nto        +1555\u202e\x1b]0;owned\x07", "parts": []}
    lines = describe(message).split("\n")
    assert lines[-1] == "error     +CMS ERROR: 500\\nto        +1555\\u202e\\x1b]0;owned\\x07"
    assert [line for line in lines if line.startswith("to ")] == ["to        " + NUMBER]


def test_list_shows_the_newest_first_and_says_how_many_more(tmp_path):
    running = start(tmp_path)   # no modem answers: every message stays queued
    try:
        ids = [running.call("POST", "/v1/messages", {"to": NUMBER, "text": "m%d" % n})[2]["id"] for n in range(5)]
        running.call("DELETE", "/v1/messages/" + ids[1])
        for options, shown, hint in [
            ([], ids[::-1], ""),
            (["--limit", "3"], ids[:1:-1], "2 more messages not shown (older); --limit 5 lists them all\n"),
            (["--limit", "4"], ids[:0:-1], "1 more message not shown (older); --limit 5 lists them all\n"),
            (["--oldest", "--limit", "2"], ids[:2], "3 more messages not shown (newer); --limit 5 lists them all\n"),
            (["--state", "queued", "--limit", "2"], [ids[4], ids[3]],
             "2 more messages not shown (older); --limit 4 lists them all\n"),
            (["--state", "cancelled", "--limit", "1"], [ids[1]], ""),
        ]:
            listed = command("list", "--url", running.url, *options)
            assert listed.returncode == 0, listed.stderr
            assert [line.split()[0] for line in listed.stdout.splitlines()] == shown, options
            assert listed.stderr == hint, options
        as_json = json.loads(command("list", "--url", running.url, "--limit", "2", "--json").stdout)
        assert [m["id"] for m in as_json["messages"]] == [ids[4], ids[3]] and as_json["more"] == 3
    finally:
        assert running.stop() == 0


@pytest.mark.parametrize("arguments", [
    ["list", "--no-such-option"],
    ["submit", "--reprot", NUMBER, "x"],
    ["status", "17", "18"],
])
def test_a_wrong_option_of_a_subcommand_shows_that_subcommands_usage(arguments):
    result = command(*arguments)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("usage: sms-relay-server %s " % arguments[0]), result.stderr
    assert "unrecognized arguments: %s" % " ".join(arguments[1:2] if arguments[0] != "status" else ["18"]) \
        in result.stderr


@pytest.mark.parametrize("how, words", [
    ("none", "Give a token with --token-file FILE (a file holding it) or $SMS_RELAY_SERVER_TOKEN"),
    ("file", "The token sent was read from --token-file "),
    ("variable", "The token sent was $SMS_RELAY_SERVER_TOKEN; another may be given with --token-file FILE"),
])
def test_a_401_says_where_the_command_takes_its_token_from(guarded, tmp_path, how, words):
    unknown = tmp_path / "stale-token"
    unknown.write_text("s" * 24 + "\n")
    options = ["--token-file", str(unknown)] if how == "file" else []
    env = environment(SMS_RELAY_SERVER_TOKEN="v" * 24) if how == "variable" else None
    result = command("list", "--url", guarded.url, *options, env=env)
    assert result.returncode == 1 and result.stderr.count("\n") == 1, result.stderr
    assert ("needs a token" if how == "none" else "not known") in result.stderr
    assert words in result.stderr, result.stderr
