"""Decoder for SMS-SUBMIT PDUs as a client hands them to ``AT+CMGS`` in PDU mode.

Follows 3GPP TS 23.040 (9.2.2.2 SMS-SUBMIT, 9.2.3 fields) and TS 23.038 (data
coding scheme, GSM 7-bit alphabet). The encoder used by the tests lives apart, in
``modemsim.encoder``, so that one cannot hide the other's mistakes.

``decode_submit(hex_text, tpdu_length)`` returns a :class:`Submit` or raises
:class:`PduError` (which the modem answers with ``+CMS ERROR: 304``).
"""

from __future__ import annotations

import binascii
import datetime
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union

from . import gsm7

GSM7 = "gsm7"
EIGHT_BIT = "8bit"
UCS2 = "ucs2"

_SEMI_OCTET_DIGITS = "0123456789*#abc"


class PduError(ValueError):
    """The PDU is malformed, truncated, too long or not an SMS-SUBMIT."""


@dataclass
class Address:
    number: str  # "+" and digits for international numbers, text for alphanumeric ones
    toa: int  # type of address octet, e.g. 0x91 (145) or 0x81 (129)


@dataclass
class Concat:
    reference: int
    total: int
    sequence: int
    bits: int  # 8 or 16: the size of the reference


@dataclass
class Validity:
    """TP-VP. ``format`` is "relative", "absolute" or "enhanced"."""

    format: str
    period: Optional[datetime.timedelta] = None  # relative and enhanced-relative forms
    expiry: Optional[datetime.datetime] = None  # absolute form, timezone-aware
    raw: bytes = b""


@dataclass
class Submit:
    smsc: Optional[Address]
    first_octet: int
    mr: int
    destination: Address
    pid: int
    dcs: int
    encoding: str
    validity: Optional[Validity]
    text: str
    user_data: bytes  # TP-UD without the header, as sent (septets are unpacked one a byte)
    headers: List[Tuple[int, bytes]] = field(default_factory=list)  # (IEI, data)
    concat: Optional[Concat] = None

    @property
    def reject_duplicates(self) -> bool:
        return bool(self.first_octet & 0x04)

    @property
    def status_report_request(self) -> bool:
        return bool(self.first_octet & 0x20)

    @property
    def reply_path(self) -> bool:
        return bool(self.first_octet & 0x80)


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def take(self, count: int, what: str) -> bytes:
        if count < 0 or self.pos + count > len(self.data):
            raise PduError(
                "truncated PDU: %s needs %d octets at offset %d, %d left"
                % (what, count, self.pos, len(self.data) - self.pos)
            )
        chunk = self.data[self.pos : self.pos + count]
        self.pos += count
        return chunk

    def octet(self, what: str) -> int:
        return self.take(1, what)[0]

    def remaining(self) -> int:
        return len(self.data) - self.pos


def _semi_octets(data: bytes, digits: int, what: str) -> str:
    out = []
    for index in range(digits):
        octet = data[index // 2]
        nibble = (octet >> 4) if index % 2 else (octet & 0x0F)
        if nibble == 0x0F:
            raise PduError("%s: filler F inside the digits" % what)
        out.append(_SEMI_OCTET_DIGITS[nibble])
    if digits % 2 and (data[-1] >> 4) != 0x0F:
        raise PduError("%s: odd digit count without the F filler" % what)
    return "".join(out)


def _number(digits: str, toa: int) -> str:
    return ("+" + digits) if (toa & 0x70) == 0x10 else digits


def _destination(reader: _Reader) -> Address:
    length = reader.octet("destination length")
    toa = reader.octet("destination type")
    if not toa & 0x80:
        raise PduError("destination type of address 0x%02X lacks bit 8" % toa)
    body = reader.take((length + 1) // 2, "destination digits")
    if (toa & 0x70) == 0x50:  # alphanumeric, GSM 7-bit packed
        text = gsm7.septets_to_text(gsm7.unpack_septets(body, length * 4 // 7))
        return Address(text, toa)
    return Address(_number(_semi_octets(body, length, "destination"), toa), toa)


def _smsc(reader: _Reader) -> Optional[Address]:
    length = reader.octet("SMSC length")
    if length == 0:
        return None
    if length > 11:
        raise PduError("SMSC length %d is over 11 octets" % length)
    toa = reader.octet("SMSC type")
    body = reader.take(length - 1, "SMSC digits")
    digits = len(body) * 2 - (1 if body and (body[-1] >> 4) == 0x0F else 0)
    return Address(_number(_semi_octets(body, digits, "SMSC"), toa), toa)


def relative_period(value: int) -> datetime.timedelta:
    """TP-VP relative format (TS 23.040 9.2.3.12.1)."""
    if value <= 143:
        return datetime.timedelta(minutes=(value + 1) * 5)
    if value <= 167:
        return datetime.timedelta(hours=12, minutes=(value - 143) * 30)
    if value <= 196:
        return datetime.timedelta(days=value - 166)
    return datetime.timedelta(weeks=value - 192)


def _bcd_pair(octet: int, what: str) -> int:
    low, high = octet & 0x0F, octet >> 4
    if low > 9 or high > 9:
        raise PduError("%s: octet %02X is not two decimal digits" % (what, octet))
    return low * 10 + high


def _absolute(raw: bytes) -> datetime.datetime:
    year, month, day, hour, minute, second = (_bcd_pair(o, "validity time") for o in raw[:6])
    tz = raw[6]
    if (tz & 0x07) > 9 or (tz >> 4) > 9:
        raise PduError("validity time zone octet %02X is malformed" % tz)
    quarters = (tz & 0x07) * 10 + (tz >> 4)
    offset = datetime.timedelta(minutes=15 * quarters) * (-1 if tz & 0x08 else 1)
    try:
        return datetime.datetime(
            2000 + year, month, day, hour, minute, second, tzinfo=datetime.timezone(offset)
        )
    except ValueError as exc:
        raise PduError("validity time is not a date: %s" % exc) from None


def _enhanced(raw: bytes) -> Validity:
    index = 0
    indicator = raw[0]
    while raw[index] & 0x80:  # extension bit: more functionality octets follow
        index += 1
        if index >= len(raw):
            raise PduError("enhanced validity: functionality octets overrun")
    index += 1
    kind = indicator & 0x07
    rest = raw[index:]
    period: Optional[datetime.timedelta] = None
    if kind == 0:
        period = None
    elif kind == 1 and rest:
        period = relative_period(rest[0])
    elif kind == 2 and rest:
        period = datetime.timedelta(seconds=rest[0])
    elif kind == 3 and len(rest) >= 3:
        hours, minutes, seconds = (_bcd_pair(o, "enhanced validity") for o in rest[:3])
        period = datetime.timedelta(hours=hours, minutes=minutes, seconds=seconds)
    else:
        raise PduError("enhanced validity format %d is reserved or truncated" % kind)
    return Validity("enhanced", period=period, raw=raw)


def _validity(reader: _Reader, vpf: int) -> Optional[Validity]:
    if vpf == 0:
        return None
    if vpf == 2:
        raw = reader.take(1, "validity period")
        return Validity("relative", period=relative_period(raw[0]), raw=raw)
    raw = reader.take(7, "validity period")
    if vpf == 3:
        return Validity("absolute", expiry=_absolute(raw), raw=raw)
    return _enhanced(raw)


def alphabet(dcs: int) -> str:
    """TS 23.038 section 4: which alphabet a data coding scheme selects."""
    group = dcs >> 4
    if group <= 0x7:  # general data coding (00xx) and automatic deletion (01xx)
        if dcs & 0x20:
            raise PduError("DCS %02X asks for compressed text, which is not supported" % dcs)
        return (GSM7, EIGHT_BIT, UCS2, GSM7)[(dcs >> 2) & 0x03]
    if group in (0xC, 0xD):
        return GSM7
    if group == 0xE:
        return UCS2
    if group == 0xF:
        return EIGHT_BIT if dcs & 0x04 else GSM7
    return GSM7  # reserved groups 1000..1011: read as the default alphabet


def _headers(udh: bytes) -> Tuple[List[Tuple[int, bytes]], Optional[Concat]]:
    items = []
    concat = None
    pos = 0
    while pos < len(udh):
        if pos + 2 > len(udh):
            raise PduError("user data header: element at %d is cut short" % pos)
        iei, length = udh[pos], udh[pos + 1]
        data = udh[pos + 2 : pos + 2 + length]
        if len(data) != length:
            raise PduError("user data header: element %02X overruns the header" % iei)
        items.append((iei, bytes(data)))
        pos += 2 + length
        if iei == 0x00 and length == 3:
            concat = Concat(data[0], data[1], data[2], 8)
        elif iei == 0x08 and length == 4:
            concat = Concat((data[0] << 8) | data[1], data[2], data[3], 16)
    # TS 23.040 9.2.3.24.1: a zero total or a sequence outside 1..total is ignored.
    if concat is not None and not (concat.total >= 1 and 1 <= concat.sequence <= concat.total):
        concat = None
    return items, concat


def _ucs2_text(data: bytes) -> str:
    if len(data) % 2:
        raise PduError("UCS2 user data has an odd octet count (%d)" % len(data))
    # A lone surrogate (a pair split between parts) shows as U+FFFD, as on a handset.
    return data.decode("utf-16-be", errors="replace")


def decode_submit(pdu: Union[str, bytes], tpdu_length: Optional[int] = None) -> Submit:
    """Decode hex text (or raw octets) of SMSC part + SMS-SUBMIT TPDU.

    ``tpdu_length`` is the ``<length>`` of ``AT+CMGS=<length>``: the TPDU octets,
    the SMSC part not counted. When given, it must match.
    """
    if isinstance(pdu, str):
        text = pdu.strip()
        try:
            data = binascii.unhexlify(text)
        except (binascii.Error, ValueError):
            raise PduError("PDU is not an even number of hex digits") from None
    else:
        data = bytes(pdu)
    reader = _Reader(data)
    smsc = _smsc(reader)
    if tpdu_length is not None and reader.remaining() != tpdu_length:
        raise PduError(
            "length %d given, but the TPDU after the SMSC part has %d octets"
            % (tpdu_length, reader.remaining())
        )
    first = reader.octet("first octet")
    if first & 0x03 != 0x01:
        raise PduError("message type indicator %d is not SMS-SUBMIT" % (first & 0x03))
    mr = reader.octet("message reference")
    destination = _destination(reader)
    pid = reader.octet("protocol identifier")
    dcs = reader.octet("data coding scheme")
    encoding = alphabet(dcs)
    validity = _validity(reader, (first >> 3) & 0x03)
    udl = reader.octet("user data length")

    if encoding == GSM7:
        if udl > 160:
            raise PduError("user data length %d septets is over 160" % udl)
        ud_octets = (udl * 7 + 7) // 8
    else:
        if udl > 140:
            raise PduError("user data length %d octets is over 140" % udl)
        ud_octets = udl
    if reader.remaining() != ud_octets:
        raise PduError(
            "user data length %d needs %d octets, %d follow" % (udl, ud_octets, reader.remaining())
        )
    ud = reader.take(ud_octets, "user data")

    headers: List[Tuple[int, bytes]] = []
    concat = None
    header_octets = 0
    if first & 0x40:
        if not ud:
            raise PduError("user data header indicated, but there is no user data")
        header_octets = ud[0] + 1
        if header_octets > len(ud):
            raise PduError("user data header length %d overruns the user data" % ud[0])
        headers, concat = _headers(ud[1:header_octets])

    if encoding == GSM7:
        skip = (header_octets * 8 + 6) // 7
        if skip > udl:
            raise PduError("user data header is longer than the user data length")
        septets = gsm7.unpack_septets(ud, udl)[skip:]
        body = bytes(septets)
        text = gsm7.septets_to_text(septets)
    else:
        body = ud[header_octets:]
        text = body.decode("latin-1") if encoding == EIGHT_BIT else _ucs2_text(body)

    return Submit(
        smsc=smsc,
        first_octet=first,
        mr=mr,
        destination=destination,
        pid=pid,
        dcs=dcs,
        encoding=encoding,
        validity=validity,
        text=text,
        user_data=body,
        headers=headers,
        concat=concat,
    )
