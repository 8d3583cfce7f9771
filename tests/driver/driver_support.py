"""Helpers for driving GsmModem against the simulated modem the way the extension does."""

import time

from gsmmodem.modem import GsmModem
from ptys import fds_open_on  # noqa: F401  (re-exported for the driver tests)


class Outcome:
    """How one connect / coverage / send / close run ended."""

    def __init__(self, stage, error, sent, seconds):
        self.stage = stage
        self.error = error
        self.sent = sent
        self.seconds = seconds


def connect_wait_send(port, number="+4915112345678", text="hello", pin=None, coverage_timeout=30, **options):
    """connect, waitForNetworkCoverage, sendSms, and close whatever happened."""
    started = time.monotonic()
    modem = GsmModem(port, 115200, **options)
    stage, error, sent = "connect", None, None
    try:
        modem.connect(pin)
        stage = "coverage"
        modem.waitForNetworkCoverage(coverage_timeout)
        stage = "send"
        sent = modem.sendSms(number, text, waitForDeliveryReport=False, deliveryTimeout=30)
        stage = "done"
    except Exception as caught:  # noqa: BLE001 - the outcome is what the tests look at
        error = caught
    finally:
        modem.close()
    return Outcome(stage, error, sent, time.monotonic() - started)


def send_like_the_extension(ports, number, text, pin=None, **options):
    """The sequence sms_relay.send_sms runs: the first port that connects and has
    coverage sends; a port that fails is dropped without close(); with none
    working, the last port's modem sends anyway. Returns the status."""
    modem = None
    for port in ports:
        modem = GsmModem(port, 115200, **options)
        try:
            modem.connect(pin)
            modem.waitForNetworkCoverage(30)
            break
        except Exception:  # noqa: BLE001 - the next port is tried
            continue
    try:
        sent = modem.sendSms(number, text, waitForDeliveryReport=False, deliveryTimeout=30)
        return sent.status
    finally:
        modem.close()
