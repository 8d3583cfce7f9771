#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing sms_relay needs.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
    g++ meson ninja-build python3-dev python3-dbg python3-pip python3-venv python3-mesonpy
    python3-serial python3-pytest python3-pytest-xdist python3-execnet python3-setuptools python3-wheel python3-typing-extensions
    python3-tomli python3-exceptiongroup mypy cppcheck clang-format gammu smstools
    python3-aiohttp python3-systemd wrk
    postgresql python3-psycopg
    prometheus prometheus-alertmanager python3-prometheus-client
    chromium chromium-driver python3-selenium
    openssl systemd
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The relay's tests start their own PostgreSQL cluster, Alertmanager and
# Prometheus tools; the packaged services would only hold their ports.
for service in postgresql prometheus prometheus-alertmanager; do
    if systemctl is-active --quiet "$service" 2>/dev/null; then
        systemctl stop "$service" >/dev/null 2>&1 || true
    fi
done
pg_ctlcluster 15 main stop >/dev/null 2>&1 || true

# smsd is started by the tests themselves, never as a system service: the
# packaged service would hold /dev/ttyS0.
if pgrep -x smsd >/dev/null 2>&1; then
    service smstools stop >/dev/null 2>&1 || pkill -x smsd || true
fi
