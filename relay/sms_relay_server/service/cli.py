"""The command: ``sms-relay-server serve`` runs the service; ``submit`` and ``status`` talk to a running one over HTTP."""

from __future__ import annotations

import argparse
import json
import os
import ssl
import sys
import textwrap
import urllib.error
import urllib.parse
import urllib.request
import uuid
from typing import Any, Optional

from .. import __version__
from ..config import DEFAULT_PORT, ConfigError
from ..models import MESSAGE_STATES

OK, REFUSED, USAGE, NO_ANSWER, UNTRUSTED = 0, 1, 2, 3, 4
URL_VARIABLE = "SMS_RELAY_SERVER_URL"
TOKEN_VARIABLE = "SMS_RELAY_SERVER_TOKEN"
DEFAULT_URL = "http://127.0.0.1:%d" % DEFAULT_PORT

EXIT_CODES = """exit codes:
  0  done: serve stopped cleanly; submit: the service stored the message; the others: done and shown
  1  serve: the service failed (the log says why); the others: the service refused (its sentence is shown)
  2  usage error: bad option, configuration, tokens or PIN file, state directory in use; nothing was sent or stored
  3  no answer from the service; a submitted message may or may not be stored, a cancel or resend done or not
  4  the service's TLS certificate is not trusted (see --ca-file); nothing was sent"""

EXAMPLES = {
    "serve": """examples:
  sms-relay-server serve
  sms-relay-server serve --modem /dev/ttyUSB2 --listen 127.0.0.1:8025 --state-dir /var/lib/sms-relay-server
  sms-relay-server serve --config /etc/sms-relay-server/config.toml
  PGPASSFILE=/etc/sms-relay-server/passfile sms-relay-server serve --database postgresql://relay@db.example:5432/relay""",
    "submit": """examples:
  sms-relay-server submit +4915112345678 'disk full on db1'
  echo 'disk full' | sms-relay-server submit --report --json +4915112345678
  sms-relay-server submit --url https://relay.example:8025 --ca-file /etc/ssl/relay-ca.pem \\
      --token-file ~/.relay-token +4915112345678 'backup done'""",
    "status": """examples:
  sms-relay-server status 17
  sms-relay-server status --json 17""",
    "list": """examples:
  sms-relay-server list
  sms-relay-server list --state unknown
  sms-relay-server list --oldest --limit 20
  sms-relay-server list --state queued --limit 1000 --json""",
    "cancel": """examples:
  sms-relay-server cancel 17""",
    "resend": """examples:
  sms-relay-server list --state unknown
  sms-relay-server resend 17""",
}


class UsageError(Exception):
    pass


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="sms-relay-server",
        description="An HTTP service that stores SMS durably and sends them through GSM modems.",
        epilog=EXIT_CODES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        allow_abbrev=False,
    )
    top.add_argument("--version", action="version", version="%(prog)s " + __version__)
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def command(name: str, help: str, description: str) -> argparse.ArgumentParser:
        return commands.add_parser(
            name, help=help, description=textwrap.fill(description, 79), epilog=EXAMPLES[name] + "\n\n" + EXIT_CODES,
            formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False,
        )

    serve = command(
        "serve", "run the service",
        "Run the service: the HTTP API on 127.0.0.1:%d unless told otherwise, the messages in SQLite in the state "
        "directory, one worker per modem (by default every port that can send). Stops on SIGTERM once the parts in "
        "flight are finished. Tokens, the PIN and the retry and expiry bounds come from the --config file or the "
        "environment (SMS_RELAY_SERVER_TOKENS, SMS_RELAY_SERVER_PIN)." % DEFAULT_PORT,
    )
    serve.add_argument("--modem", action="append", metavar="PORT", help="send through this port (repeatable)")
    serve.add_argument("--listen", metavar="HOST:PORT", help="the API's address (default 127.0.0.1:%d)" % DEFAULT_PORT)
    serve.add_argument("--state-dir", metavar="DIR", help="where the database lives")
    serve.add_argument("--config", metavar="FILE", help="a TOML configuration file")
    serve.add_argument("--database", metavar="URL",
                       help="share the queue with other hosts on this PostgreSQL database, postgresql://USER@HOST:PORT/DBNAME "
                            "(no password in it: PGPASSWORD, PGPASSFILE or a passfile next to the configuration)")

    def client(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--url", default=os.environ.get(URL_VARIABLE, DEFAULT_URL),
                         help="the service (default $%s or %s)" % (URL_VARIABLE, DEFAULT_URL))
        sub.add_argument("--token-file", metavar="FILE",
                         help="read the token from FILE (default: $%s, which holds the token itself, else no "
                              "token)" % TOKEN_VARIABLE)
        sub.add_argument("--ca-file", metavar="FILE",
                         help="with an https:// --url, trust the certificates this CA signed (default: the "
                              "system's CAs)")
        sub.add_argument("--timeout", type=float, default=10.0, metavar="S", help="wait S seconds for the answer")
        sub.add_argument("--json", action="store_true", help="print the message as the API gives it")

    submit = command(
        "submit", "hand one message to the running service",
        "Hand one message to the running service and print its id once the service has stored it. TEXT comes from "
        "standard input when it is absent or '-'. Each submit carries an Idempotency-Key (given, or made up and shown "
        "when the answer does not come), so repeating it with the same key never stores a second message.",
    )
    submit.add_argument("number", metavar="NUMBER", help="destination: + and digits, or digits")
    submit.add_argument("text", metavar="TEXT", nargs="?", help="message text (default: standard input)")
    submit.add_argument("--report", action="store_true", help="ask for a delivery report")
    submit.add_argument("--expires-in", type=float, metavar="S", help="give up on the message after S seconds")
    submit.add_argument("--idempotency-key", metavar="KEY", help="repeat a submit whose answer did not come")
    client(submit)

    status = command("status", "show one message's state", "Show a message's state, its parts and their reports.")
    status.add_argument("id", metavar="ID")
    client(status)

    listing = command("list", "list the stored messages", "List the stored messages, newest first, one line each: "
                      "id, state, recipient, when it was accepted; then, on standard error, how many more there are.")
    listing.add_argument("--state", choices=MESSAGE_STATES, metavar="STATE",
                         help="only messages in STATE (%s)" % ", ".join(MESSAGE_STATES))
    listing.add_argument("--limit", type=int, default=100, metavar="N", help="at most N messages (default 100)")
    listing.add_argument("--oldest", action="store_true", help="the oldest first")
    client(listing)

    cancel = command("cancel", "cancel a message not yet sent",
                     "Cancel a message none of whose parts has been written to a modem; a message already (partly) "
                     "sent cannot be cancelled.")
    cancel.add_argument("id", metavar="ID")
    client(cancel)

    resend = command("resend", "send a message in doubt again",
                     "Send again a message whose state is unknown (a part was with a modem when its answer was lost): "
                     "the recipient may get it twice, once from the first try and once from this one.")
    resend.add_argument("id", metavar="ID")
    client(resend)
    top.set_defaults(subcommands=commands.choices)
    return top


def run() -> None:
    """The console script's entry point."""
    sys.exit(main())


def main(argv: Optional[list[str]] = None) -> int:
    arguments, unknown = parser().parse_known_args(argv)
    if unknown:
        # Said by the subcommand, with its usage: the top-level usage would not show the options it has.
        arguments.subcommands[arguments.command].error("unrecognized arguments: %s" % " ".join(unknown))
    try:
        if arguments.command == "serve":
            from .serve import serve

            return serve(arguments.config, arguments.modem, arguments.listen, arguments.state_dir, arguments.database)
        return COMMANDS[arguments.command](arguments)
    except Untrusted as failure:
        print("sms-relay-server %s: %s" % (arguments.command, visible(str(failure))), file=sys.stderr)
        return UNTRUSTED
    except (UsageError, ConfigError) as failure:
        print("sms-relay-server %s: %s" % (arguments.command, visible(str(failure))), file=sys.stderr)
        return USAGE
    except KeyboardInterrupt:
        print("sms-relay-server %s: interrupted" % arguments.command, file=sys.stderr)
        return REFUSED


def read_token(token_file: Optional[str]) -> Optional[str]:
    """The token in FILE (its first line that is not a comment; a '<scope> <token>' line gives its token)."""
    if token_file is None:
        return os.environ.get(TOKEN_VARIABLE) or None
    try:
        with open(token_file, encoding="utf-8") as file:
            lines = [line.split("#", 1)[0].split() for line in file]
    except (OSError, UnicodeDecodeError) as failure:
        reason = failure.strerror if isinstance(failure, OSError) and failure.strerror else "not UTF-8 text"
        raise UsageError("cannot read the token file %s: %s" % (token_file, reason)) from None
    for fields in lines:
        if fields:
            return fields[-1]
    raise UsageError("the token file %s holds no token" % token_file)


def visible(text: str) -> str:
    """``text`` with every character that str.isprintable refuses written as an escape (ESC as \\x1b, U+202E
    as \\u202e), as the driver's command writes what a modem said: an escape sequence or a direction override
    from a received text, a label or an error is shown, not obeyed by the terminal."""
    if text.isprintable():
        return text
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)


def shown_json(answer: Any) -> str:
    """``answer`` as indented JSON whose every character a terminal shows as itself: controls, direction
    marks and overrides (a received U+202E would turn what follows it round) are written as JSON's \\u
    escapes, so the output is still the same JSON."""
    text = json.dumps(answer, indent=2, ensure_ascii=False)
    if text.isprintable() or all(char.isprintable() or char == "\n" for char in text):
        return text
    return "".join(char if char.isprintable() or char == "\n" else json.dumps(char)[1:-1] for char in text)


class NoAnswer(Exception):
    pass


class Untrusted(Exception):
    """The service's TLS certificate could not be verified: nothing was sent."""


def tls_context(arguments: argparse.Namespace) -> Optional[ssl.SSLContext]:
    if not arguments.url.startswith("https://"):
        if arguments.ca_file is not None:
            raise UsageError("--ca-file is for an https:// --url, not %r" % arguments.url)
        return None
    try:
        return ssl.create_default_context(cafile=arguments.ca_file)
    except (OSError, ssl.SSLError) as failure:
        reason = getattr(failure, "strerror", None) or getattr(failure, "reason", None) or failure
        raise UsageError("cannot use the CA file %s: %s" % (arguments.ca_file, reason)) from None


def call(arguments: argparse.Namespace, method: str, path: str, body: Any = None,
         headers: Optional[dict[str, str]] = None) -> tuple[int, Any]:
    """(status, decoded JSON answer); NoAnswer when the service could not be reached or did not answer."""
    token = read_token(arguments.token_file)
    sent = dict(headers or {})
    if token is not None:
        sent["Authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        sent["Content-Type"] = "application/json"
    url = arguments.url.rstrip("/") + path
    if not url.startswith(("http://", "https://")):
        raise UsageError("--url must start with http:// or https://, not %r" % arguments.url)
    request = urllib.request.Request(url, data=data, method=method, headers=sent)
    context = tls_context(arguments)
    try:
        with urllib.request.urlopen(request, timeout=arguments.timeout, context=context) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as refusal:
        try:
            said = json.loads(refusal.read())
        except ValueError:
            said = {"error": "HTTP %d %s" % (refusal.code, refusal.reason)}
        return refusal.code, said
    except (OSError, ValueError) as failure:
        reason = getattr(failure, "reason", None) or failure
        if isinstance(reason, ssl.SSLCertVerificationError):
            raise Untrusted("the certificate of %s is not trusted (%s); nothing was sent: give its CA with --ca-file"
                            % (arguments.url, reason.verify_message or reason)) from None
        raise NoAnswer("no answer from %s: %s" % (arguments.url, reason)) from None


def _refused(arguments: argparse.Namespace, answer: Any, code: int) -> int:
    sentence = answer.get("error") if isinstance(answer, dict) else None
    said = visible(str(sentence)) if sentence else "the service answered %d" % code
    if code == 401:
        said += " " + _token_hint(arguments)
    print("sms-relay-server %s: %s" % (arguments.command, said), file=sys.stderr)
    return REFUSED


def _token_hint(arguments: argparse.Namespace) -> str:
    """Where this command takes its token from, for a 401: the one it sent, or how to give one."""
    if arguments.token_file is not None:
        return "The token sent was read from --token-file %s." % visible(arguments.token_file)
    if os.environ.get(TOKEN_VARIABLE):
        return "The token sent was $%s; another may be given with --token-file FILE." % TOKEN_VARIABLE
    return "Give a token with --token-file FILE (a file holding it) or $%s (the token itself)." % TOKEN_VARIABLE


def submit(arguments: argparse.Namespace) -> int:
    text = arguments.text
    if text is None or text == "-":
        text = sys.stdin.read()
        text = text[:-1] if text.endswith("\n") else text
    body: dict[str, Any] = {"to": arguments.number, "text": text}
    if arguments.report:
        body["report"] = True
    if arguments.expires_in is not None:
        body["expires_in"] = arguments.expires_in
    key = arguments.idempotency_key or "submit-" + uuid.uuid4().hex
    try:
        code, answer = call(arguments, "POST", "/v1/messages", body, {"Idempotency-Key": key})
    except NoAnswer as failure:
        print("sms-relay-server submit: %s; the message may or may not be stored: repeat with --idempotency-key %s"
              % (visible(str(failure)), key), file=sys.stderr)
        return NO_ANSWER
    if code not in (200, 201):
        return _refused(arguments, answer, code)
    print(shown_json(answer) if arguments.json else visible("%s %s" % (answer["id"], answer["state"])))
    return OK


def _fetch(arguments: argparse.Namespace, method: str, path: str) -> tuple[int, Any]:
    """(OK, the answer) for a 200; else (the exit code, None), its sentence said on stderr."""
    try:
        code, answer = call(arguments, method, path)
    except NoAnswer as failure:
        print("sms-relay-server %s: %s" % (arguments.command, visible(str(failure))), file=sys.stderr)
        return NO_ANSWER, None
    if code != 200:
        return _refused(arguments, answer, code), None
    return OK, answer


def _ask(arguments: argparse.Namespace, method: str, path: str, render: Any) -> int:
    """One call whose answer is shown: ``render(answer)`` as text, or the answer itself with --json."""
    code, answer = _fetch(arguments, method, path)
    if code == OK:
        print(shown_json(answer) if arguments.json else render(answer))
    return code


def _message_path(arguments: argparse.Namespace, tail: str = "") -> str:
    return "/v1/messages/" + urllib.parse.quote(arguments.id, safe="") + tail


def status(arguments: argparse.Namespace) -> int:
    return _ask(arguments, "GET", _message_path(arguments), describe)


def cancel(arguments: argparse.Namespace) -> int:
    return _ask(arguments, "DELETE", _message_path(arguments), lambda m: visible("%s %s" % (m["id"], m["state"])))


def resend(arguments: argparse.Namespace) -> int:
    return _ask(arguments, "POST", _message_path(arguments, "/resend"),
                lambda m: visible("%s %s; it is sent again, so the recipient may get it twice" % (m["id"], m["state"])))


def list_messages(arguments: argparse.Namespace) -> int:
    if arguments.limit < 1:
        raise UsageError("--limit must be at least 1")
    found: list[Any] = []
    after = None
    total = 0
    while len(found) < arguments.limit:
        query = {"limit": str(min(1000, arguments.limit - len(found))), "order": "oldest" if arguments.oldest else "newest"}
        if arguments.state:
            query["state"] = arguments.state
        if after:
            query["after"] = after
        code, page = _fetch(arguments, "GET", "/v1/messages?" + urllib.parse.urlencode(query))
        if code != OK:
            return code
        found += page["messages"]
        total = max(total, page.get("total", 0))
        after = page["next"]
        if not after:
            break
    more = max(0, total - len(found)) if after else 0
    if arguments.json:
        print(shown_json({"messages": found, "more": more}))
    else:
        for message in found:
            print(visible("%s %s %s %s" % (message["id"], message["state"], message["to"], message["created_at"])))
        if more:
            print("%d more %s not shown (%s); --limit %d lists them all" % (
                more, "message" if more == 1 else "messages", "newer" if arguments.oldest else "older",
                len(found) + more), file=sys.stderr)
    return OK


def describe(message: dict[str, Any]) -> str:
    """The message as ``status`` shows it, a line a fact, every character a terminal shows as itself."""
    lines = [
        "%s %s" % (message["id"], message["state"]),
        "to        %s" % message["to"],
        "created   %s" % message["created_at"],
        "expires   %s" % message["expires_at"],
        "attempts  %d" % message["attempts"],
    ]
    if message.get("last_error"):
        lines.append("error     %s" % message["last_error"])
    for part in message["parts"]:
        said = "part %d    %s" % (part["index"] + 1, part["state"])
        if part["reference"] is not None:
            said += ", reference %d" % part["reference"]
        if part["modem"]:
            said += ", modem %s" % part["modem"]
        if part["accepted_at"] or part["submitted_at"]:
            said += ", at %s" % (part["accepted_at"] or part["submitted_at"])
        report = part.get("report")
        if report:
            said += ", report %s at %s" % (report["outcome"], report["at"])
        lines.append(said)
    if message["state"] == "unknown":
        lines.append("in doubt  a part was with the modem when its answer was lost: it may or may not have been "
                     "sent; to send it again (the recipient may get it twice): sms-relay-server resend %s"
                     % message["id"])
    # Each line made visible whole: a line break inside a value (an error's text) is written \n, never a line.
    return "\n".join(visible(line) for line in lines)


COMMANDS = {"submit": submit, "status": status, "list": list_messages, "cancel": cancel, "resend": resend}
