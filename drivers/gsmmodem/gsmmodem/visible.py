"""Text from the modem made safe to show a person.

A modem's answers end up on terminals and in logs: its name, its firmware,
the operator's name, error texts, the whole AT conversation with --verbose.
An escape sequence among them would recolour, move or rewrite what the
terminal shows (or set its title, or worse on some terminals), and a CR would
hide what came before it. Such characters are shown as Python's repr shows
them (ESC as \\x1b); letters of every script stay as they are.
"""

from __future__ import annotations


def visible(text: str) -> str:
    """``text`` with every character that str.isprintable refuses written as an escape."""
    if text.isprintable():
        return text
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)
