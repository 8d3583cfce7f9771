#!/usr/bin/env bash
# The main job: installs what is needed, builds sms_relay for Debian's
# python3 and sends one text message end to end through a GSM modem
# simulated on a pseudo-terminal.
#   scripts/demo.sh                       send through the simulator
#   scripts/demo.sh --real NUMBER TEXT    send through the real modem attached
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

"$ROOT/scripts/setup.sh" demo
site=$("$ROOT/scripts/build.sh" /usr/bin/python3)
PYTHONPATH="$site:$ROOT/drivers/gsmmodem:$ROOT/tools" exec /usr/bin/python3 "$ROOT/scripts/demo.py" "$@"
