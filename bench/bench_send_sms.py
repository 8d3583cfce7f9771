"""Per-call cost of send_sms against the plain-Python function a user would
otherwise write, both driving the same cheapest fakes.

    PYTHONPATH=<site with sms_relay> python3 bench/bench_send_sms.py

Prints the time per call of each and their ratio.  Target: send_sms at most half the time of the Python function."""

import functools
import sys
import timeit
import types

import sms_relay.send_sms as module


class Sent(dict):
    status = 0


# Every fake is a C callable, so that the functions' own work, not the
# fakes', is what the measurement shows.  dict.__new__ ignores its
# arguments, keywords included, and makes a Sent, whose status is 0.
MODEM = types.SimpleNamespace(
    connect=id,
    waitForNetworkCoverage=id,
    sendSms=functools.partial(dict.__new__, Sent),
    close=tuple,
)
PORTS = ["/dev/ttyUSB0"]
FAKES = {
    "serial_ports": PORTS.copy,
    "GsmModem": {"/dev/ttyUSB0": MODEM}.get,
    "BAUDRATE": 115200,
    "PIN": None,
}

PYTHON_SOURCE = '''
def send_sms(phone_number, text):
    modem = None
    for port in serial_ports():
        modem = GsmModem(port, BAUDRATE)
        try:
            modem.connect(PIN)
            modem.waitForNetworkCoverage(30)
        except Exception:
            continue
        break
    if not modem:
        raise Exception("Gsm Device Not Found")
    try:
        sentSms = modem.sendSms(phone_number, text,
                                waitForDeliveryReport=False, deliveryTimeout=30)
        status = sentSms.status
    finally:
        modem.close()
    return status
'''


def per_call(function, number=200_000, repeat=7):
    timer = timeit.Timer(lambda: function("+4915112345678", "disk full on db1"))
    return min(timer.repeat(repeat=repeat, number=number)) / number


def main():
    for name, value in FAKES.items():
        setattr(module, name, value)
    namespace = dict(FAKES)
    exec(PYTHON_SOURCE, namespace)
    assert module.send_sms("+1", "t") == namespace["send_sms"]("+1", "t") == 0

    native = per_call(module.send_sms)
    python = per_call(namespace["send_sms"])
    print(f"python {sys.version.split()[0]}")
    print(f"send_sms (C++)        {native * 1e9:8.1f} ns/call")
    print(f"send_sms (Python)     {python * 1e9:8.1f} ns/call")
    print(f"ratio C++/Python      {native / python:8.2f}  (target <= 0.50)")


if __name__ == "__main__":
    main()
