"""What the store raises when its database cannot do what was asked right now: locked or busy past the
wait allowed, the disk full, an I/O error. The connector turns its engine's own errors into these, so the
workers and the API handle every engine's hiccups alike. Nothing of a transaction that raised one is kept."""

from __future__ import annotations


class StoreUnavailable(Exception):
    """The database cannot be written (or read) now; trying again later may work. ``str()`` is one sentence
    without the final full stop."""


class StoreBusy(StoreUnavailable):
    """Another writer held the database longer than the wait allowed."""


class StoreFull(StoreUnavailable):
    """The disk (or the database's quota) is full: nothing more can be written until room is made."""


class StoreUnflushed(StoreUnavailable):
    """A change was committed but could not be confirmed on disk (the fsync failed): it may be stored."""


class Contention(StoreBusy):
    """The database ended a transaction to break a deadlock with another (or a serialization failure):
    nothing of it was stored, and running it again will work."""


class Conflict(Exception):
    """The message is not in a state that allows what was asked (someone else moved it first: a worker,
    a cancel, another host); the text says why, as one sentence. Not the database's trouble."""
