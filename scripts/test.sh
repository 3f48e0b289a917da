#!/usr/bin/env bash
# Builds everything (debug) and runs every test; exits non-zero when any test fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
cd "$here"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug "$@"
