# Sourced by the other scripts: the interpreters sms_relay is built and tested
# on, and a folder that lends Debian's pure-Python build and test packages to
# every one of them.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SHIM="$ROOT/.shim"

# Debian's own python3 first, then every CPython 3.8+ that pyenv holds, then
# Debian's debug build (its reference counting checks catch leaks).
interpreters() {
    echo /usr/bin/python3
    local candidate
    for candidate in $(ls -d /root/.pyenv/versions/3.*/bin/python3 2>/dev/null | sort -V); do
        [[ -x "$candidate" ]] || continue
        if "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null; then
            echo "$candidate"
        fi
    done
    if [[ -x /usr/bin/python3-dbg ]]; then
        echo /usr/bin/python3-dbg
    fi
}

# A short name for an interpreter, such as cp38, debian-cp311 or debian-cp311d.
interpreter_tag() {
    local origin=""
    [[ "$1" == /usr/bin/* ]] && origin="debian-"
    echo "$origin$("$1" -c 'import sys; print("cp%d%d%s" % (sys.version_info[:2] + ("d" if hasattr(sys, "gettotalrefcount") else "",)))')"
}

# What an interpreter needs on PYTHONPATH besides its own packages: the shim,
# except for Debian's own interpreters, which have dist-packages already.
shim_path() {
    if [[ "$1" != /usr/bin/* ]]; then
        echo "$SHIM"
    fi
}

# Symlinks to just the pure-Python packages that are needed: all of
# dist-packages would bring Debian's 3.11-only compiled modules along.
make_shim() {
    local dist=/usr/lib/python3/dist-packages name
    rm -rf "$SHIM"
    mkdir -p "$SHIM"
    for name in pytest _pytest py py.py pluggy iniconfig packaging attr attrs \
        tomli exceptiongroup serial mesonpy pyproject_metadata typing_extensions.py wheel \
        xdist execnet; do
        if [[ -e "$dist/$name" ]]; then
            ln -s "$dist/$name" "$SHIM/$name"
        fi
    done
    # setuptools finds its bdist_wheel command through wheel's entry points,
    # pytest its xdist plugin (tests run side by side) through xdist's.
    for name in "$dist"/wheel-*.dist-info "$dist"/wheel-*.egg-info "$dist"/pytest_xdist-*.dist-info; do
        if [[ -e "$name" ]]; then
            ln -s "$name" "$SHIM/$(basename "$name")"
        fi
    done
    # Debian's meson inspects the interpreter with distutils, which 3.12 and
    # later no longer ship; setuptools vendors a copy that serves.
    ln -s "$dist/setuptools/_distutils" "$SHIM/distutils"
}
