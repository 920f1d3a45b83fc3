#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Tolvane.
# Idempotent and quiet when everything is present.
set -euo pipefail

PACKAGES=(
  g++ clang cmake ninja-build pkg-config ccache git ca-certificates curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-url1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libtomlplusplus-dev libfmt-dev libsqlite3-dev libre2-dev libidn2-dev
  clang-format-14 openssl
  libicu-dev
  tzdata
  python3-mnemonic
  # The browser tests measure the page in Chinese, Japanese and Korean too:
  # without these glyphs every character is a placeholder box of one width.
  fonts-noto-cjk
)
# Extra packages a caller needs on top (for example the test tools).
PACKAGES+=(${TV4_EXTRA_PACKAGES:-})

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Programs the tests drive (npm installs, the gateway's SDK clients, small test
# servers). Checked by command: a Node.js from another package source already
# provides npm, and Debian's npm package would conflict with it.
for pair in node:nodejs npm:npm python3:python3; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
# The browser tests of the web UI drive Debian's Chromium at this path; it is
# also a browser the application can open its window in.
[ -x /usr/bin/chromium ] || missing+=(chromium)
# The app-window test runs that browser on a virtual X display.
[ -x /usr/bin/Xvfb ] || missing+=(xvfb)
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
# --no-remove: Boost 1.81 conflicts with Debian's default Boost, which must never
# silently replace it.
$SUDO apt-get install -y -q --no-install-recommends --no-remove "${missing[@]}" >/dev/null
