#!/usr/bin/env bash
# demo.sh ZORVI STAND_IN: opens zorvi on a copy of the sample project (scripts/demo_project)
# against the demo stand-in of the platform on 127.0.0.1, so that zorvi can be tried without an
# account. ZORVI and STAND_IN are the built `zorvi` and `zorvi_demo_platform`.
#
# Everything happens in a new temporary folder: its own HOME and XDG_CONFIG_HOME with a
# configuration that names the stand-in and its token and trusts the project's copy, so nothing of
# the real home is read or changed. The stand-in is stopped when zorvi ends; the project's copy
# stays, to look at what the agent did.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: demo.sh ZORVI STAND_IN" >&2; exit 2; }
zorvi=$(readlink -f "$1")
stand_in=$(readlink -f "$2")
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvi-demo.XXXXXX")
work=$(cd "$work" && pwd -P)
stand_in_pid=""
cleanup() {
  # A second signal (a closed window sends SIGHUP to the whole job) must not cut the cleanup short.
  trap '' HUP INT TERM
  if [ -n "$stand_in_pid" ]; then
    kill -TERM "$stand_in_pid" 2>/dev/null || true
    wait "$stand_in_pid" 2>/dev/null || true
  fi
  rm -rf "$work/home" "$work/stand-in.out"
}
# Every ending runs the cleanup, a closed window (SIGHUP) included: the home holds the token.
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The stand-in writes its address and the demo token, one a line, once it listens. Its output
# file is made here: the child's own redirection may come after the first look at it.
: >"$work/stand-in.out"
"$stand_in" >>"$work/stand-in.out" 2>"$work/stand-in.log" </dev/null &
stand_in_pid=$!
for _ in $(seq 1 100); do
  [ "$(wc -l <"$work/stand-in.out")" -ge 2 ] && break
  kill -0 "$stand_in_pid" 2>/dev/null || { cat "$work/stand-in.log" >&2; exit 1; }
  sleep 0.1
done
{ read -r server && read -r token; } <"$work/stand-in.out" ||
  { echo "demo: the stand-in did not start" >&2; cat "$work/stand-in.log" >&2; exit 1; }

cp -R "$root/scripts/demo_project" "$work/project"

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p -m 700 "$XDG_CONFIG_HOME/zorvi" "$XDG_CONFIG_HOME/zorvi-cli"
(umask 077 && printf 'server_url = "%s"\ntoken = "%s"\n' "$server" "$token" \
  >"$XDG_CONFIG_HOME/zorvi/config.toml")
printf '%s\n' "$work/project" >"$XDG_CONFIG_HOME/zorvi-cli/trusted-folders"

echo "demo: zorvi works on a copy of the sample project: $work/project" >&2
echo "demo: the platform is a local stand-in at $server (a demo account, a scripted model)" >&2
cd "$work/project"
# While zorvi runs, Ctrl-C is zorvi's to handle. The terminal sends it as SIGINT to this script
# too, which then waits for zorvi and ends as zorvi did: with its status, after the line below.
# The trap does nothing rather than ignore SIGINT, so that zorvi starts with SIGINT's default.
trap : INT
status=0
"$zorvi" || status=$?
echo "demo: the sample project's copy stays in $work/project" >&2
exit "$status"
