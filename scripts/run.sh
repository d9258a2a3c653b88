#!/usr/bin/env bash
# Builds zorvi (release) and runs it with the given arguments. Without arguments it shows zorvi at
# work with no account: it also builds the demo stand-in of the platform and opens zorvi on a
# copy of the sample project against it (scripts/demo.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" run
cd "$root"
cmake --preset release >/dev/null
# The build shows its progress (ninja's status line on a terminal) and any error in full, on
# standard error so that zorvi's own output stays clean: a first build takes minutes, and a silent
# one looks hung.
build() {
  if [ ! -x "$root/build/release/zorvi" ]; then
    echo "run: building zorvi (release) in build/release; the first build takes several minutes" >&2
  fi
  cmake --build --preset release --target "$@" >&2
}
if [ $# -eq 0 ]; then
  build zorvi zorvi_demo_platform
  exec "$root/scripts/demo.sh" "$root/build/release/zorvi" \
    "$root/build/release/tools/demo_platform/zorvi_demo_platform"
fi
build zorvi
exec "$root/build/release/zorvi" "$@"
