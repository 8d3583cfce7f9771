#!/usr/bin/env bash
# Installs, from Debian's packages, what sms_relay needs:
#   scripts/setup.sh demo     what the main job (scripts/demo.sh) needs: the extension's build, the driver, the relay
#   scripts/setup.sh [tests]  that and all that the tests need (scripts/test.sh)
# Safe to run again: it installs only what is missing. Nothing it installs starts: while it installs, a
# /usr/sbin/policy-rc.d of its own (made only if the machine has none, removed afterwards) refuses every start.
# A service that was running before is left alone: the tests start their own PostgreSQL, Alertmanager and
# smsd, on free ports of 127.0.0.1 and in folders of their own, beside any the machine runs.
set -euo pipefail

demo_packages=(
    g++ meson ninja-build python3-dev python3-pip python3-mesonpy python3-serial
    # The relay service on the simulator (scripts/demo_relay.py): its HTTP server and its metrics.
    python3-aiohttp python3-prometheus-client
)
test_packages=(
    "${demo_packages[@]}"
    python3-dbg python3-venv
    python3-pytest python3-pytest-xdist python3-execnet python3-setuptools python3-wheel python3-typing-extensions
    python3-tomli python3-exceptiongroup mypy cppcheck clang-format gammu smstools
    python3-aiohttp python3-systemd wrk python3-yaml
    postgresql python3-psycopg
    prometheus prometheus-alertmanager python3-prometheus-client
    chromium chromium-driver python3-selenium
    openssl systemd
    # The Debian packages: their build (debian/control's Build-Depends) and their test (scripts/test_packages.sh).
    debhelper dh-python pybuild-plugin-pyproject python3-all-dev help2man lintian debootstrap systemd-container iproute2
)

case ${1:-tests} in
    demo) packages=("${demo_packages[@]}") ;;
    tests) packages=("${test_packages[@]}") ;;
    *) echo "usage: scripts/setup.sh [demo|tests]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
((${#missing[@]})) || exit 0

policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
    trap 'rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# Made by sms_relay'"'"'s scripts/setup.sh while it installs packages: no service starts.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
