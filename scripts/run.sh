#!/usr/bin/env bash
# Builds zorvi (release) and runs it with the given arguments. Without arguments it shows zorvi at
# work with no account: it also builds the demo stand-in of the platform and opens zorvi on a
# copy of the sample project against it (scripts/demo.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
cmake --preset release >/dev/null
if [ $# -eq 0 ]; then
  cmake --build --preset release --target zorvi zorvi_demo_platform >/dev/null
  exec "$root/scripts/demo.sh" "$root/build/release/zorvi" \
    "$root/build/release/tools/demo_platform/zorvi_demo_platform"
fi
cmake --build --preset release --target zorvi >/dev/null
exec "$root/build/release/zorvi" "$@"
