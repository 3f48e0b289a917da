#!/usr/bin/env bash
# Builds the application (release) and starts it; extra arguments go to the application.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
cd "$here"
cmake --preset release >/dev/null
cmake --build --preset release --target tarnquiver-desktop
exec "$here/build/release/tarnquiver-desktop" "$@"
