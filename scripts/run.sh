#!/usr/bin/env bash
# Builds zorvi (release) and runs it with the given arguments. Without arguments it shows zorvi at
# work with no account: it also builds the demo stand-in of the platform and opens zorvi on a
# copy of the sample project against it (scripts/demo.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Everything before zorvi starts speaks on standard error, so that zorvi's own output stays clean,
# and says at once what it does: a first run checks packages and configures for a while, and a
# silent one looks hung.
say() { echo "run: $*" >&2; }
not_started() { say "$1; zorvi was not started."; exit 1; }

say "checking the packages that build zorvi"
"$root/scripts/setup.sh" run || not_started "installing the packages that build zorvi failed"
cd "$root"
if [ ! -f "$root/build/release/build.ninja" ]; then
  say "configuring the release build in build/release"
fi
# The configure step's chatter is noise when it works; when it fails it is the reason.
configure_log=$(mktemp "${TMPDIR:-/tmp}/zorvi-configure.XXXXXX")
if ! cmake --preset release >"$configure_log" 2>&1; then
  cat "$configure_log" >&2
  rm -f "$configure_log"
  not_started "configuring the build failed (above)"
fi
rm -f "$configure_log"
# The build shows its progress (ninja's status line on a terminal) and any error in full.
build() {
  if [ ! -x "$root/build/release/zorvi" ]; then
    say "building zorvi (release) in build/release; the first build takes several minutes"
  fi
  cmake --build --preset release --target "$@" >&2 || not_started "the build failed (above)"
}
if [ $# -eq 0 ]; then
  build zorvi zorvi_demo_platform
  exec "$root/scripts/demo.sh" "$root/build/release/zorvi" \
    "$root/build/release/tools/demo_platform/zorvi_demo_platform"
fi
build zorvi
exec "$root/build/release/zorvi" "$@"
