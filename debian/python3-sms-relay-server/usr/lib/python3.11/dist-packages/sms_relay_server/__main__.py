"""``python3 -m sms_relay_server``: the same as the ``sms-relay-server`` command."""

from .cli import run

run()
