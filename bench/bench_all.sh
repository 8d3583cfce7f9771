#!/usr/bin/env bash
# Builds sms_relay for every interpreter of the machine and runs
# bench_send_sms.py on each: one table per interpreter.
#   usage: bench/bench_all.sh [PYTHON...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/interpreters.sh"

if [[ $# -gt 0 ]]; then
    pythons=("$@")
else
    mapfile -t pythons < <(interpreters)
fi
for python in "${pythons[@]}"; do
    site=$(bash "$ROOT/scripts/build.sh" "$python")
    pythonpath="$site"
    extra=$(shim_path "$python")
    [[ -n "$extra" ]] && pythonpath="$pythonpath:$extra"
    PYTHONPATH="$pythonpath" "$python" "$ROOT/bench/bench_send_sms.py"
    echo
done
