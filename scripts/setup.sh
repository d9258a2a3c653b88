#!/usr/bin/env bash
# setup.sh [run|test]: installs what zorvi needs, idempotent and quiet when all is there.
#   run   the Debian packages that build zorvi and its demo stand-in (what run.sh needs);
#   test  those, plus what the tests and benchmarks use: shells for the completion scripts,
#         ripgrep, tmux, the Unicode data files, and the npm peers in tests/mcp_peer (the default).
set -euo pipefail
purpose=${1:-test}
case "$purpose" in
  run | test) ;;
  *) echo "usage: setup.sh [run|test]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git curl
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libtomlplusplus-dev libpcre2-dev libutf8proc-dev
  libfmt-dev libmuparser-dev libcpp-httplib-dev
)
if [ "$purpose" = test ]; then
  packages+=(zsh fish elvish ripgrep tmux unicode-data nodejs)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ "$purpose" = run ]; then
    echo "setup: installing the Debian packages that build zorvi: ${missing[*]}" >&2
  else
    echo "setup: installing the Debian packages that build and test zorvi: ${missing[*]}" >&2
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages the tests use (pinned by their lock files); running zorvi needs none.
if [ "$purpose" = test ]; then
  "$(dirname "$0")/setup_mcp_peer.sh"
fi
