"""Command line: ``python3 -m modemsim [--scenario NAME] [--pin PIN] [--link PATH]
[--record FILE] [--control FIFO] [--option KEY=VALUE ...]``.

Prints the pty path (one line) once serving, runs until SIGTERM or SIGINT, exits 0.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
from typing import List, Optional, Tuple

from . import SimulatedModem
from .scenarios import describe


def _option(text: str) -> Tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key.strip():
        raise argparse.ArgumentTypeError("expected KEY=VALUE, got %r" % text)
    return key.strip().replace("-", "_"), value


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        # A command of its own (sms-relay-modemsim, as Debian's package installs it) names itself.
        prog="python3 -m modemsim" if sys.argv[0].endswith("__main__.py") else os.path.basename(sys.argv[0]),
        description="A GSM modem on a pseudo-terminal. Prints the pty path, then serves "
        "until SIGTERM or SIGINT.",
        epilog=describe(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--scenario", default="ok", help="scenario name (default: ok)")
    parser.add_argument("--pin", help="the SIM's PIN; given, the SIM asks for it")
    parser.add_argument("--link", metavar="PATH", help="make a symlink to the pty at PATH")
    parser.add_argument(
        "--record", metavar="FILE", help="append commands and messages to FILE as JSON lines"
    )
    parser.add_argument(
        "--control",
        metavar="FIFO",
        help='make a FIFO at FIFO; each line written to it, {"deliver": {"from": ..., "text": ...}}, '
        'or {"fault": "<name>", "options": {...}} / {"mend": "<name>"}, '
        "has the network deliver a message",
    )
    parser.add_argument(
        "--option",
        "-o",
        metavar="KEY=VALUE",
        action="append",
        type=_option,
        default=[],
        help="a scenario option (repeatable), e.g. --option polls=5",
    )
    args = parser.parse_args(argv)

    # Blocked before the serving thread starts, so that only sigwait() sees them.
    signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        sim = SimulatedModem(
            args.scenario, pin=args.pin, link=args.link, record=args.record, control=args.control,
            **dict(args.option)
        )
    except ValueError as exc:
        parser.error(str(exc))
    with sim:
        print(sim.port, flush=True)
        signal.sigwait(signals)
    return 0


if __name__ == "__main__":
    sys.exit(main())
