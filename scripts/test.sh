#!/usr/bin/env bash
# Installs what is needed, then builds sms_relay and runs the whole test suite:
#   - on every supported interpreter of this machine, the tests that depend on
#     the interpreter (pytest --scope per-interpreter);
#   - once, under Debian's python3, the rest (--scope once): the simulator's
#     tests, the real clients', the checks of the sources, the full 30 s wait
#     for network coverage;
#   - once, under Debian's python3, the extension's and the end-to-end tests on
#     an AddressSanitizer + UndefinedBehaviorSanitizer build.
# The builds run one after another in the background while the tests of the
# interpreters already built run; tests run side by side (pytest-xdist), as
# most of them spend their time waiting on a modem.  The jobs that run once
# write to .venvs/logs and are shown at the end.
# Extra arguments go to pytest, e.g. scripts/test.sh -k serial_ports
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

"$ROOT/scripts/setup.sh"
make_shim

# Test processes per pytest run; they mostly wait, so more than the cores.
WORKERS=${SMS_RELAY_TEST_WORKERS:-4}
LOGS="$ROOT/.venvs/logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
started_all=$SECONDS

mapfile -t pythons < <(interpreters)
tags=()
for python in "${pythons[@]}"; do
    tags+=("$(interpreter_tag "$python")")
done

# One build at a time: meson-python writes its native file into the source tree.
# Each build leaves LOGS/<tag>.site (the folder to test) or LOGS/<tag>.failed.
build_all() {
    local index tag started
    for index in "${!pythons[@]}"; do
        tag=${tags[$index]}
        started=$SECONDS
        if "$ROOT/scripts/build.sh" "${pythons[$index]}" >"$LOGS/$tag.out" 2>"$LOGS/$tag.build.log"; then
            echo "$((SECONDS - started))" >"$LOGS/$tag.seconds"
            mv "$LOGS/$tag.out" "$LOGS/$tag.site"
        else
            touch "$LOGS/$tag.failed"
        fi
    done
    started=$SECONDS
    if "$ROOT/scripts/build_sanitized.sh" >"$LOGS/sanitized.out" 2>"$LOGS/sanitized.build.log"; then
        echo "$((SECONDS - started))" >"$LOGS/sanitized.seconds"
        mv "$LOGS/sanitized.out" "$LOGS/sanitized.site"
    else
        touch "$LOGS/sanitized.failed"
    fi
}
build_all &
builder=$!

# Waits for the build of TAG; prints its site folder, or fails if it failed.
built_site() {
    local tag=$1
    while [[ ! -e "$LOGS/$tag.site" && ! -e "$LOGS/$tag.failed" ]]; do
        if ! kill -0 "$builder" 2>/dev/null && [[ ! -e "$LOGS/$tag.site" ]]; then
            return 1
        fi
        sleep 0.2
    done
    [[ -e "$LOGS/$tag.site" ]] && cat "$LOGS/$tag.site"
}

# run_pytest PYTHON SITE PYTEST_ARGS...: run from the tests folder, so that the
# source folder sms_relay/ is not on sys.path next to the installed extension.
# Exit status 5 (no test selected, e.g. by -k) counts as passed.
run_pytest() {
    local python=$1 site=$2 status=0
    shift 2
    (cd "$ROOT/tests" && PYTHONPATH="$site:$(shim_path "$python")" "$python" -m pytest \
        -c "$ROOT/pytest.ini" --rootdir "$ROOT" -n "$WORKERS" "$@") || status=$?
    ((status == 0 || status == 5))
}

# The jobs that run once, in the background, each into its own log.
once_job() {
    local site started=$SECONDS
    site=$(built_site "${tags[0]}") || { echo "BUILD FAILED"; return 1; }
    run_pytest "${pythons[0]}" "$site" --scope once "$@"
    echo "(tests $((SECONDS - started))s)"
}
sanitizer_job() {
    local site started
    site=$(built_site sanitized) || { cat "$LOGS/sanitized.build.log"; echo "BUILD FAILED"; return 1; }
    started=$SECONDS
    "$ROOT/scripts/test_sanitized.sh" "$site" -n "$WORKERS" "$@"
    echo "(build $(cat "$LOGS/sanitized.seconds")s, tests $((SECONDS - started))s)"
}
once_job "$@" >"$LOGS/once.log" 2>&1 &
once=$!
sanitizer_job "$@" >"$LOGS/sanitized.log" 2>&1 &
sanitizer=$!

failed=()
summary=()
for index in "${!pythons[@]}"; do
    python=${pythons[$index]}
    tag=${tags[$index]}
    echo "=== $tag ($python)"
    if ! site=$(built_site "$tag"); then
        cat "$LOGS/$tag.build.log"
        failed+=("$tag")
        summary+=("$tag: BUILD FAILED")
        continue
    fi
    started=$SECONDS
    if run_pytest "$python" "$site" --scope per-interpreter "$@"; then
        status=passed
    else
        status=FAILED
        failed+=("$tag")
    fi
    summary+=("$tag: $status (build $(cat "$LOGS/$tag.seconds")s, tests $((SECONDS - started))s)")
done

for job in once sanitized; do
    pid=$once
    [[ $job == sanitized ]] && pid=$sanitizer
    echo "=== $job (${pythons[0]})"
    if wait "$pid"; then
        status=passed
    else
        status=FAILED
        failed+=("$job")
    fi
    cat "$LOGS/$job.log"
    summary+=("$job: $status $(tail -n 1 "$LOGS/$job.log")")
done
wait "$builder" || true

echo
printf '%s\n' "${summary[@]}"
echo "all done in $((SECONDS - started_all))s"
if ((${#failed[@]})); then
    echo "failed on: ${failed[*]}"
    exit 1
fi
