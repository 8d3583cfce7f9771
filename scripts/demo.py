"""Sends one text message with sms_relay and shows what happened.

Without arguments the modem is the project's simulator on a pseudo-terminal:
glob is rebound on the module so that the port scan looks in the folder
where the simulator's port is linked, and everything else (the port probe
with pyserial, the AT conversation, the PDU) is the real thing.  With
--real NUMBER TEXT the message goes through the modem attached to this
machine, found by the ordinary scan of /dev/tty*."""

import argparse
import glob
import inspect
import os
import tempfile
import types

import sms_relay.send_sms as sms


def show_module() -> None:
    print(f"sms_relay.send_sms from {sms.__file__}")
    print(f"  BAUDRATE = {sms.BAUDRATE!r}, PIN = {sms.PIN!r}")
    for function in (sms.serial_ports, sms.send_sms):
        print(f"  {function.__name__}{inspect.signature(function)}")


def send_through_simulator(number: str, text: str) -> None:
    from modemsim import SimulatedModem

    with tempfile.TemporaryDirectory() as folder:
        link = os.path.join(folder, "ttyGSM0")
        with SimulatedModem(link=link) as modem:
            # Scan the simulator's folder instead of /dev, with the same pattern.
            sms.glob = types.SimpleNamespace(
                glob=lambda pattern: glob.glob(folder + pattern[len("/dev"):])
            )
            print(f"simulated modem on {modem.port}, linked as {link}")
            print(f"serial_ports() -> {sms.serial_ports()}")
            status = sms.send_sms(number, text)
            print(f"send_sms({number!r}, {text!r}) -> {status!r} (SentSms.ENROUTE = {sms.SentSms.ENROUTE})")
            for message in modem.wait_for_messages(1, timeout=5.0):
                print(
                    "the network received: to {number} ({encoding}, {parts} part(s)): {text!r}".format(
                        **message
                    )
                )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--real", nargs=2, metavar=("NUMBER", "TEXT"),
                        help="send through the real modem attached to this machine")
    arguments = parser.parse_args()
    show_module()
    if arguments.real:
        number, text = arguments.real
        print(f"serial_ports() -> {sms.serial_ports()}")
        print(f"send_sms -> {sms.send_sms(number, text)!r}")
    else:
        send_through_simulator("+4915112345678", "disk full on db1")


if __name__ == "__main__":
    main()
