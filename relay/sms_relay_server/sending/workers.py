"""The Relay: one worker thread per modem around the shared queue. It starts them (finding the ports that
can send when none are named), wakes them when a message is accepted, knows a modem again by its IMEI
when it comes back under another name, and stops them within a bound.

Named ports may be patterns (/dev/ttyUSB*, /dev/serial/by-id/usb-*-if02-port0). The port names are
watched (every WATCH_EVERY seconds, a glob and nothing more): a name that appears is probed once, and a
modem found there is served at once: by the worker that lost it (same IMEI, its rest cut short), else by a
new worker, when a pattern or no name at all was given."""

from __future__ import annotations

import glob
import os
import threading
import time
from typing import Any, Callable, List, Optional, Tuple

from gsmmodem.exceptions import GsmModemException
from gsmmodem.modem import GsmModem

from .leases import LeaseKeeper
from .memory_full import blocked_note
from ..models import RelaySettings
from ..receiving.keeping import Receiving
from ..store import Store
from .worker import STORE_WAIT, Worker

# A port probed for a modem gets this long to answer AT.
PROBE_TIMEOUT = 2.0
# How often queued messages are checked for expiry apart from the workers, which find the expired
# ones only when they take the next message: with every modem away nothing would.
EXPIRY_SWEEP_EVERY = 5.0
# How often the port names are looked at for one that appeared.
WATCH_EVERY = 0.5


def is_pattern(name: str) -> bool:
    return any(mark in name for mark in "*?[")


def default_candidates() -> List[str]:
    from gsmmodem.cli.candidates import candidate_ports

    return candidate_ports()


class Relay:
    def __init__(
        self,
        store: Store,
        ports: Optional[List[str]],
        settings: RelaySettings,
        pin: Optional[str],
        log: Any,
        candidates: Callable[[], List[str]] = default_candidates,
    ) -> None:
        self.store = store
        self.ports = list(ports) if ports else None
        self.settings = settings
        self._pin = pin
        self.log = log
        self.candidates = candidates
        self.workers = []  # type: List[Worker]
        self._lock = threading.Lock()
        self._discovery = None  # type: Optional[threading.Thread]
        self._stopping = False
        self._stopped = threading.Event()
        self._sweeper = None  # type: Optional[threading.Thread]
        self._listener = None  # type: Optional[threading.Thread]
        # On a database other hosts share: this host's lease, and the work of hosts whose lease lapsed.
        self.lease = LeaseKeeper(store, log, self.wake) if store.shared else None


        # (IncomingSettings, on_kept, acks): each worker reads received messages, and tells on_kept of each
        # new one; with acks, an ACK among them is noted for the silencer.
        self.incoming = None  # type: Optional[Tuple[Any, Callable[[], None], bool]]
        self.profiles = {}  # type: dict  # [modem_profiles]: by port (or pattern) or IMEI
        self._watcher = None  # type: Optional[threading.Thread]
        # (silences,): each worker serves escalating chains' calls (sending/calling.py); with silences, a call
        # counted as an ACK asks Alertmanager for the silence.
        self.calls = None  # type: Optional[Tuple[bool]]

    def __repr__(self) -> str:
        return "<Relay %d worker(s)>" % len(self.workers)

    def start(self) -> None:
        """Starts a worker per named port; without names, finds the ports that can send (in the background:
        probing silent ports takes seconds) and starts one on each. Messages in doubt are queued again now
        when the policy says so."""
        if self.settings.resend_unknown == "always":
            for message_id in self.store.resend_all_unknown():
                self.log.event("info", "message-resent", id=message_id, policy="always")
        self._sweeper = threading.Thread(target=self._sweep_expired, name="expiry", daemon=True)
        self._sweeper.start()
        if self.lease is not None:
            self.lease.start()
            # A message accepted on any host wakes this host's idle workers at once (the poll stays behind it).
            self._listener = threading.Thread(target=self.store.listen_for_queued, name="queue listener", daemon=True,
                                              args=(self.wake, self._stopped, self._listen_trouble))
            self._listener.start()
        seen = set(self._names())
        if self.ports is not None:
            for port in self.ports:
                if not is_pattern(port):
                    self._start_worker(port)
            self._discovery = threading.Thread(target=self._discover, name="modem discovery", daemon=True,
                                               args=(sorted(name for name in seen if name not in self.ports),))
        else:
            self._discovery = threading.Thread(target=self._discover, name="modem discovery", daemon=True,
                                               args=(sorted(seen),))
        self._discovery.start()
        self._watcher = threading.Thread(target=self._watch, name="port watcher", daemon=True, args=(seen,))
        self._watcher.start()

    def _names(self) -> List[str]:
        """The port names there are now: the named ports (those that exist) and what the patterns match,
        or every candidate port when none is named."""
        if self.ports is None:
            return self.candidates()
        names = []  # type: List[str]
        for port in self.ports:
            for name in (sorted(glob.glob(port)) if is_pattern(port) else [port] if os.path.exists(port) else []):
                if name not in names:
                    names.append(name)
        return names

    def _watch(self, seen: set) -> None:
        """Each port name that appears is tried at once (see the module's comment)."""
        while not self._stopped.wait(WATCH_EVERY):
            try:
                now = set(self._names())
            except OSError:
                continue
            for name in sorted(now - seen):
                self._appeared(name)
            seen = now

    def _appeared(self, name: str) -> None:
        with self._lock:
            workers = list(self.workers)
        for worker in workers:
            if worker.port == name and worker.modem is None:
                worker.port_back(name)  # its own port is back: no need to ask who is there
                return
        if any(worker.port == name for worker in workers):
            return
        imei = self._probe(name)
        if imei is None:
            return
        for worker in workers:
            if imei and worker.imei == imei:
                if worker.modem is None:
                    worker.port_back(name)
                return
        if self.ports is None or any(is_pattern(port) for port in self.ports):
            self.log.event("info", "modem-appeared", port=name, imei=imei or "-")
            self._start_worker(name)

    def _listen_trouble(self, error: Optional[str]) -> None:
        if error is None:
            self.log.event("info", "queue-listening")
        else:
            self.log.event("warning", "queue-not-listening", error=error,
                           reason="idle workers look at the queue every second meanwhile")

    def _sweep_expired(self) -> None:
        failing = False  # the last sweep failed: said once an outage
        while not self._stopped.wait(EXPIRY_SWEEP_EVERY):
            try:
                with self.store.time_limit(STORE_WAIT):   # a held database must not keep the others waiting
                    expired = self.store.expire_due()
            except Exception as error:  # noqa: BLE001 - the database's trouble shows in healthz; try again
                if not failing:
                    self.log.event("warning", "expiry-sweep-failed", error="%s: %s" % (type(error).__name__, error))
                failing = True
                continue
            failing = False
            if expired:
                self.log.event("info", "messages-expired", count=expired)

    def _start_worker(self, port: str) -> None:
        with self._lock:
            if self._stopping:
                return
            worker = Worker(port, self.store, self.settings, self._pin, self.log, self.find_port)
            worker.profiles = self.profiles
            if self.incoming is not None:
                worker.receiving = Receiving(worker, *self.incoming)
            if self.calls is not None:
                from .calling import Calling

                worker.calling = Calling(worker, self._calls_elsewhere, self.calls[0], self.wake)
            self.workers.append(worker)
        worker.start()

    def _discover(self, names: List[str]) -> None:
        found = [port for port in names if self._probe(port) is not None]
        if not found and self.ports is None:
            self.log.event("warning", "no-modem", reason="no port answered as a modem that can send")
        for port in found:
            self._start_worker(port)

    def _probe(self, port: str) -> Optional[str]:
        """The IMEI of the modem that answers on ``port`` ("" when it does not tell), None when none does."""
        modem = GsmModem(port, probe_timeout=PROBE_TIMEOUT, lock_timeout=0.0)
        try:
            modem.connect(self._pin)
            try:
                return modem.imei or ""
            except GsmModemException:
                return ""
        except Exception:  # not a modem, busy, gone: not ours to use
            return None
        finally:
            modem.close()

    def find_port(self, imei: str, asking: Worker) -> Optional[str]:
        """The port where the modem with ``imei`` answers now, among those no other worker holds."""
        with self._lock:
            held = {worker.port for worker in self.workers if worker is not asking}
        names = self._names()
        names += [port for port in self.candidates() if port not in names]
        for port in names:
            if port not in held and port != asking.port and self._probe(port) == imei:
                return port
        return None

    def wake(self) -> None:
        """A message was accepted: the idle workers look now rather than at their next round."""
        for worker in list(self.workers):
            worker.wake()

    def stop(self, timeout: float) -> None:
        """Lets each part in flight finish (no new part starts), then closes the modems; returns within
        ``timeout`` seconds even if a modem has not answered by then."""
        deadline = time.monotonic() + timeout
        with self._lock:
            self._stopping = True
            workers = list(self.workers)
        self._stopped.set()
        for worker in workers:
            worker.stop()
        for worker in workers:
            worker.join(max(0.0, deadline - time.monotonic()))
            if worker.is_alive():
                self.log.event("warning", "worker-not-stopped", modem=worker.modem_id, bound=timeout)
        if self.lease is not None:
            self.lease.stop()
            if not any(worker.is_alive() for worker in workers):
                try:  # nothing in hand: the others need not wait for the lease to lapse
                    self.store.release_lease()
                except Exception as error:  # noqa: BLE001 - it lapses by itself then
                    self.log.event("warning", "lease-not-released", error="%s: %s" % (type(error).__name__, error))

    def healthy(self) -> bool:
        """No worker has died: what systemd's watchdog asks (a restart mends a dead worker). A resting modem,
        a missing one or a store that cannot be written is not a hung service, and a restart would not mend it."""
        return all(worker.is_alive() or worker.stopping for worker in list(self.workers))

    def notes(self) -> List[str]:
        """What stands in the way of the modems' work without stopping their sends (a message memory full of
        what is not the relay's), one sentence each: /healthz's detail."""
        notes = [worker.memory_note or blocked_note(worker) for worker in list(self.workers)]
        return [note for note in notes if note]

    def can_call(self) -> Tuple[bool, str]:
        """Whether a modem may place an escalating step's calls now (one not known to lack voice), and why
        not when none can."""
        workers = list(self.workers)
        if any(self._may_call(worker) for worker in workers):
            return True, ""
        if not workers:
            return False, "no modem was found"
        return False, "no modem can call (%s)" % "; ".join(
            "%s: %s" % (worker.port, "no voice" if worker.can_send else (worker.unable or "stopping"))
            for worker in workers)

    @staticmethod
    def _may_call(worker: Worker) -> bool:
        return worker.can_send and worker.calling is not None and worker.calling.voice is not False

    def _calls_elsewhere(self, asking: Worker) -> bool:
        return any(self._may_call(worker) for worker in list(self.workers) if worker is not asking)

    def wake_calls(self) -> None:
        """A step asked for calls: every worker looks for them at its next turn, now."""
        for worker in list(self.workers):
            if worker.calling is not None:
                worker.calling.nudge()
            worker.wake()

    def cannot_send(self) -> Optional[str]:
        """Why a message accepted now could not go out through any modem, as one sentence; None when one can."""
        workers = list(self.workers)
        if not workers:
            if self._discovery is not None and self._discovery.is_alive():
                return "No modem has been found yet; the ports are still being probed."
            return "No modem was found that can send."
        if not self.healthy():
            return "The modem workers are not running."
        if any(worker.can_send for worker in workers):
            return None
        reasons = "; ".join("%s: %s" % (worker.port, worker.unable or worker.last_error or "stopping")
                            for worker in workers)
        return "No modem can send (%s)." % reasons.rstrip(".")

    def cannot_receive(self) -> Optional[str]:
        """Why no modem receives anything more, as one sentence; None while one can (or none reads). A
        modem whose memory is full of entries the relay may not delete (read by a person, sent, drafts)
        receives nothing: the network holds every message back until someone makes room."""
        readers = [worker for worker in list(self.workers) if worker.receiving is not None]
        if not readers or not all(worker.receiving.stopped for worker in readers):
            return None
        details = "; ".join("%s: %s %d of %d, %d it may not delete" % (
            worker.modem_id, worker.receiving.memory.name, worker.receiving.memory.used,
            worker.receiving.memory.total, worker.receiving.memory.others) for worker in readers)
        return ("No modem can receive: the message memory is full of entries the relay may not delete (%s)."
                % details)

    def health_problem(self) -> Optional[str]:
        """What /healthz answers 503 for: no modem can send, or none can receive."""
        return self.cannot_send() or self.cannot_receive()
