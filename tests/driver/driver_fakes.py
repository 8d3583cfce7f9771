"""A scripted stand-in for pyserial's Serial, for tests of the driver's command handling.

It answers each command line written to it from a script, so a test can
put exactly the bytes a misbehaving modem sends in front of the reader.
"""

import time

import gsmmodem.modem
from gsmmodem.atport import AtPort


class Later:
    """An answer piece that arrives ``delay`` seconds after the command that caused it."""

    def __init__(self, delay, data):
        self.delay = delay
        self.data = data


class ScriptedSerial:
    """Serial-like object: ``write`` / ``read`` / ``in_waiting`` / ``reset_input_buffer`` / ``close``.

    ``script`` maps a command line (without its CR) to the bytes sent back:
    bytes to answer every time, or a list to answer successive sends in turn
    (no answer once it runs out). An answer may also be a Later, or a tuple of
    bytes and Later pieces. After a prompt, what is written up to Ctrl-Z
    is answered from the entry "<pdu>"; ESC at a prompt from "<esc>". A command
    not in the script gets no answer at all, like a silent port.
    ``chunk`` limits how many bytes one read returns (1: byte by byte).
    ``asleep_for`` plays a modem still starting up: for that many seconds after
    the port is made, what it is sent gets no answer at all.
    """

    def __init__(self, script=None, chunk=4096, timeout=0.02, asleep_for=0.0):
        self.script = dict(script or {})
        self.awake_at = time.monotonic() + asleep_for
        self.chunk = chunk
        self.timeout = timeout
        self.written = bytearray()
        self.lines = []  # command lines and PDUs received, in order
        self.is_open = True
        self._out = bytearray()
        self._later = []  # (due time, bytes), in order
        self._line = bytearray()
        self._at_prompt = False
        self._sent = {}

    # What the driver uses of pyserial's Serial.

    def write(self, data):
        assert self.is_open, "write on a closed port"
        self.written += data
        for value in data:
            self._take(bytes((value,)))
        return len(data)

    @property
    def in_waiting(self):
        self._deliver_due()
        return min(len(self._out), self.chunk)

    def read(self, size=1):
        self._deliver_due()
        if not self._out:
            wait = self.timeout
            if self._later:
                wait = min(wait, max(0.0, self._later[0][0] - time.monotonic()))
            time.sleep(wait)
            self._deliver_due()
            if not self._out:
                return b""
        size = min(size, self.chunk)
        data = bytes(self._out[:size])
        del self._out[:size]
        return data

    def reset_input_buffer(self):
        self._deliver_due()
        self._out.clear()

    def close(self):
        self.is_open = False

    # Test helpers.

    def push(self, data):
        """Bytes the modem sends on its own (unsolicited codes, late answers)."""
        self._out += data

    def _take(self, byte):
        if byte == b"\x1b":
            if self._at_prompt:
                self._at_prompt = False
                self._line.clear()
                self._answer("<esc>")
            return
        if self._at_prompt:
            if byte == b"\x1a":
                self._at_prompt = False
                pdu = self._line.decode("ascii")
                self._line.clear()
                self.lines.append(pdu)
                self._answer("<pdu>")
            else:
                self._line += byte
            return
        if byte == b"\r":
            line = self._line.decode("latin-1")
            self._line.clear()
            self.lines.append(line)
            answer = self._answer(line)
            if answer.rstrip().endswith(b">"):
                self._at_prompt = True
        elif byte != b"\n":
            self._line += byte

    def _answer(self, key):
        if time.monotonic() < self.awake_at:
            return b""
        entry = self.script.get(key)
        if isinstance(entry, list):
            index = self._sent.get(key, 0)
            self._sent[key] = index + 1
            entry = entry[index] if index < len(entry) else None
        pieces = entry if isinstance(entry, tuple) else (entry,)
        now = time.monotonic()
        immediate = b""
        for piece in pieces:
            if isinstance(piece, Later):
                self._later.append((now + piece.delay, piece.data))
                self._later.sort(key=lambda item: item[0])
            elif piece:
                self._out += piece
                immediate += piece
        return immediate

    def _deliver_due(self):
        now = time.monotonic()
        while self._later and self._later[0][0] <= now:
            self._out += self._later.pop(0)[1]


def at_port(script, **options):
    """An AtPort over a ScriptedSerial made with ``options``; (port, serial)."""
    serial = ScriptedSerial(script, **options)
    return AtPort(serial, "/dev/pts/fake"), serial


class NoLock:
    """The lock of a scripted port, which is no device to lock."""

    def __init__(self, port):
        pass

    def acquire(self, deadline, on_wait=None):
        pass

    def release(self):
        pass


def open_scripted(monkeypatch, serial):
    """Makes GsmModem.connect open ``serial`` (unlocked) whatever port it names."""
    monkeypatch.setattr(gsmmodem.modem, "_open_port", lambda port, baudrate, write_timeout: serial)
    monkeypatch.setattr(gsmmodem.modem, "PortLock", NoLock)
