"""One worker thread per modem: it keeps the modem's port open for the life of the service, takes the
message that has been due longest, writes each part's progress to the store around the driver's send,
listens for status reports between sends, and rests the modem with a growing back-off while it fails."""

from __future__ import annotations

import os
import threading
import time
from typing import Any, Callable, List, Optional, Tuple

import serial
from gsmmodem.exceptions import (
    CmsError,
    CommandError,
    GsmModemException,
    IncorrectPinError,
    SendInDoubtException,
)
from gsmmodem.modem import GsmModem
from gsmmodem.pdu import build_submit_pdus

from . import backoff, faults
from .models import ModemInfo, RelaySettings
from .store import Claim, Conflict, Store

# +CMS ERROR codes that say "not now" rather than "never": no circuit or channel (38, 41, 42, 47),
# no network service and network timeout (331, 332), and the catch-all 500; anything from 300 up that is
# not about the message itself is the modem's or SIM's trouble, which another try (maybe on another modem)
# can overcome. Codes below 300 are the network's verdict on the message (an unknown or barred number...),
# as are 304/305 (a message the modem cannot take).
TEMPORARY_CMS = frozenset({38, 41, 42, 47, 331, 332, 500})
MESSAGE_CMS = frozenset({304, 305})

# The longest an idle worker sleeps before it looks at the queue again (a retry coming due, expiries).
IDLE_MAX = 1.0
# How often a worker with parts awaiting reports reads its port while idle.
REPORT_POLL_EVERY = 0.5
# How often a worker lets go of reports that never came (older than the longest expiry).
REPORT_GIVE_UP_EVERY = 60.0


class _Stopping(Exception):
    """Raised from onPart to cancel a part not yet written, because the service is stopping."""


def permanent(error: CmsError) -> bool:
    code = error.code if isinstance(error.code, int) else None
    if code is None:
        return False
    if code in TEMPORARY_CMS:
        return False
    return code < 300 or code in MESSAGE_CMS


def plan_parts(to: str, text: str, report: bool) -> Tuple[int, Optional[int]]:
    """How many parts the driver will make of the message, and the concatenation reference that will join
    them on the phone (fixed now, so a message resumed after a restart still joins)."""
    reference = os.urandom(1)[0]
    count = len(build_submit_pdus(to, text, reference, status_report=report))
    return count, (reference if count > 1 else None)


def describe(error: BaseException) -> str:
    return "%s: %s" % (type(error).__name__, error)


class Worker(threading.Thread):
    """Serves the queue through the modem on ``port``; ``find_port(imei)`` names the port where a modem
    with that IMEI answers now (after a USB re-plug), or None."""

    def __init__(
        self,
        port: str,
        store: Store,
        settings: RelaySettings,
        pin: Optional[str],
        log: Any,
        find_port: Optional[Callable[[str, "Worker"], Optional[str]]] = None,
    ) -> None:
        super().__init__(name="modem %s" % port, daemon=True)
        self.port = port
        self.store = store
        self.settings = settings
        self._pin = pin
        self.log = log
        self.find_port = find_port
        self.imei = None  # type: Optional[str]
        self.modem = None  # type: Optional[GsmModem]
        self.failures = 0  # the modem's failures in a row
        self.last_error = None  # type: Optional[str]
        self.resting_until = None  # type: Optional[float]
        self._wake = threading.Event()
        self._stopping = threading.Event()
        self._last_poll = time.monotonic()
        self._last_give_up = 0.0
        self.receiving = None  # type: Any  # receiving.Receiving, when the relay reads received messages

    @property
    def modem_id(self) -> str:
        return self.imei or self.port

    def wake(self) -> None:
        self._wake.set()

    @property
    def stopping(self) -> bool:
        return self._stopping.is_set()

    def stop(self) -> None:
        self._stopping.set()
        self._wake.set()

    def run(self) -> None:
        try:
            while not self._stopping.is_set():
                if self.modem is None:
                    self._rest()
                    if self._stopping.is_set() or not self._connect():
                        continue
                self._wake.clear()
                if time.monotonic() - self._last_poll > REPORT_POLL_EVERY and self._awaiting_reports():
                    # A busy modem still hands over its reports, between two messages.
                    self._collect_reports(0.0)
                    if self.modem is None:
                        continue
                if self.receiving is not None:
                    self.receiving.between_sends()
                    if self.modem is None:
                        continue
                claim = self.store.claim_next(self.modem_id, plan_parts)
                if claim is None:
                    self._idle()
                    continue
                faults.reach("taken")
                self._send(claim)
        except BaseException as error:
            # A worker that dies says why in one log line (a traceback would break the log's one line per
            # event); the service's health shows it, and systemd's watchdog restarts the service.
            self.last_error = describe(error)
            self.log.event("error", "worker-died", modem=self.modem_id, error=self.last_error)
            try:
                self.store.upsert_modem(
                    ModemInfo(self.modem_id, self.port, self.imei, None, None, None, "absent", self.last_error, None)
                )
            except Exception:  # noqa: BLE001 - the store may be what failed; the log has it
                pass
        finally:
            self._close()

    # -- the modem ---------------------------------------------------------------------------------

    def _connect(self) -> bool:
        modem = None  # type: Optional[GsmModem]
        try:
            try:
                modem = self._open(self.port)
            except (serial.SerialException, OSError):
                # The device is gone; the same modem may be back under another name.
                other = self.find_port(self.imei, self) if (self.imei and self.find_port) else None
                if other is None or other == self.port:
                    raise
                self.log.event("info", "modem-moved", modem=self.modem_id, old_port=self.port, port=other)
                self.port = other
                modem = self._open(other)
            opened = modem
            imei = _quietly(lambda: opened.imei)  # before the network: a modem without one is still known
            if imei and imei != self.imei:
                if self.imei is not None:  # another modem on this port now: its parts and reports are its own
                    self.log.event("info", "modem-changed", old=self.imei, modem=imei, port=self.port)
                self.imei = imei
            signal = opened.waitForNetworkCoverage(self.settings.network_timeout)
            registration = _quietly(lambda: opened.registration)
        except Exception as error:
            if modem is not None:
                modem.close()
            self._failed(error)
            return False
        self.modem = opened
        self.failures = 0
        self.last_error, self.resting_until = None, None
        self.store.upsert_modem(
            ModemInfo(self.modem_id, self.port, self.imei, "ready", registration, signal, "ready", None, None)
        )
        self.log.event("info", "modem-ready", modem=self.modem_id, port=self.port, signal=signal)
        return True

    def _open(self, port: str) -> GsmModem:
        modem = GsmModem(port, submit_timeout=self.settings.submit_timeout,
                         **(self.receiving.modem_options() if self.receiving is not None else {}))
        try:
            modem.connect(self._pin)
        except IncorrectPinError:
            # Trying the refused PIN again would use up the SIM's last attempts and lock it (PUK):
            # from now on the modem is connected without it, and rests until someone fixes the PIN.
            self._pin = None
            raise
        return modem

    def _failed(self, error: BaseException) -> None:
        """The modem failed (not the message): it rests longer each time in a row."""
        self.failures += 1
        self.last_error = describe(error)
        rest = backoff.delay(self.failures, self.settings.modem_rest_first, self.settings.modem_rest_max)
        self.resting_until = time.time() + rest
        self.store.upsert_modem(
            ModemInfo(self.modem_id, self.port, self.imei, None, None, None, "resting", self.last_error, self.resting_until)
        )
        self.log.event("warning", "modem-resting", modem=self.modem_id, port=self.port, seconds="%.1f" % rest, error=self.last_error)

    def _rest(self) -> None:
        """Waits out the modem's rest, if it has one; only stopping cuts it short."""
        if self.resting_until is not None:
            self._stopping.wait(max(0.0, self.resting_until - time.time()))

    def _drop(self) -> None:
        """Closes a modem that failed; the next round connects again (and rests first)."""
        self._close()

    def _close(self) -> None:
        modem, self.modem = self.modem, None
        if modem is not None:
            modem.close()

    # -- sending -----------------------------------------------------------------------------------

    def _send(self, claim: Claim) -> None:
        message = claim.message
        modem = self.modem
        assert modem is not None
        count = len(message.parts)
        writing = [None]  # type: List[Optional[int]]

        def on_part(event: str, part: int, reference: Optional[int]) -> None:
            if event == "submitting":
                if self._stopping.is_set():
                    raise _Stopping()
                self.store.part_submitting(message.id, part, self.modem_id)
                writing[0] = part
                faults.reach("before-body")
            elif event == "accepted":
                faults.reach("after-cmgs")
                self.store.part_accepted(message.id, part, reference, last=part == count - 1)
                writing[0] = None
                self.log.event("info", "part-accepted", id=message.id, part=part, of=count, reference=reference, modem=self.modem_id)
                if part < count - 1:
                    faults.reach("between-parts")

        try:
            modem.sendSms(
                message.to,
                message.text,
                requestReport=message.report,
                firstPart=claim.first_part,
                concatReference=claim.concat_reference,
                onPart=on_part,
            )
        except _Stopping:
            self.store.give_back(message.id, None)
            self.log.event("info", "message-given-back", id=message.id, reason="stopping")
        except SendInDoubtException as error:
            sent = error.sentSms
            part = getattr(sent, "doubtfulPart", None) if sent is not None else None
            self.store.part_in_doubt(message.id, part if part is not None else writing[0], describe(error))
            self.log.event("warning", "message-unknown", id=message.id, part=part, modem=self.modem_id, error=describe(error))
            if self.settings.resend_unknown == "always":
                try:
                    self.store.resend(message.id)
                except Conflict:  # someone resent (or cancelled) it meanwhile
                    pass
            self._drop()
            self._failed(error)
        except CmsError as error:
            if permanent(error):
                self.store.fail(message.id, describe(error))
                self.log.event("warning", "message-failed", id=message.id, error=describe(error))
            else:
                self._retry(message.id, message.attempts, error)
                self._failed(error)
                self._drop()
        except (ValueError, TypeError) as error:
            # The driver refused the message itself before anything reached the modem: no modem will take it.
            self.store.fail(message.id, describe(error))
            self.log.event("warning", "message-failed", id=message.id, error=describe(error))
        except (GsmModemException, serial.SerialException, OSError) as error:
            # Nothing of the current part was written (the driver says "may have been sent" otherwise),
            # unless the network took it and the error came after, before its answer was stored.
            if self._settle_writing(message.id, count, writing, error):
                self._retry(message.id, message.attempts, error)
            self._drop()
            self._failed(error)
        except BaseException as error:
            # Once a part was marked as being submitted, its answer is stored or it is in doubt: giving the
            # message back would send that part again.
            if writing[0] is None:
                self.store.give_back(message.id, describe(error))
            elif not getattr(getattr(error, "sentSms", None), "inDoubt", False):
                self._settle_writing(message.id, count, writing, error, in_doubt=True)
            else:
                self.store.part_in_doubt(message.id, writing[0], describe(error))
            raise
        else:
            self.failures = 0
            self.log.event("info", "message-sent", id=message.id, parts=count, modem=self.modem_id)

    def _settle_writing(
        self, message_id: str, count: int, writing: List[Optional[int]], error: BaseException, in_doubt: bool = False
    ) -> bool:
        """After an error, the part marked as being submitted: stored as accepted when the network's answer
        came (the error was later), else in doubt if ``in_doubt``. Whether the message may be retried."""
        part = writing[0]
        if part is None:
            return True
        sent = getattr(error, "sentSms", None)
        references = getattr(sent, "references", None) or []
        reference = references[part] if part < len(references) else None
        if reference is not None:
            self.store.part_accepted(message_id, part, reference, last=part == count - 1)
            writing[0] = None
            return part < count - 1
        if in_doubt:
            self.store.part_in_doubt(message_id, part, describe(error))
            return False
        return True

    def _retry(self, message_id: str, attempts: int, error: BaseException) -> None:
        wait = backoff.delay(attempts, self.settings.retry_first, self.settings.retry_max)
        state = self.store.retry_later(message_id, describe(error), wait)
        self.log.event("warning", "message-retry" if state == "queued" else "message-expired", id=message_id,
                 seconds="%.1f" % wait, error=describe(error))

    # -- between sends -----------------------------------------------------------------------------

    def _idle(self) -> None:
        due = self.store.next_due_at()
        wait = IDLE_MAX if due is None else max(0.0, min(IDLE_MAX, due - time.time()))
        if not self._awaiting_reports():
            if self.receiving is not None:
                self.receiving.idle(wait, self._wake)
                return
            self._wake.wait(wait)
            return
        faults.reach("waiting-report")
        if time.monotonic() - self._last_give_up > REPORT_GIVE_UP_EVERY:
            self._last_give_up = time.monotonic()
            self.store.stop_awaiting_reports(time.time() - self.settings.max_expiry)
        waited = min(wait, REPORT_POLL_EVERY)
        woken = self.receiving.idle(waited, self._wake) if self.receiving is not None else self._wake.wait(waited)
        if not woken and self.modem is not None:
            # Receiving's reads hand the reports' lines over too: then there is nothing to wait for here.
            self._collect_reports(0.0 if self.receiving is not None else 0.05)

    def _awaiting_reports(self) -> bool:
        return self.settings.report_listen and self.store.awaiting_reports(self.modem_id)

    def _collect_reports(self, timeout: float) -> None:
        """Files the status reports that came (during the sends too: the driver keeps those) under their parts."""
        self._last_poll = time.monotonic()
        modem = self.modem
        assert modem is not None
        try:
            reports = modem.pollStatusReports(timeout)
        except (GsmModemException, serial.SerialException, OSError) as error:
            self._drop()
            self._failed(error)
            return
        for report in reports:
            matched = self.store.record_report(
                self.modem_id, report.reference, report.number or "", report.deliveryStatus, report.outcome,
                taken_at=report.timeSent.timestamp(),  # timezone-aware: no local-time guess
            )
            self.log.event("info", "report", modem=self.modem_id, reference=report.reference, outcome=report.outcome,
                           id=matched or "-")


def _quietly(read: Callable[[], Any]) -> Any:
    try:
        return read()
    except GsmModemException:
        return None
