"""The worker's table of a send's outcomes: each kind of error the driver, the store or the service raises
takes the row meant for it, however the error classes nest (a doubt is a timeout is a modem error)."""

import pytest
import serial
from gsmmodem.exceptions import CmsError, IncorrectPinError, SendInDoubtException, TimeoutException

from sms_relay_server.sending import worker
from sms_relay_server.store import Conflict, StoreBusy, StoreUnavailable

pytestmark = pytest.mark.once


@pytest.mark.parametrize("error, outcome", [
    (worker._Stopping(), "stopping"),
    (worker._LeaseLapsed(0), "lease lapsed before the body"),
    (StoreUnavailable("disk I/O error"), "store trouble"),
    (StoreBusy("locked"), "store trouble"),
    (SendInDoubtException(message="no +CMGS"), "in doubt"),
    (CmsError("AT+CMGS", 1), "refused by the network"),
    (CmsError("AT+CMGS", 304), "refused by the network"),
    (CmsError("AT+CMGS", 331), "temporary failure"),
    (CmsError("AT+CMGS", 310), "refused for the SIM's reason"),  # no SIM: no message goes through this modem
    (CmsError("AT+CMGS", 28), "refused for the SIM's reason"),   # the network does not know the subscriber
    (CmsError("AT+CMGS", 41), "temporary failure"),
    (CmsError("AT+CMGS", 500), "temporary failure"),
    (CmsError("AT+CMGS", None), "temporary failure"),
    (ValueError("not a number"), "refused by the driver"),
    (TimeoutException(), "port gone or modem failed"),
    (IncorrectPinError(), "port gone or modem failed"),
    (serial.SerialException("gone"), "port gone or modem failed"),
    (OSError(5, "I/O error"), "port gone or modem failed"),
    (Conflict("the message was taken over"), "taken over"),
    (RuntimeError("a fault of the relay's own"), "anything else"),
    (KeyboardInterrupt(), "anything else"),
])
def test_each_error_takes_its_row(error, outcome):
    assert worker.outcome_of(error).name == outcome


def test_every_row_is_done_by_a_method_of_the_worker():
    names = [outcome.name for outcome in worker.OUTCOMES]
    assert len(names) == len(set(names))
    for outcome in worker.OUTCOMES:
        assert callable(getattr(worker.Worker, outcome.handler)), outcome.name
