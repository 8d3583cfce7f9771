#!/usr/bin/env bash
# Installs what is needed, then builds sms_relay and runs the whole test suite
# on every supported interpreter of this machine.  Extra arguments go to
# pytest, e.g. scripts/test.sh -k serial_ports
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

"$ROOT/scripts/setup.sh"
make_shim

failed=()
summary=()
for python in $(interpreters); do
    tag=$(interpreter_tag "$python")
    echo "=== $tag ($python)"
    started=$SECONDS
    if ! site=$("$ROOT/scripts/build.sh" "$python"); then
        failed+=("$tag")
        summary+=("$tag: BUILD FAILED")
        continue
    fi
    built=$((SECONDS - started))
    pythonpath="$site:$(shim_path "$python")"
    # Run from the tests folder so that the source folder sms_relay/ is not
    # on sys.path next to the installed extension.
    if (cd "$ROOT/tests" && PYTHONPATH="$pythonpath" "$python" -m pytest -c "$ROOT/pytest.ini" --rootdir "$ROOT" "$@"); then
        status=passed
    else
        status=FAILED
        failed+=("$tag")
    fi
    summary+=("$tag: $status (build ${built}s, tests $((SECONDS - started - built))s)")
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
    echo "failed on: ${failed[*]}"
    exit 1
fi
