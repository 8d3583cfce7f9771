"""The command line: ``gsmmodem scan``, ``identify`` and ``send`` (also ``python3 -m gsmmodem``)."""

from __future__ import annotations

import argparse
import sys
import textwrap

from ..visible import visible
from .usage import EXIT_CODES, MAYBE_SENT, NOT_SENT, USAGE, InDoubt, NotSent, UsageError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional

DESCRIPTION = "Find a GSM modem, say what stands in its way, and send an SMS through it."


def _seconds(value: str) -> float:
    try:
        seconds = float(value)
    except ValueError:
        seconds = -1.0
    if not 0 < seconds < float("inf"):
        raise argparse.ArgumentTypeError("expected a number of seconds above 0, not %r" % value)
    return seconds


class _RefusePin(argparse.Action):
    """Refuses --pin without repeating what came with it, as an unknown option would:
    error output ends up in logs and mails."""

    def __call__(self, parser: argparse.ArgumentParser, *_: object) -> None:
        parser.error(
            "--pin: the PIN is never taken from the command line, where other users can see it; "
            "give it in GSMMODEM_PIN or with --pin-file"
        )


def parser() -> argparse.ArgumentParser:
    # allow_abbrev=False everywhere: a prefix must never pass for an option
    # (it would turn "--pin 1234" into "--pin-file 1234").
    common = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    common.add_argument("--verbose", action="store_true", help="show the AT conversation on stderr (PIN masked)")
    top = argparse.ArgumentParser(
        prog="gsmmodem",
        description=DESCRIPTION,
        epilog=EXIT_CODES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        allow_abbrev=False,
    )
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def command(name: str, help: str, description: str) -> argparse.ArgumentParser:
        return commands.add_parser(
            name,
            help=help,
            description=textwrap.fill(description, 79),
            epilog=EXIT_CODES,
            formatter_class=argparse.RawDescriptionHelpFormatter,
            parents=[common],
            allow_abbrev=False,
        )

    ids = "also show the modem's IMEI and the SIM's IMSI"
    scan = command(
        "scan",
        "report every port: can it be opened, is a modem there, could it send",
        "Probe the given ports, or every candidate port of this machine, side by side; one row per port. "
        "Over the candidates the last line says which port sms_relay's send_sms would use.",
    )
    scan.add_argument("ports", nargs="*", metavar="PORT", help="ports to probe (default: the platform's candidates)")
    scan.add_argument("--json", action="store_true", help="print one JSON document instead of rows")
    scan.add_argument("--show-ids", action="store_true", help=ids)

    identify = command("identify", "every fact about one port", "Probe one port and print everything found.")
    identify.add_argument("port", metavar="PORT")
    identify.add_argument("--json", action="store_true", help="print one JSON document")
    identify.add_argument("--show-ids", action="store_true", help=ids)

    send = command(
        "send",
        "send one SMS",
        "Send one SMS. TEXT comes from standard input when it is absent or '-'. The SIM's PIN comes from "
        "--pin-file, the environment variable GSMMODEM_PIN, or a prompt without echo on a terminal; never "
        "from the command line. Without --port the message goes through sms_relay's send_sms when it is "
        "installed, else through the platform's ports in order.",
    )
    send.add_argument("number", metavar="NUMBER", help="destination: + and digits, or digits")
    send.add_argument("text", metavar="TEXT", nargs="?", help="message text (default: standard input)")
    send.add_argument("--port", help="send through this port only")
    send.add_argument("--report", action="store_true", help="wait for the delivery report (exit 3 if not delivered)")
    send.add_argument("--timeout", type=_seconds, metavar="S", help="give up after S seconds in all")
    send.add_argument("--pin-file", metavar="FILE", help="read the SIM's PIN from FILE")
    send.add_argument("--pin", nargs="?", action=_RefusePin, help=argparse.SUPPRESS)
    return top


def _log_conversation() -> None:
    import logging

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(relativeCreated)7.0f ms  %(message)s"))
    logger = logging.getLogger("gsmmodem")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)


def main(argv: Optional[List[str]] = None) -> int:
    arguments = parser().parse_args(argv)
    if arguments.verbose:
        _log_conversation()
    try:
        if arguments.command == "send":
            from .send import send

            code, what = send(
                arguments.number, arguments.text, arguments.port, arguments.report, arguments.timeout,
                arguments.pin_file,
            )
            try:
                print(visible(what))
            except BrokenPipeError:
                pass  # no one reads it any more; run() quiets the pipe, and the code stands
            return code
        from .scan import identify, scan

        if arguments.command == "scan":
            return scan(arguments.ports, arguments.show_ids, arguments.json)
        return identify(arguments.port, arguments.show_ids, arguments.json)
    except UsageError as error:
        print(visible("gsmmodem %s: %s" % (arguments.command, error)), file=sys.stderr)
        return USAGE
    except NotSent as error:
        # The reason may quote the modem.
        print(visible("gsmmodem %s: not sent: %s" % (arguments.command, error)), file=sys.stderr)
        return NOT_SENT
    except InDoubt as error:
        print(visible("gsmmodem %s: %s" % (arguments.command, error)), file=sys.stderr)
        return MAYBE_SENT
    except KeyboardInterrupt:
        print("gsmmodem %s: interrupted" % arguments.command, file=sys.stderr)
        return NOT_SENT


def run() -> None:
    """The console script's entry point."""
    code = NOT_SENT
    try:
        code = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (``gsmmodem scan | head -1``): no traceback for that.
        import os

        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    sys.exit(code)
