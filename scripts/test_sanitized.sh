#!/usr/bin/env bash
# Runs the extension's tests and the end-to-end tests on Debian's python3
# against the AddressSanitizer + UndefinedBehaviorSanitizer build of
# scripts/build_sanitized.sh.  Any report of either sanitizer ends the
# process that made it and fails the run.
#   usage: scripts/test_sanitized.sh SITE [pytest arguments]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

site=$1
shift

runtime() {
    local path
    path=$(g++ -print-file-name="$1")
    if [[ "$path" != /* ]]; then
        echo "test_sanitized: $1 not found (Debian package g++)" >&2
        exit 2
    fi
    echo "$path"
}

# AddressSanitizer's reports go to files, one per process that made one, so
# that a test that expects a child process to fail cannot hide one.
# UndefinedBehaviorSanitizer's runtime ignores log_path and writes to stderr,
# which --capture=sys below leaves visible.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# Leaks are not checked: the interpreter leaves memory allocated at exit by
# design, and LeakSanitizer makes compilers started under it exit 1.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:log_path=$reports/asan
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Debian's python3 is not linked against the sanitizer runtime, which must
# come first.
export LD_PRELOAD="$(runtime libasan.so)"
# Every object in malloc's memory, where the sanitizer sees out-of-bounds
# accesses, instead of in the interpreter's own pools.
export PYTHONMALLOC=malloc

cd "$ROOT/tests"
# The extension's tests (every test file at the top of tests/ except the
# checks by outside tools) and the end-to-end tests.
paths=()
for path in test_*.py e2e; do
    [[ "$path" == test_tooling.py ]] || paths+=("$path")
done
status=0
# A worker ended by a report is not replaced: the run stops there.  Output
# is captured at the level of sys.stdout and sys.stderr only, so that what the
# sanitizers write to the file descriptors is not lost with the process.
PYTHONPATH="$site" /usr/bin/python3 -m pytest -c "$ROOT/pytest.ini" --rootdir "$ROOT" \
    --scope per-interpreter --max-worker-restart 0 --capture=sys "${paths[@]}" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
    echo "test_sanitized: AddressSanitizer reported errors:"
    cat "$reports"/*
    exit 1
fi
exit "$status"
