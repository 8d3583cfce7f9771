#!/usr/bin/env bash
# The main job: installs what is needed, builds sms_relay for Debian's python3, sends one text message
# end to end through a GSM modem simulated on a pseudo-terminal with send_sms, then runs the relay
# service on the simulator: a POST, an alert through Alertmanager (when Debian's prometheus-alertmanager
# is installed; else the payload it would send), the on-call person's reply ACK, what the network got.
#   scripts/demo.sh                       send through the simulator, then the relay on it
#   scripts/demo.sh --hold                the same, the relay kept running (its page open) until Enter
#   scripts/demo.sh --real NUMBER TEXT    send through the real modem attached (send_sms only)
# It stops everything it starts; it never stops, restarts or reconfigures a service of the machine:
# temporary folders, ports the system gives it, the simulator's port only.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

"$ROOT/scripts/setup.sh" demo
site=$("$ROOT/scripts/build.sh" /usr/bin/python3)
export PYTHONPATH="$site:$ROOT/drivers/gsmmodem:$ROOT/tools:$ROOT/relay"
if [[ ${1:-} == --real ]]; then
    exec /usr/bin/python3 "$ROOT/scripts/demo.py" "$@"
fi
/usr/bin/python3 "$ROOT/scripts/demo.py"
exec /usr/bin/python3 "$ROOT/scripts/demo_relay.py" "$@"
