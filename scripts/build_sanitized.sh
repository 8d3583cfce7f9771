#!/usr/bin/env bash
# Builds sms_relay for Debian's python3 with AddressSanitizer and
# UndefinedBehaviorSanitizer into .venvs/sanitized/site.  Prints that folder.
# meson is run directly (not through pip and meson-python), in a build folder
# of its own, so this build never touches the source tree.
#   usage: scripts/build_sanitized.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

out="$ROOT/.venvs/sanitized"
rm -rf "$out"
mkdir -p "$out/site"
# Debian's meson looks for the Python it runs under, which is /usr/bin/python3.
meson setup "$out/build" "$ROOT" \
    -Dbuildtype=debugoptimized -Db_sanitize=address,undefined -Db_lundef=false \
    -Dcpp_args=-fno-omit-frame-pointer >&2
ninja -C "$out/build" >&2
# Installed as the wheel lays it out (the extension and its type stubs), then
# moved from wherever this meson puts Python's packages into site/.
meson install -C "$out/build" --destdir "$out/installed" --no-rebuild --quiet >&2
extension=$(find "$out/installed" -name 'sms_relay.*.so' -print -quit)
mv "$(dirname "$extension")"/sms_relay* "$out/site/"
echo "$out/site"
