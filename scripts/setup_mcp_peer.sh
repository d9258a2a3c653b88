#!/usr/bin/env bash
# Installs the real peers of the tests in tests/mcp_peer (the MCP server the MCP client talks to,
# the ACP client SDK that drives `zorvi acp`), at the versions its lock file pins, with `npm ci`.
# Idempotent and quiet: nothing happens when the installed tree was made from the same lock file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peer="$root/tests/mcp_peer"
stamp="$peer/node_modules/.zorvi-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$peer/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing npm" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
echo "setup: installing the MCP and ACP test peers" >&2
(cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
cp "$peer/package-lock.json" "$stamp"
