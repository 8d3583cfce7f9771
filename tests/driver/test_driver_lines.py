"""Splitting the modem's byte stream into lines, whatever line ends and bytes it sends."""

import pytest

from gsmmodem.lines import LineBuffer


@pytest.mark.parametrize(
    "chunks, lines",
    [
        ([b"\r\nOK\r\n"], ["OK"]),
        ([b"\rOK\r"], ["OK"]),  # CR alone
        ([b"\nOK\n"], ["OK"]),  # LF alone
        ([b"\n\r+CSQ: 21,99\n\rOK\n\r"], ["+CSQ: 21,99", "OK"]),  # the wrong way round
        ([b"\r\n+CS", b"Q: 21", b",99\r", b"\n\r\nO", b"K\r\n"], ["+CSQ: 21,99", "OK"]),
        ([b"\x00\x00O\x00K\r\n"], ["OK"]),  # NUL padding
        ([b"\xff\xfe\x80garbage\r\nOK\r\n"], ["\ufffd\ufffd\ufffdgarbage", "OK"]),  # not UTF-8
        ([b"   \r\n\t\r\nOK  \r\n"], ["OK"]),  # blank lines dropped, spaces stripped
    ],
)
def test_lines(chunks, lines):
    buffer = LineBuffer()
    got = []
    for chunk in chunks:
        got.extend(buffer.feed(chunk))
    assert got == lines
    assert buffer.partial() == ""


def test_unterminated_prompt_stays_partial():
    buffer = LineBuffer()
    assert buffer.feed(b"\r\n> ") == []
    assert buffer.partial() == ">"
    assert buffer.feed(b"\r\n+CMGS: 7\r\n") == [">", "+CMGS: 7"]
