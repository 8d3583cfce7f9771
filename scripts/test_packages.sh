#!/usr/bin/env bash
# The Debian packages, end to end: built from a copy of this tree with dpkg-buildpackage, checked by lintian,
# installed with apt-get into a throwaway Debian 12 made here with debootstrap from the machine's own Debian
# mirror, then checked there by scripts/package_checks.py (the service started as its unit says, with the
# modem simulator as its modem; then remove and purge). Nothing is installed on this machine and no service
# of it is touched: the throwaway system lives in a temporary folder, its mounts in a mount namespace of its
# own, and the service runs in a network namespace of its own.
#   usage: scripts/test_packages.sh        (as root; scripts/setup.sh installs what it needs)
# Closes with 'N passed, N failed'.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin   # Debian's python3 and tools, never another one on PATH
export LC_ALL=C.UTF-8
started=$SECONDS
passed=0 failed=0
result() {   # result NAME STATUS [DETAIL]
    if [[ $2 == 0 ]]; then
        echo "ok     $1"; passed=$((passed + 1))
    else
        echo "FAILED $1${3:+: $3}"; failed=$((failed + 1))
    fi
}
finish() {
    echo "(build ${built:-?}s, lintian ${linted:-?}s, debootstrap ${bootstrapped:-?}s, install ${installed:-?}s, checks ${checked:-?}s; all $((SECONDS - started))s)"
    echo "$passed passed, $failed failed"
    ((failed == 0))
}

work=$(mktemp -d /tmp/sms-relay-packages.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT

# Debian's mirror as this machine's apt has it: the first URI that serves bookworm.
mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -e $file ]] || continue
        awk '/^URIs:/ {uri=$2} /^Suites:/ && / bookworm( |$)/ && uri ~ /debian\/?$/ {print uri; exit}' "$file"
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -e $file ]] || continue
        awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' "$file"
    done
}

# 1. Build from a copy (dpkg-buildpackage writes into the tree and beside it).
mkdir -p "$work/src/sms-relay"
(cd "$ROOT" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$work/src/sms-relay" 2>/dev/null) || \
    (cd "$ROOT" && git ls-files -co --exclude-standard -z | while IFS= read -r -d '' path; do
        [[ -e $path ]] && cp --parents -a "$path" "$work/src/sms-relay"; done)
step=$SECONDS
status=0
(cd "$work/src/sms-relay" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || status=$?
built=$((SECONDS - step))
result "dpkg-buildpackage -us -uc -b" "$status" "$(tail -n 20 "$work/build.log")"
if ((status)); then finish; exit 1; fi
ls "$work"/src/*.deb | sed 's|.*/|       built |'

# 2. lintian: no error, no warning (overrides, each with its reason, live in debian/*.lintian-overrides).
step=$SECONDS
status=0
lintian --fail-on error,warning "$work"/src/sms-relay_*.changes >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/       lintian: /' || true
linted=$((SECONDS - step))
result "lintian: no errors, no warnings" "$status"

# 3. A throwaway Debian 12 from the machine's mirror.
url=$(mirror | head -n 1)
step=$SECONDS
status=0
debootstrap --variant=minbase bookworm "$work/root" "${url:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1 || status=$?
bootstrapped=$((SECONDS - step))
result "debootstrap bookworm from ${url:-?} (${bootstrapped}s)" "$status" "$(tail -n 5 "$work/debootstrap.log")"
if ((status)); then finish; exit 1; fi
printf '#!/bin/sh\n# Nothing starts while packages are installed here.\nexit 101\n' >"$work/root/usr/sbin/policy-rc.d"
chmod 755 "$work/root/usr/sbin/policy-rc.d"
mkdir -p "$work/root/tmp/debs"
cp "$work"/src/*.deb "$work/root/tmp/debs/"
rm -f "$work"/root/tmp/debs/*-dbgsym_*.deb
cp "$ROOT/scripts/package_checks.py" "$work/root/tmp/"

# 4. Install as an administrator would, then the checks, in the throwaway system's own mounts and network.
inside() {
    local root=$1
    mount -t proc proc "$root/proc"
    mount -t devpts devpts "$root/dev/pts" -o newinstance,ptmxmode=0666,mode=0620
    ln -sf pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs tmpfs "$root/run"
    local step=$SECONDS status=0
    chroot "$root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb' \
        >"$root/../install.log" 2>&1 || status=$?
    echo "installed $((SECONDS - step)) $status"
    ((status == 0)) || return 0
    step=$SECONDS
    # A network of its own: the service's 127.0.0.1:8025 is not this machine's.
    unshare --net sh -c 'ip link set lo up && exec chroot "$1" /usr/bin/python3 /tmp/package_checks.py' sh "$root" || true
    echo "checked $((SECONDS - step))"
}
export -f inside
unshare --mount --propagation private --fork bash -c 'inside "$1"' bash "$work/root" >"$work/inside.log" 2>&1 || true
read -r _ installed status < <(grep '^installed ' "$work/inside.log") || { installed=? status=1; }
result "apt-get install the packages into it (${installed}s)" "$status" "$(tail -n 20 "$work/install.log")"
grep -v '^installed \|^checked \|^[0-9]* passed, [0-9]* failed$' "$work/inside.log" || true
read -r _ checked < <(grep '^checked ' "$work/inside.log") || checked=?
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/inside.log" | tail -n 1) || summary=""
if [[ -n $summary ]]; then
    read -r inner_passed _ inner_failed _ <<<"$summary"
    passed=$((passed + inner_passed)) failed=$((failed + inner_failed))
elif [[ $status == 0 ]]; then
    result "the checks inside ran to their end" 1
fi
finish
