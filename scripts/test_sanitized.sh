#!/usr/bin/env bash
# Runs the extension's tests and the end-to-end tests on Debian's python3
# against the AddressSanitizer + UndefinedBehaviorSanitizer build of
# scripts/build_sanitized.sh.  Any report of either sanitizer ends the
# process that made it, which fails the run.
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

# Debian's python3 is linked against neither the sanitizer runtime nor
# libstdc++: the runtime must come first, and without libstdc++ preloaded as
# well the first C++ exception aborts inside the sanitizer.
export LD_PRELOAD="$(runtime libasan.so) $(runtime libstdc++.so)"
# Leaks are not checked: the interpreter leaves memory allocated at exit by
# design, and LeakSanitizer makes compilers started under it exit 1.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:abort_on_error=0:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86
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
PYTHONPATH="$site" /usr/bin/python3 -m pytest -c "$ROOT/pytest.ini" --rootdir "$ROOT" \
    --scope per-interpreter "${paths[@]}" "$@"
