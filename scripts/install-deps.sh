#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the end-to-end
# runs and the benchmark need. Idempotent and quiet when everything is
# already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost-all-dev libssl-dev openssl
  libthrift-dev thrift-compiler python3 python3-thrift
  liblog4cplus-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev llvm
  curl gss-ntlmssp xvfb xauth freerdp2-x11 xrdp imagemagick xdotool procps iproute2
  stunnel4 linux-perf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
