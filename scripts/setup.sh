#!/usr/bin/env bash
# Installs the Debian packages zorvi builds and tests with. Idempotent and quiet when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git curl
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libtomlplusplus-dev libpcre2-dev libutf8proc-dev
  libfmt-dev libmuparser-dev libcpp-httplib-dev
  zsh fish elvish
  ripgrep tmux
  unicode-data
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages the tests use (pinned by their lock files).
"$(dirname "$0")/setup_mcp_peer.sh"
