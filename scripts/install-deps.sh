#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the page tests' Node
# modules. Safe to run again: apt-get and npm are only called when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libzip-dev zipcmp zipmerge ziptool
  nlohmann-json3-dev libasio-dev libcpp-httplib-dev libicu-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev fonts-dejavu-core
  xvfb xauth nginx-light curl zip unzip python3 python3-cryptography
  chromium
  clang-19 libclang-rt-19-dev
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(rsync aria2 libarchive-tools iperf3 socat hyperfine coreutils openssl valgrind
    libnginx-mod-stream python3-matplotlib time strace)
fi

# Node and npm for the page tests: the machine's own when it has them (the packaged ones
# otherwise).
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests' modules, exactly as locked; reinstalled when the lock file changes.
# playwright-core drives the chromium package above and never downloads a browser.
page_tests=tests/page
installed_lock=$page_tests/node_modules/.talmora-package-lock.json
if ! cmp -s "$page_tests/package-lock.json" "$installed_lock"; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$page_tests" --no-audit --no-fund
  cp "$page_tests/package-lock.json" "$installed_lock"
fi
