#!/usr/bin/env bash
# Builds zorvi (release) and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target zorvi >/dev/null
exec "$root/build/release/zorvi" "$@"
