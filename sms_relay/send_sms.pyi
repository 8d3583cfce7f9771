# Types of sms_relay.send_sms, whose code lives in the package's shared object.
# Every name below is a module global that callers may rebind to configure it.
import glob as glob
import sys as sys
import time as time
from __future__ import print_function as print_function

import serial as serial
from gsmmodem.modem import GsmModem as GsmModem
from gsmmodem.modem import SentSms as SentSms

BAUDRATE: int
PIN: str | None

def serial_ports() -> list[str]: ...
def send_sms(phone_number: str, text: str) -> int: ...
