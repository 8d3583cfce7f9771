"""``python3 -m sms_relay_server``: the same as the ``sms-relay-server`` command."""

from .service.cli import run

run()
