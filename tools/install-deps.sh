#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and nothing when all are present.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libexpected-dev libgtest-dev libgmock-dev
  libicu-dev zlib1g-dev libbz2-dev libzstd-dev libbrotli-dev
  libsodium-dev libargon2-dev libssl-dev
  libcurl4-openssl-dev libssh2-1-dev libnghttp2-dev libexpat1-dev
  nodejs npm
)
# Independent implementations the tests use as fixtures, oracles and peers.
TEST_PKGS=(
  libarchive-tools tar zip unzip bzip2 gzip python3
  curl nghttp2-client brotli zstd aria2 iproute2
  openssh-server openssh-client apache2 vsftpd python3-pyftpdlib
  chromium
)
# Only for `make fuzz`: clang and its libFuzzer runtime.
FUZZ_PKGS=(clang libclang-rt-dev)

want=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${TEST_PKGS[@]}"); fi
if [ "${1:-}" = "--fuzz" ]; then want+=("${FUZZ_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's nodejs ships without npm on some images; a node from elsewhere is fine too.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
