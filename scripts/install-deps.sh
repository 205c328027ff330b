#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt-get is only called when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libzip-dev zipcmp zipmerge ziptool
  nlohmann-json3-dev libasio-dev libcpp-httplib-dev libicu-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth nginx-light curl zip unzip python3 python3-cryptography
  clang-19 libclang-rt-19-dev
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(rsync aria2 libarchive-tools iperf3 socat hyperfine coreutils openssl valgrind
    libnginx-mod-stream)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
