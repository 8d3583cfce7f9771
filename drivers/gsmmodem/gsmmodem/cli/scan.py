"""``gsmmodem scan`` and ``gsmmodem identify``: probe ports side by side and report each."""

from __future__ import annotations

import sys
import threading

from .candidates import candidate_ports
from .probe import PortFacts, probe_port
from ..visible import visible
from .render import document, full, table

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional, TextIO

_PROGRESS_EVERY = 0.1


def probe_all(ports: List[str], show_ids: bool, progress: Optional[TextIO]) -> List[PortFacts]:
    """Probes every port in a thread of its own, so the scan lasts as long as its slowest port."""
    results = [None] * len(ports)  # type: List[Optional[PortFacts]]

    def probe(index: int, port: str) -> None:
        try:
            results[index] = probe_port(port, show_ids)
        except Exception as error:  # noqa: BLE001 - one port's fault must not hide it from the table
            results[index] = PortFacts(port, "error", "the probe failed: %s: %s" % (type(error).__name__, error))

    threads = [threading.Thread(target=probe, args=(i, port), daemon=True) for i, port in enumerate(ports)]
    for thread in threads:
        thread.start()
    for thread in threads:
        while thread.is_alive():
            thread.join(_PROGRESS_EVERY)
            if progress is not None:
                done = sum(result is not None for result in results)
                progress.write("\rscanning %d port(s): %d done" % (len(ports), done))
                progress.flush()
    if progress is not None:
        progress.write("\r\033[K")
        progress.flush()
    return [result for result in results if result is not None]


def send_sms_choice(reports: List[PortFacts]) -> Dict[str, Any]:
    """Which port sms_relay's send_sms would use, and why, from the facts of the platform's ports."""
    opened = [facts for facts in reports if facts.opened]
    if not opened:
        return {"port": None, "reason": 'no port can be opened: send_sms raises Exception("Gsm Device Not Found")'}
    skipped = ["%s (%s)" % (facts.port, facts.status) for facts in opened]
    for index, facts in enumerate(opened):
        if facts.connects:
            reason = "the first port that opens, answers AT, has its SIM ready and network coverage"
            if skipped[:index]:
                reason += "; it passes over %s" % ", ".join(skipped[:index])
            if not facts.can_send:
                reason += "; but sending through it fails: %s" % facts.reason
            return {"port": facts.port, "reason": reason}
    return {
        "port": None,
        "reason": "no port that opens gets connected with network coverage (%s); send_sms fails on the last one"
        % ", ".join(skipped),
    }


def _progress_stream() -> Optional[TextIO]:
    return sys.stderr if sys.stderr.isatty() else None


def scan(ports: List[str], show_ids: bool, as_json: bool) -> int:
    """Prints the facts of ``ports`` (the platform's candidates when empty); 0 when one could send."""
    candidates = not ports
    if candidates:
        try:
            ports = candidate_ports()
        except OSError:
            print(
                "gsmmodem scan: this platform (%s) has no known serial port names; name the ports to probe: "
                "gsmmodem scan PORT ..." % sys.platform,
                file=sys.stderr,
            )
            return 1
    # A port named twice is probed once: two probes at once would find each other's lock.
    ports = list(dict.fromkeys(ports))
    reports = probe_all(ports, show_ids, _progress_stream())
    choice = send_sms_choice(reports) if candidates else None
    if as_json:
        print(document(reports, show_ids, choice))
    else:
        if not reports:
            print("no candidate ports on this machine")
        else:
            print("\n".join(table(reports, show_ids)))
        if choice is not None:
            port = choice["port"]
            print(visible("send_sms would %s: %s" % ("use %s" % port if port else "not find a modem", choice["reason"])))
    return 0 if any(facts.can_send for facts in reports) else 1


def identify(port: str, show_ids: bool, as_json: bool) -> int:
    """Prints every fact of one port; 0 when it could send."""
    [facts] = probe_all([port], show_ids, _progress_stream())
    if as_json:
        print(document([facts], show_ids, None))
    else:
        print("\n".join(full(facts, show_ids)))
    return 0 if facts.can_send else 1
