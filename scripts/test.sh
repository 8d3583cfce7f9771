#!/usr/bin/env bash
# Installs what is needed, then builds sms_relay and runs the whole test suite:
#   - on every supported interpreter of this machine, the tests that depend on
#     the interpreter (pytest --scope per-interpreter);
#   - once, under Debian's python3, the rest (--scope once): the simulator's
#     tests, the real clients', the checks of the sources, the full 30 s wait
#     for network coverage;
#   - once, under Debian's python3, the extension's and the end-to-end tests on
#     an AddressSanitizer + UndefinedBehaviorSanitizer build;
#   - once, the Debian packages (scripts/test_packages.sh): built, lintian, installed into a throwaway
#     Debian 12, the service run with the simulator as its modem, removed and purged
#     (SMS_RELAY_TEST_PACKAGES=0 leaves this job out).
# The builds run one after another in the background while the tests of the
# interpreters already built run, two interpreters at a time; within a run the
# tests go side by side (pytest-xdist), as most of them spend their time
# waiting on a modem.  Every job writes its log into .venvs/logs; the logs are
# shown in order as the jobs end.
# Extra arguments go to pytest, e.g. scripts/test.sh -k serial_ports
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

"$ROOT/scripts/setup.sh"
make_shim

# Every background job in a process group of its own, so that an interrupt
# can end each job with everything it started: the terminal's Ctrl-C reaches
# only the foreground.
set -m
jobs_started=()
stop_jobs() {
    local pid
    for pid in "${jobs_started[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    exit 130
}
trap stop_jobs INT TERM

# Every test run starts many interpreters (the commands, the simulator, the
# relay): let them keep their bytecode, outside the source tree, instead of
# compiling the driver and the tests again in each process.
unset PYTHONDONTWRITEBYTECODE
export PYTHONPYCACHEPREFIX="$ROOT/.venvs/pycache"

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
# build_one TAG COMMAND...: runs a build script, which prints the folder to
# test, and leaves LOGS/<tag>.site (that folder) or LOGS/<tag>.failed.
build_one() {
    local tag=$1 started=$SECONDS
    shift
    if "$@" >"$LOGS/$tag.out" 2>"$LOGS/$tag.build.log"; then
        echo "$((SECONDS - started))" >"$LOGS/$tag.seconds"
        mv "$LOGS/$tag.out" "$LOGS/$tag.site"
    else
        touch "$LOGS/$tag.failed"
    fi
}
build_all() {
    local index
    for index in "${!pythons[@]}"; do
        build_one "${tags[$index]}" "$ROOT/scripts/build.sh" "${pythons[$index]}"
    done
    build_one sanitized "$ROOT/scripts/build_sanitized.sh"
}
build_all &
builder=$!
jobs_started+=("$builder")
echo "building for ${tags[*]} and sanitized; each job's log is shown when it ends (also in $LOGS)"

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
# Tests are handed out to the workers one at a time (loadgroup; tests marked
# xdist_group stay together).  Exit status 5 (no test selected, e.g. by -k)
# counts as passed.
run_pytest() {
    local python=$1 site=$2 status=0
    shift 2
    (cd "$ROOT/tests" && PYTHONPATH="$site:$(shim_path "$python")" "$python" -m pytest \
        -c "$ROOT/pytest.ini" --rootdir "$ROOT" -n "$WORKERS" --dist loadgroup "$@") || status=$?
    ((status == 0 || status == 5))
}

# Each job writes its own log and ends it with a line of timings.
interpreter_job() {
    local index=$1 site started
    shift
    site=$(built_site "${tags[$index]}") || { cat "$LOGS/${tags[$index]}.build.log"; echo "BUILD FAILED"; return 1; }
    started=$SECONDS
    run_pytest "${pythons[$index]}" "$site" --scope per-interpreter "$@"
    echo "(build $(cat "$LOGS/${tags[$index]}.seconds")s, tests $((SECONDS - started))s)"
}
once_job() {
    local site started
    site=$(built_site "${tags[0]}") || { echo "BUILD FAILED"; return 1; }
    started=$SECONDS
    run_pytest "${pythons[0]}" "$site" --scope once "$@"
    echo "(tests $((SECONDS - started))s)"
}
sanitizer_job() {
    local site started
    site=$(built_site sanitized) || { cat "$LOGS/sanitized.build.log"; echo "BUILD FAILED"; return 1; }
    started=$SECONDS
    local status=0
    "$ROOT/scripts/test_sanitized.sh" "$site" -n "$WORKERS" --dist loadgroup "$@" || status=$?
    ((status == 0 || status == 5)) # 5: no test selected, as in run_pytest
    echo "(build $(cat "$LOGS/sanitized.seconds")s, tests $((SECONDS - started))s)"
}

# The packages build on their own, from a copy of the tree; the job ends with 'N passed, N failed'.
packages_job() {
    "$ROOT/scripts/test_packages.sh"
}

# The jobs that run once start at once (each waits for its build); the
# interpreters' jobs run SESSIONS at a time.
SESSIONS=${SMS_RELAY_TEST_SESSIONS:-2}
names=() pids=()
once_job "$@" >"$LOGS/once.log" 2>&1 &
names+=(once) pids+=($!) jobs_started+=($!)
sanitizer_job "$@" >"$LOGS/sanitized.log" 2>&1 &
names+=(sanitized) pids+=($!) jobs_started+=($!)
once_jobs=2
if [[ ${SMS_RELAY_TEST_PACKAGES:-1} != 0 ]]; then
    packages_job >"$LOGS/packages.log" 2>&1 &
    names+=(packages) pids+=($!) jobs_started+=($!)
    once_jobs=3
fi
running=()
for index in "${!pythons[@]}"; do
    while :; do
        alive=()
        for pid in "${running[@]}"; do
            kill -0 "$pid" 2>/dev/null && alive+=("$pid")
        done
        running=("${alive[@]}")
        ((${#running[@]} < SESSIONS)) && break
        sleep 0.2
    done
    interpreter_job "$index" "$@" >"$LOGS/${tags[$index]}.log" 2>&1 &
    names+=("${tags[$index]}") pids+=($!) running+=($!) jobs_started+=($!)
done

# Logs in a fixed order, each as soon as its job is done.
failed=()
summary=()
order=("${!pids[@]}")
order=("${order[@]:once_jobs}" $(seq 0 $((once_jobs - 1))))
for index in "${order[@]}"; do
    name=${names[$index]}
    if wait "${pids[$index]}"; then
        status=passed
    else
        status=FAILED
        failed+=("$name")
    fi
    echo "=== $name"
    cat "$LOGS/$name.log"
    summary+=("$name: $status $(tail -n 1 "$LOGS/$name.log")")
done
wait "$builder" || true

# One closing line for the whole command, added up from pytest's own (and the
# packages job's 'N passed, N failed').
totals() {
    local passed=0 failed=0 skipped=0 line count word
    for name in "${names[@]}"; do
        line=$(grep -E '^=+ .*(passed|failed|error).* in [0-9.]+s|^[0-9]+ passed, [0-9]+ failed$' "$LOGS/$name.log" | tail -n 1) || continue
        for word in passed failed error errors skipped; do
            count=$(grep -oE "[0-9]+ $word\b" <<<"$line" | grep -oE '^[0-9]+') || continue
            case $word in
                passed) passed=$((passed + count)) ;;
                skipped) skipped=$((skipped + count)) ;;
                *) failed=$((failed + count)) ;;
            esac
        done
    done
    echo "$passed passed, $failed failed, $skipped skipped"
}

echo
printf '%s\n' "${summary[@]}"
echo "all done in $((SECONDS - started_all))s"
echo "total: $(totals)"
if ((${#failed[@]})); then
    echo "failed on: ${failed[*]}"
    exit 1
fi
