"""A modem's message memory full: it takes no reply (the network keeps it, without a word). Looked at every
MEMORY_EVERY seconds while the modem is idle: emptied of what the relay keeps when the SIM is the relay's,
else said in the log, on the page and in /healthz's detail while it lasts. The same look finds an idle
modem that stopped answering, before any message does."""

from __future__ import annotations

from typing import Any, Optional

import serial
from gsmmodem.exceptions import GsmModemException, TimeoutException

from .recovery import count

# How often an idle modem's message memories are read (one AT+CPMS?, never during a send); the same look
# finds an idle modem that stopped answering.
MEMORY_EVERY = 5.0


def look_at_memory(worker: Any) -> None:
    """A full message memory takes no reply (the network keeps it, without a word): emptied of what the
    relay keeps when the SIM is the relay's (a new connection's sweep keeps every entry, then deletes it),
    else said in the log, on the page and in /healthz's detail. ``worker.memory_note`` holds the sentence
    while it lasts."""
    from ..models import ModemInfo

    modem = worker.modem
    try:
        full = [(memory, total) for memory, used, total in modem.messageMemories if total and used >= total]
    except (TimeoutException, serial.SerialException, OSError) as error:
        # No answer at all: an idle modem that hung is found here, not at the next message.
        worker.modem_failed(error)
        return
    except GsmModemException:
        return  # a modem without AT+CPMS? (or not now): nothing to say
    note = None
    receiving = worker.receiving
    if full:
        names = ", ".join("%s (%d)" % entry for entry in full)
        if receiving is not None and receiving.settings.sim_is_ours:
            count(worker, "empty-memory")
            worker.log.event("warning", "modem-recovering", modem=worker.modem_id, port=worker.port,
                             step="empty-memory", why="its message memory %s is full: what it holds is kept, "
                             "then deleted" % names)
            worker.close_modem(reopen=False)
            return
        if receiving is None:
            note = ("The message memory %s of modem %s is full of messages that are not the relay's "
                    "(sim_is_ours = false): replies stop arriving until someone deletes them." % (names, worker.modem_id))
    # A worker that reads received messages reads its memory there too, and says its filling and emptying
    # once each (receiving/keeping.py: modem-memory-full, modem-memory-free; blocked_note for /healthz).
    if note != worker.memory_note:
        worker.memory_note = note
        if note is not None:
            worker.log.event("warning", "modem-memory-full", modem=worker.modem_id, port=worker.port, why=note)
        else:
            worker.log.event("info", "modem-memory-room", modem=worker.modem_id, port=worker.port)
        worker.note_modem(ModemInfo(worker.modem_id, worker.port, worker.imei, "ready", None, None, "ready", note,
                                     None, worker.failures))


def blocked_note(worker: Any) -> Optional[str]:
    """/healthz's sentence for a modem whose memory, as its receiving read it last, is full of entries the
    relay may not delete (None otherwise): replies stop arriving until someone deletes some."""
    receiving = worker.receiving
    memory = receiving.memory if receiving is not None else None
    if memory is None or not memory.blocked:
        return None
    return ("The message memory %s (%d) of modem %s is full of messages that are not the relay's "
            "(sim_is_ours = false): replies stop arriving until someone deletes them."
            % (memory.name, memory.total, worker.modem_id))
