"""One worker thread per modem: it keeps the modem's port open for the life of the service, takes the
message that has been due longest, writes each part's progress to the store around the driver's send,
listens for status reports between sends, and rests the modem with a growing back-off while it fails.

A store that cannot be written (locked, busy, full, an I/O error) rests the worker too, with a back-off of
its own, and never ends it. What the store could not take about a part that may be out (its +CMGS, its
doubt, a report read from the modem) is owed: kept in order and written before anything else once the
store answers again, so no part that went out is ever taken for one that did not."""

from __future__ import annotations

import functools
import os
import threading
import time
from typing import Any, Callable, List, NamedTuple, Optional, Tuple

import serial
from gsmmodem import refusals
from gsmmodem.exceptions import (
    CmsError,
    CommandError,
    GsmModemException,
    IncorrectPinError,
    SendInDoubtException,
)
from gsmmodem.modem import GsmModem
from gsmmodem.portlock import PortInUseError
from gsmmodem.pdu import build_submit_pdus

from .. import backoff, faults
from ..models import ModemInfo, RelaySettings, signal_dbm
from ..store import Claim, Conflict, Store, StoreUnavailable, store_error
from ..store.ids_and_numbers import country_of_imsi
from . import memory_full, recovery

# +CMS ERROR codes that say "not now" rather than "never": no circuit or channel (38, 41, 42, 47),
# no network service and network timeout (331, 332), and the catch-all 500; anything from 300 up that is
# not about the message itself is the modem's or SIM's trouble, which another try (maybe on another modem)
# can overcome. Codes below 300 are the network's verdict on the message (an unknown or barred number...),
# as are 304/305 (a message the modem cannot take).
TEMPORARY_CMS = frozenset({38, 41, 42, 47, 331, 332, 500})
MESSAGE_CMS = frozenset({304, 305})

# The longest an idle worker sleeps before it looks at the queue again (a retry coming due, expiries).
IDLE_MAX = 1.0
# How often a worker whose host's lease ran out by its own clock looks whether it was renewed (seconds).
LEASE_LOOK_EVERY = 0.1
# How often a worker with parts awaiting reports reads its port while idle.
REPORT_POLL_EVERY = 0.5
# How often a worker lets go of reports that never came (older than the longest expiry).
REPORT_GIVE_UP_EVERY = 60.0
# A worker's rest while the store cannot be written: the first, doubling up to the most (seconds); and how
# long each of its writes waits for the database before it counts as failed.
STORE_REST_FIRST = 0.25
STORE_REST_MAX = 5.0
STORE_WAIT = 5.0
# How long a worker waits for a port another program holds before it says so and rests (the program is
# named at once, while it waits).
LOCK_WAIT = 5.0


class _Stopping(Exception):
    """Raised from onPart to cancel a part not yet written, because the service is stopping."""


class _LeaseLapsed(Exception):
    """Raised from onPart, after the part's mark and before its body, when this host's lease has run out
    by its own clock meanwhile: nothing of the part is written, since another host may have taken it over."""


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


class Outcome(NamedTuple):
    name: str
    kinds: Tuple[type, ...]                          # the errors of this outcome (none: the send went through)
    only: Optional[Callable[[BaseException], bool]]  # of those, the ones it holds (None: all)
    message: str                                     # what becomes of the message in the store
    modem: str                                       # and of the modem
    log: str                                         # the log line's event
    handler: str                                     # the worker's method that does it


# What each outcome of a send does to the store, the log and the modem, as docs/operations.md's table
# ("what happened | the message | the modem") says. A send's error takes the first row that holds it. A PIN the SIM refuses comes
# before any send, when the modem is brought up (Worker._open): the PIN is not tried again, and the modem
# rests as below for a modem's trouble.
OUTCOMES = (
    Outcome("accepted", (), None,
            "sent once every part's +CMGS is stored", "serves the next message", "message-sent", "_sent"),
    Outcome("stopping", (_Stopping,), None,
            "given back to the queue before its next part is written", "closed as the worker stops",
            "message-given-back", "_given_back"),
    Outcome("lease lapsed before the body", (_LeaseLapsed,), None,
            "given back to the queue unless another host took it over; nothing of the part was written",
            "takes nothing more until the lease is renewed", "lease-lapsed-before-body", "_lease_lapsed"),
    Outcome("store trouble", (StoreUnavailable,), None,
            "what became of the part is owed to the store, written once it answers", "kept; the worker rests",
            "store-unavailable", "_store_trouble"),
    Outcome("in doubt", (SendInDoubtException,), None,
            "unknown (queued again with resend_unknown = always)", "closed, rests, connects again",
            "message-unknown", "_in_doubt"),
    Outcome("refused for the SIM's reason", (CmsError,), lambda error: refusals.classify(error).sim_level,
            "given back to the queue, due now (another modem sends it)", "unable, with the reason; a long rest",
            "modem-unable", "_not_now"),
    Outcome("refused by the network", (CmsError,), lambda error: permanent(error),
            "failed, the reason in last_error", "serves the next message", "message-failed", "_refused"),
    Outcome("temporary failure", (CmsError,), None,
            "queued again after retry.first, doubling up to retry.max, until it expires; given back, due now, "
            "when the modem climbs a rung", "serves the next message; refused in a row, climbs the ladder "
            "(sending/recovery.py): radio cycled, reset, rests, or unable",
            "message-retry", "_not_now"),
    Outcome("refused by the driver", (ValueError, TypeError), None,
            "failed: no modem will take it", "serves the next message", "message-failed", "_refused"),
    Outcome("port gone or modem failed", (GsmModemException, serial.SerialException, OSError), None,
            "queued again unless a body went out; a part the network accepted stays accepted",
            "closed, rests, connects again", "message-retry", "_modem_trouble"),
    Outcome("taken over", (Conflict,), None,
            "given back if no body went out, unless another host took it over: then it is the other's (said once)",
            "serves the next message", "message-taken-over", "_taken_over"),
    Outcome("anything else", (BaseException,), None,
            "given back if no body went out, else its part accepted or in doubt", "the worker ends",
            "worker-died", "_unexpected"),
)


def outcome_of(error: BaseException) -> Outcome:
    """The row of OUTCOMES that holds a send's error."""
    return next(outcome for outcome in OUTCOMES if outcome.kinds and isinstance(error, outcome.kinds)
                and (outcome.only is None or outcome.only(error)))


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
        # The calling code of the SIM's country ([incoming] country_code, else the IMSI's): a national
        # sender's number is written internationally with it before it is compared.
        self.country = None  # type: Optional[str]
        self.modem = None  # type: Optional[GsmModem]
        self.failures = 0  # the modem's failures in a row
        self.last_error = None  # type: Optional[str]
        self.resting_until = None  # type: Optional[float]
        self._wake = threading.Event()
        self._stopping = threading.Event()
        self._last_poll = time.monotonic()
        self._last_give_up = 0.0
        # Why the modem could not be brought up the last time it was tried; until the first try ends, that
        # it has not been: a port that takes its time to answer is no modem that can send yet.
        self.unable = "not connected yet"  # type: Optional[str]
        self.store_failures = 0  # the store's failures in a row, as this worker met them
        self._store_rested = 0.0  # how long the worker rested for them (seconds)
        # Store writes still to make, in order, each with the id of the message it is about (or None).
        self._owed = []  # type: List[Tuple[Callable[[], Any], Optional[str]]]
        self._conflicts = 0  # refusals in a row that no turn in between went without
        self._unsaved_modem = None  # type: Optional[ModemInfo]  # the modem's state the store could not take
        self._take_in_doubt = False  # a take failed with the store: it may have been committed all the same
        self.receiving = None  # type: Any  # receiving.keeping.Receiving, when the relay reads received messages
        self.ladder = recovery.Ladder()
        self.profiles = {}  # type: dict  # [modem_profiles]: a profile override by port (a pattern too) or IMEI
        self.step = None  # type: Optional[str]  # the rung being climbed (recovering), or "unable"
        self._come_back = threading.Event()  # set when the modem's port (re)appears: its rest ends at once
        self.memory_note = None  # type: Optional[str]  # its message memory full of what is not the relay's
        self._memory_looked = 0.0
        self.calling = None  # type: Any  # sending.calling.Calling, when escalating chains call through the modems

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
        self._come_back.set()

    def port_back(self, port: str) -> None:
        """The modem's port appeared (again, or under ``port``, where its IMEI answers): tried at once, not
        after the rest of its back-off."""
        if self.modem is None and not self.stopping:
            if port != self.port:
                self.log.event("info", "modem-moved", modem=self.modem_id, old_port=self.port, port=port)
                self.port = port
            self._come_back.set()
            self._wake.set()

    @property
    def can_send(self) -> bool:
        """Whether a message accepted now could go out through this modem: the worker runs and the modem
        came up the last time it was tried (a modem resting after a failed send will be tried again)."""
        return self.is_alive() and not self.stopping and self.unable is None and not self.ladder.doubted

    def run(self) -> None:
        try:
            with self.store.time_limit(STORE_WAIT):
                while not self._stopping.is_set():
                    try:
                        self._round()
                    except Conflict as refusal:
                        # Another host settled the message first (this host's lease lapsed meanwhile): it is
                        # theirs. The same refusal again rests the worker as a failing store would.
                        self._conflicts += 1
                        if self._conflicts == 1:
                            self.log.event("warning", "message-taken-over", modem=self.modem_id, error=str(refusal))
                        else:
                            self._stopping.wait(backoff.delay(self._conflicts - 1, STORE_REST_FIRST, STORE_REST_MAX))
                    except Exception as error:
                        trouble = store_error(error)
                        if trouble is None:
                            raise
                        self._store_failed(trouble)
                    else:
                        self._conflicts = 0
                        self._store_recovered()
                self._pay_owed_on_the_way_out()
        except BaseException as error:
            # A worker that dies says why in one log line (a traceback would break the log's one line per
            # event); the service's health shows it, and systemd's watchdog restarts the service.
            self.last_error = describe(error)
            self.log.event("error", "worker-died", modem=self.modem_id, error=self.last_error)
            try:
                self.store.upsert_modem(
                    ModemInfo(self.modem_id, self.port, self.imei, None, None, None, "absent", self.last_error, None,
                              self.failures)
                )
            except Exception:  # noqa: BLE001 - the store may be what failed; the log has it
                pass
        finally:
            self._close()

    def _round(self) -> None:
        """One turn of the loop: what is owed to the store, the modem brought up, one message sent (or the
        reports read, or a wait while there is nothing to send). A store error ends the turn."""
        self._pay_owed()
        if self.modem is None:
            self._rest()
            if self._stopping.is_set() or not self._connect():
                return
        self._wake.clear()
        if time.monotonic() - self._last_poll > REPORT_POLL_EVERY and self._awaiting_reports():
            # A busy modem still hands over its reports, between two messages.
            self._collect_reports(0.0)
            if self.modem is None:
                return
        if self.receiving is not None:
            self.receiving.between_sends()
            if self.modem is None:
                return
        if self.calling is not None:   # a call asked for goes before the next message, as a message would
            self.calling.between_sends()
            if self.modem is None:
                return
        if not self.store.lease_holds(self.store.renewed_at):
            # This host's lease has run out by its own clock (its renewal is late, or came back late): no
            # message is taken until the lease keeper renews it, since no body could be written meanwhile.
            self._wake.wait(LEASE_LOOK_EVERY)
            return
        if self._take_in_doubt:
            # A take whose commit went unanswered may have taken a message: this worker holds none now, so
            # whatever the store says it has in hand goes back to the queue (or is in doubt).
            self.store.settle_orphans(self.modem_id)
        self._take_in_doubt = True
        claim = self.store.claim_next(self.modem_id, plan_parts)
        self._take_in_doubt = False
        if claim is None:
            self._idle()
            return
        faults.reach("taken")
        self._send(claim)

    # -- the store's hiccups ------------------------------------------------------------------------

    def _write(self, call: Callable[[], Any], about: Optional[str] = None) -> Any:
        """Makes a store write the truth about a message rests on; when the store fails, the write is owed
        (made first thing once the store answers again, after the writes owed before it). Its result, or
        None when it is owed. ``about``: the id of the message the write is about."""
        if not self._owed:
            try:
                return call()
            except Conflict as refusal:  # another host settled the message first: its outcome stands
                self._said_taken_over(about, refusal)
                return None
            except Exception as error:
                trouble = store_error(error)
                if trouble is None:
                    raise
                self.log.event("warning", "store-write-owed", modem=self.modem_id, error=str(trouble))
        self._owed.append((call, about))
        return None

    def _pay_owed(self) -> None:
        """Makes the owed writes in order, then saves the modem's last state; raises the store's error
        when it still fails (the rest waits for the next turn)."""
        while self._owed:
            call, about = self._owed[0]
            try:
                call()
            except Conflict as refusal:
                # Another host settled the message meanwhile (this host's lease lapsed while the store was
                # away): its outcome stands, and nothing more of that message is owed by this one.
                self._owed = [(c, a) for c, a in self._owed[1:] if about is None or a != about]
                self._said_taken_over(about, refusal)
                continue
            self._owed.pop(0)
        if self._unsaved_modem is not None:
            self.store.upsert_modem(self._unsaved_modem)
            self._unsaved_modem = None

    def _said_taken_over(self, message_id: Optional[str], refusal: BaseException) -> None:
        self.log.event("warning", "message-taken-over", id=message_id or "-", modem=self.modem_id, error=str(refusal))

    def _store_recovered(self) -> None:
        """A turn went by without the store failing and nothing is owed: the store's back-off starts over."""
        if self.store_failures and not self._owed and self._unsaved_modem is None:
            self.log.event("info", "store-recovered", modem=self.modem_id, failures=self.store_failures,
                           rested="%.2f" % self._store_rested)
            self.store_failures = 0
            self._store_rested = 0.0

    def _store_failed(self, trouble: StoreUnavailable) -> None:
        """The store failed (not the modem): the worker rests longer each time in a row, then tries again."""
        self.store_failures += 1
        # A commit the server answered may still be gone (one made without waiting for the disk, when the
        # server died or its standby took over): before its next take, the worker settles whatever the
        # store says it has in hand, since it holds nothing then.
        self._take_in_doubt = True
        rest = backoff.delay(self.store_failures, STORE_REST_FIRST, STORE_REST_MAX)
        if self.store_failures == 1:  # said once an outage; store-recovered tells its end
            self.log.event("warning", "store-unavailable", modem=self.modem_id, seconds="%.2f" % rest,
                           owed=len(self._owed), error=str(trouble))
        self._store_rested += rest
        self._stopping.wait(rest)

    def _pay_owed_on_the_way_out(self) -> None:
        """A last try at the owed writes when the service stops; what stays unwritten is what a restart
        finds (a part being submitted reads `unknown`, a taken message is queued again)."""
        if not self._owed and self._unsaved_modem is None:
            return
        try:
            self._pay_owed()
        except Exception as error:  # noqa: BLE001 - the store's trouble, said once; the restart recovers
            self.log.event("warning", "store-writes-unmade", modem=self.modem_id, owed=len(self._owed),
                           error=describe(error))

    def note_modem(self, info: ModemInfo) -> None:
        """Saves the modem's state; one the store cannot take now is saved with the next owed writes."""
        self._unsaved_modem = info
        if self._owed:
            return
        try:
            self.store.upsert_modem(info)
        except Exception as error:
            if store_error(error) is None:
                raise
            return
        self._unsaved_modem = None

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
            if self.receiving is not None:
                self.country = self.receiving.settings.country_code or country_of_imsi(_quietly(lambda: opened.imsi))
            signal = opened.waitForNetworkCoverage(self.settings.network_timeout)
            registration = _quietly(lambda: opened.registration)
        except Exception as error:
            if modem is not None:
                modem.close()
            self.unable = describe(error)
            if isinstance(error, PortInUseError):
                self.unable = recovery.port_held(self.port, error.holder)
            self._failed(error)
            return False
        self.modem = opened
        self.failures = 0
        self.last_error, self.resting_until, self.unable, self.step = None, None, None, None
        self.ladder.came_up()
        self.note_modem(
            ModemInfo(self.modem_id, self.port, self.imei, "ready", registration, signal, "ready", None, None)
        )
        if self.receiving is not None:
            # Its AT+CNMI set at once: a message that comes before that is stored without a word, and is
            # read only at the next connection (and only from a SIM that is the relay's).
            self.receiving.collect()
            if self.modem is None:
                return False
        # In dBm as the page and /metrics say it; AT+CSQ's own number beside it, as /v1/modems gives it.
        self.log.event("info", "modem-ready", modem=self.modem_id, port=self.port, signal_dbm=signal_dbm(signal),
                       rssi=signal)
        return True

    def _open(self, port: str) -> GsmModem:
        modem = GsmModem(port, submit_timeout=self.settings.submit_timeout, lock_timeout=LOCK_WAIT,
                         profile=self._profile(port), on_wait=functools.partial(recovery.held, self),
                         **(self.receiving.modem_options() if self.receiving is not None else {}))
        try:
            modem.connect(self._pin)
        except IncorrectPinError:
            # Trying the refused PIN again would use up the SIM's last attempts and lock it (PUK):
            # from now on the modem is connected without it, and rests until someone fixes the PIN.
            self._pin = None
            raise
        return modem

    def _profile(self, port: str) -> Optional[dict]:
        return recovery.profile_for(self.profiles, port, self.imei)

    def _failed(self, error: BaseException) -> None:
        """The modem failed (not the message): it rests longer each time in a row."""
        self.failures += 1
        self.last_error = self.unable if isinstance(error, PortInUseError) else describe(error)
        rest = backoff.delay(self.failures, self.settings.modem_rest_first, self.settings.modem_rest_max)
        self.resting_until = time.time() + rest
        self.note_modem(
            ModemInfo(self.modem_id, self.port, self.imei, None, None, None, "resting", self.last_error, self.resting_until,
                      self.failures)
        )
        self.log.event("warning", "modem-resting", modem=self.modem_id, port=self.port, seconds="%.1f" % rest, error=self.last_error)

    def _rest(self) -> None:
        """Waits out the modem's rest, if it has one; only stopping cuts it short."""
        if self.resting_until is not None:
            self._come_back.wait(max(0.0, self.resting_until - time.time()))
            self._come_back.clear()

    def modem_failed(self, error: BaseException, reopen: bool = True) -> None:
        """The modem failed under a read of the worker's own or of its helpers' (receiving, its recovery, its
        idle look): it is closed, and rests longer each time in a row before the next round connects again
        (``reopen`` as close_modem's)."""
        self.close_modem(reopen)
        self._failed(error)

    @property
    def sim_pin(self) -> Optional[str]:
        """The PIN the modem is connected with (its recovery enters it again after a reset)."""
        return self._pin

    def close_modem(self, reopen: bool = True) -> None:
        """Closes a modem that failed; the next round connects again (and rests first): the ladder's first
        rung, for a modem that stopped answering or whose port went (counted unless ``reopen`` is False)."""
        was_open = self.modem is not None
        self._close()
        if reopen and was_open and not self.stopping:
            recovery.reopening(self)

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
                renewed_at = self.store.renewed_at  # the lease the mark is made under (or a later one)
                _as_store_error(self.store.part_submitting, message.id, part, self.modem_id)
                faults.reach("before-body")
                if not self.store.lease_holds(renewed_at):
                    raise _LeaseLapsed(part)
                writing[0] = part
            elif event == "accepted":
                faults.reach("after-cmgs")
                _as_store_error(self.store.part_accepted, message.id, part, reference, last=part == count - 1)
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
        except BaseException as error:
            outcome = outcome_of(error)
            getattr(self, outcome.handler)(message, count, writing, error)
        else:
            self._sent(message, count, writing, None)

    # What each outcome of OUTCOMES does. ``writing`` holds the part marked as being submitted whose
    # answer is not stored yet (None: nothing of the current part was written).

    def _sent(self, message: Any, count: int, writing: List[Optional[int]], error: None) -> None:
        self.failures = 0
        if self.ladder.climbing:
            self.log.event("info", "modem-recovered", modem=self.modem_id, port=self.port)
        self.ladder.accepted()
        self.log.event("info", "message-sent", id=message.id, parts=count, modem=self.modem_id)

    def _given_back(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        self._write(lambda: self.store.give_back(message.id, None), message.id)
        self.log.event("info", "message-given-back", id=message.id, reason="stopping")

    def _store_trouble(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        # The store failed around a part, not the modem: what became of the part is owed to the store.
        self._owe_settlement(message.id, count, writing, error)
        raise error

    def _in_doubt(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        sent = getattr(error, "sentSms", None)
        part = getattr(sent, "doubtfulPart", None) if sent is not None else None
        doubtful = part if part is not None else writing[0]
        self._write(functools.partial(self.store.part_in_doubt, message.id, doubtful, describe(error)), message.id)
        self.log.event("warning", "message-unknown", id=message.id, part=part, modem=self.modem_id, error=describe(error))
        if self.settings.resend_unknown == "always":
            self._write(lambda: _unless_conflict(self.store.resend, message.id), message.id)
        self.modem_failed(error)

    def _refused(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        self._write(functools.partial(self.store.fail, message.id, describe(error)), message.id)
        self.log.event("warning", "message-failed", id=message.id, error=describe(error))

    def _not_now(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        # Refused before its body went out: the modem's ladder says whether this is the modem's trouble.
        assert isinstance(error, CmsError)
        step = self.ladder.refused(error, message.to)
        if step is None:
            self._retry(message.id, message.attempts, error)
            return
        # The modem's fault, not the message's: back to the queue, due now, for any modem that can send
        # (its attempt was counted when it was taken).
        self._write(functools.partial(_unless_conflict, self.store.give_back, message.id, describe(error)))
        self.log.event("info", "message-given-back", id=message.id, reason=step.name)
        recovery.climb(self, step, error)

    def _modem_trouble(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        # Nothing of the current part was written (the driver says "may have been sent" otherwise),
        # unless the network took it and the error came after, before its answer was stored.
        if self._settle_writing(message.id, count, writing, error):
            self._retry(message.id, message.attempts, error)
        # A modem that answers but shows no prompt again after it was opened anew: its ladder's next step.
        step = self.ladder.no_prompt(error) if self.modem is not None else None
        if step is not None:
            recovery.climb(self, step, error)
            return
        self.modem_failed(error)

    def _taken_over(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        # Refused before a body went out (this host's lease had lapsed): still this host's unless
        # another took it over, so it goes back to the queue; refused after, it is the other's. Said once.
        if writing[0] is None:
            self._write(functools.partial(_unless_conflict, self.store.give_back, message.id, describe(error)),
                        message.id)
        self._said_taken_over(message.id, error)

    def _lease_lapsed(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        # Marked, not written: back to the queue unless another host took it over meanwhile.
        self.log.event("warning", "lease-lapsed-before-body", id=message.id, part=error.args[0],
                       modem=self.modem_id, error="this host's lease ran out by its own clock: nothing written")
        self._write(functools.partial(_unless_conflict, self.store.give_back, message.id,
                                      "this host's lease ran out before the body was written"), message.id)

    def _unexpected(self, message: Any, count: int, writing: List[Optional[int]], error: BaseException) -> None:
        # Once a part was marked as being submitted, its answer is stored or it is in doubt: giving the
        # message back would send that part again.
        if writing[0] is None:
            self._write(functools.partial(self.store.give_back, message.id, describe(error)), message.id)
        elif not getattr(getattr(error, "sentSms", None), "inDoubt", False):
            self._settle_writing(message.id, count, writing, error, in_doubt=True)
        else:
            doubtful = writing[0]
            self._write(functools.partial(self.store.part_in_doubt, message.id, doubtful, describe(error)), message.id)
        raise error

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
            self._write(functools.partial(self.store.part_accepted, message_id, part, reference, last=part == count - 1),
                        message_id)
            writing[0] = None
            return part < count - 1
        if in_doubt:
            self._write(lambda: self.store.part_in_doubt(message_id, part, describe(error)), message_id)
            return False
        return True

    def _owe_settlement(self, message_id: str, count: int, writing: List[Optional[int]], error: StoreUnavailable) -> None:
        """After the store failed during a send: a part whose +CMGS came is accepted (the message given back
        to resume at its next part), one marked as being submitted without an answer is in doubt, and a
        message none of whose current part was written is given back. Each write owed if the store still fails."""
        part = writing[0]
        if part is None:
            # Nothing of the current part was written (its "submitting" mark is what failed, or came before).
            self._write(lambda: self.store.give_back(message_id, describe(error)), message_id)
            return
        if self._settle_writing(message_id, count, writing, error, in_doubt=True):
            self._write(lambda: self.store.give_back(message_id, describe(error)), message_id)

    def _retry(self, message_id: str, attempts: int, error: BaseException) -> None:
        wait = backoff.delay(attempts, self.settings.retry_first, self.settings.retry_max)
        state = self._write(lambda: self.store.retry_later(message_id, describe(error), wait), message_id)
        self.log.event("warning", "message-expired" if state == "expired" else "message-retry", id=message_id,
                 seconds="%.1f" % wait, error=describe(error))

    # -- between sends -----------------------------------------------------------------------------

    def _idle(self) -> None:
        if self._port_gone():
            return
        if time.monotonic() - self._memory_looked > memory_full.MEMORY_EVERY:
            self._memory_looked = time.monotonic()
            memory_full.look_at_memory(self)
            if self.modem is None:
                return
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

    def _port_gone(self) -> bool:
        """An idle modem's device that is no longer there (unplugged) is noticed now, not at the next send:
        the modem is closed and looked for again, and the service's health says so meanwhile."""
        if not self.port.startswith("/") or os.path.exists(self.port):
            return False
        error = OSError("the port %s is gone" % self.port)
        self.close_modem()
        self.unable = describe(error)
        self._failed(error)
        return True

    def _awaiting_reports(self) -> bool:
        return self.settings.report_listen and self.store.awaiting_reports(
            self.modem_id, in_doubt_since=time.time() - self.settings.max_expiry)

    def _collect_reports(self, timeout: float) -> None:
        """Files the status reports that came (during the sends too: the driver keeps those) under their parts."""
        self._last_poll = time.monotonic()
        modem = self.modem
        assert modem is not None
        try:
            reports = modem.pollStatusReports(timeout)
        except (GsmModemException, serial.SerialException, OSError) as error:
            self.modem_failed(error)
            return
        for report in reports:
            # Read from the modem is deleted from it: a report the store cannot take now is owed, not lost.
            matched = self._write(functools.partial(
                _unless_conflict, self.store.record_report,
                self.modem_id, report.reference, report.number or "", report.deliveryStatus, report.outcome,
                taken_at=report.timeSent.timestamp(),  # timezone-aware: no local-time guess
            ))
            self.log.event("info", "report", modem=self.modem_id, reference=report.reference, outcome=report.outcome,
                           id=matched or "-")


def _as_store_error(call: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Runs a store call inside the driver's onPart; the store's trouble comes out as StoreUnavailable, so
    the send's handler knows it from the modem's."""
    try:
        return call(*args, **kwargs)
    except StoreUnavailable:
        raise
    except Exception as error:
        trouble = store_error(error)
        if trouble is None:
            raise
        raise trouble from error


def _unless_conflict(call: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """The call's result; None when the message moved on meanwhile (resent, cancelled, settled elsewhere)."""
    try:
        return call(*args, **kwargs)
    except Conflict:
        return None


def _quietly(read: Callable[[], Any]) -> Any:
    try:
        return read()
    except GsmModemException:
        return None
