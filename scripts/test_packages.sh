#!/usr/bin/env bash
# The Debian packages, end to end: built from a copy of this tree with dpkg-buildpackage, checked by lintian,
# installed with apt-get into a throwaway Debian 12 made here with debootstrap from the machine's own Debian
# mirror and booted in a container (systemd-nspawn; where it cannot boot, a chroot), then checked there by
# scripts/package_checks.py (the service as its unit runs it, with the modem simulator as its modem; then
# remove and purge). Nothing is installed on this machine and no service of it is touched: the throwaway
# system lives in a temporary folder, with mounts and a network of its own.
#   usage: scripts/test_packages.sh        (as root; scripts/setup.sh installs what it needs)
#   SMS_RELAY_TEST_PACKAGES_CHROOT=1 scripts/test_packages.sh    the chroot even where a container boots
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

# What runs inside the throwaway system gets an administrator's plain environment, not this one's (the test
# command's PYTHONPYCACHEPREFIX, say, would leave bytecode folders behind that no package owns).
clean_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root TERM=dumb)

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
# Offline: in a network namespace with nothing in it, so that nothing is fetched during the build.
(cd "$work/src/sms-relay" && unshare --net dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || status=$?
built=$((SECONDS - step))
result "dpkg-buildpackage -us -uc -b, offline" "$status" "$(tail -n 20 "$work/build.log")"
if ((status)); then finish; exit 1; fi
ls "$work"/src/*.deb | sed 's|.*/|       built |'

# 2. lintian: no error, no warning (overrides, each with its reason, live in debian/*.lintian-overrides).
step=$SECONDS
status=0
lintian --fail-on error,warning "$work"/src/sms-relay_*.changes >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/       lintian: /' || true
linted=$((SECONDS - step))
result "lintian: no errors, no warnings" "$status"

# 3. A throwaway Debian 12 from the machine's mirror, with systemd to boot it.
url=$(mirror | head -n 1)
root=$work/root
step=$SECONDS
status=0
debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm "$root" "${url:-http://deb.debian.org/debian}" \
    >"$work/debootstrap.log" 2>&1 || status=$?
bootstrapped=$((SECONDS - step))
result "debootstrap bookworm from ${url:-?} (${bootstrapped}s)" "$status" "$(tail -n 5 "$work/debootstrap.log")"
if ((status)); then finish; exit 1; fi
mkdir -p "$root/var/tmp/packages"
cp "$work"/src/*.deb "$ROOT/scripts/package_checks.py" "$root/var/tmp/packages/"
rm -f "$root"/var/tmp/packages/*-dbgsym_*.deb
# Offline by then: apt-get takes what it fetched from its cache (--no-download would refuse the local files).
install_command='DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /var/tmp/packages/*.deb'

# 4. What the packages need, fetched from the mirror while the throwaway system still has this machine's
# network (in a chroot, its mounts in a namespace of their own; nothing is installed yet).
step=$SECONDS
status=0
unshare --mount --propagation private --fork "${clean_env[@]}" chroot "$root" sh -c \
    'mount -t proc proc /proc && apt-get update -qq && apt-get install -y -qq --no-install-recommends --download-only /var/tmp/packages/*.deb' \
    >"$work/download.log" 2>&1 || status=$?
result "apt-get fetches what the packages need" "$status" "$(tail -n 10 "$work/download.log")"
if ((status)); then finish; exit 1; fi

# 5a. Booted in a container with a network of its own (systemd-nspawn, not registered with any machine
# manager): apt-get installs the packages as an administrator does, systemd starts the service, the checks run.
booted() {
    local machine=sms-relay-packages-$$ nspawn leader="" waited=0 created="" booted=1
    command -v systemd-nspawn >/dev/null || { echo "systemd-nspawn is not installed (systemd-container)"; return 1; }
    [[ ${SMS_RELAY_TEST_PACKAGES_CHROOT:-0} == 0 ]] || { echo "SMS_RELAY_TEST_PACKAGES_CHROOT is set"; return 1; }
    [[ -e /run/systemd/nspawn ]] || created=yes
    systemd-nspawn --quiet --directory="$root" --machine="$machine" --private-network --register=no --keep-unit \
        --boot --console=passive >"$work/boot.log" 2>&1 &
    nspawn=$!
    # The container's PID 1: the child of systemd-nspawn's own child.
    while ((waited < 100)) && [[ -z $leader ]]; do
        sleep 0.3; waited=$((waited + 1))
        kill -0 "$nspawn" 2>/dev/null || break
        leader=$(pgrep -P "$(pgrep -P "$nspawn" | head -n 1)" 2>/dev/null | head -n 1) || leader=""
    done
    local state=""
    if [[ -n $leader ]]; then
        state=$(timeout 60 nsenter --target "$leader" --all "${clean_env[@]}" systemctl is-system-running --wait 2>/dev/null) || true
    fi
    if [[ $state == running || $state == degraded ]]; then
        echo "booted in a container: $state"
        booted=0
        step=$SECONDS
        status=0
        nsenter --target "$leader" --all "${clean_env[@]}" sh -c "$install_command" >"$work/install.log" 2>&1 || status=$?
        installed=$((SECONDS - step))
        result "apt-get install the packages (${installed}s)" "$status" "$(tail -n 20 "$work/install.log")"
        if ((status == 0)); then
            step=$SECONDS
            nsenter --target "$leader" --all "${clean_env[@]}" /usr/bin/python3 /var/tmp/packages/package_checks.py >"$work/inside.log" 2>&1 || true
            checked=$((SECONDS - step))
        fi
    else
        echo "the container did not boot (${state:-no systemd}): $(tail -n 3 "$work/boot.log" | tr '\n' ' ')"
    fi
    kill -TERM "$nspawn" 2>/dev/null || true
    timeout 30 tail --pid="$nspawn" -f /dev/null || kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
    # What systemd-nspawn made under /run, if nothing was there before.
    [[ -z $created ]] || rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
    return "$booted"
}

# 5b. Else in a chroot, its mounts in a namespace of their own and the service in a network of its own; no
# systemd runs there, so the checks run the service as its unit says, by hand.
chrooted() {
    local root=$1 install_command=$2 step=$SECONDS status=0
    mount -t proc proc "$root/proc"
    mount -t devpts devpts "$root/dev/pts" -o newinstance,ptmxmode=0666,mode=0620
    ln -sf pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs tmpfs "$root/run"
    printf '#!/bin/sh\n# Nothing starts while packages are installed here.\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root chroot "$root" sh -c "$install_command" >"$root/../install.log" 2>&1 || status=$?
    echo "installed $((SECONDS - step)) $status"
    ((status == 0)) || return 0
    step=$SECONDS
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root unshare --net sh -c 'ip link set lo up && exec chroot "$1" /usr/bin/python3 /var/tmp/packages/package_checks.py' sh "$root" \
        >"$root/../inside.log" 2>&1 || true
    echo "checked $((SECONDS - step))"
}
export -f chrooted

checked=""
if ! booted; then
    echo "       so in a chroot instead"
    unshare --mount --propagation private --fork bash -c 'chrooted "$1" "$2"' bash "$root" "$install_command" \
        >"$work/chroot.log" 2>&1 || true
    read -r _ installed status < <(grep '^installed ' "$work/chroot.log") || { installed=? status=1; }
    result "apt-get install the packages (${installed}s)" "$status" "$(tail -n 20 "$work/install.log" 2>/dev/null)"
    read -r _ checked < <(grep '^checked ' "$work/chroot.log") || checked=?
fi
if [[ -e $work/inside.log ]]; then
    grep -vE '^[0-9]+ passed, [0-9]+ failed$' "$work/inside.log" || true
fi
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/inside.log" 2>/dev/null | tail -n 1) || summary=""
if [[ -n $summary ]]; then
    read -r inner_passed _ inner_failed _ <<<"$summary"
    passed=$((passed + inner_passed)) failed=$((failed + inner_failed))
else
    result "the checks inside ran to their end" 1 "$(tail -n 20 "$work/inside.log" 2>/dev/null)"
fi
finish
