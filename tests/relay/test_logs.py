"""The log's lines: the time first outside journald, none under it (the journal has its own)."""

import io
import re

import pytest

from sms_relay_server.logs import Log

pytestmark = pytest.mark.once


@pytest.mark.parametrize("journal, pattern", [
    (None, r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info accepted id=17 text=\"a b\"\n"),
    ("8:1234", r"info accepted id=17 text=\"a b\"\n"),
])
def test_the_time_comes_first_unless_journald_reads_the_log(monkeypatch, journal, pattern):
    if journal is None:
        monkeypatch.delenv("JOURNAL_STREAM", raising=False)
    else:
        monkeypatch.setenv("JOURNAL_STREAM", journal)
    stream = io.StringIO()
    Log(stream).info("accepted", id=17, text="a b")
    assert re.fullmatch(pattern, stream.getvalue()), stream.getvalue()
