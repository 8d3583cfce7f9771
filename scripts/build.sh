#!/usr/bin/env bash
# Builds the sms_relay wheel for one interpreter and installs it into
# .venvs/<tag>/site.  Prints that folder.
#   usage: scripts/build.sh PYTHON
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
source "$(dirname "${BASH_SOURCE[0]}")/interpreters.sh"

python=$1
tag=$(interpreter_tag "$python")
out="$ROOT/.venvs/$tag"
rm -rf "$out"
mkdir -p "$out/wheel"
[[ -d "$SHIM" ]] || make_shim

pythonpath=$(shim_path "$python")
PYTHONPATH="$pythonpath" "$python" -m pip wheel --quiet --no-build-isolation \
    --no-deps --no-index --wheel-dir "$out/wheel" "$ROOT" >&2
PYTHONPATH="$pythonpath" "$python" -m pip install --quiet --no-deps --no-index \
    --target "$out/site" "$out"/wheel/sms_relay-*.whl >&2
echo "$out/site"
