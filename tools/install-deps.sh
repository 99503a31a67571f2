#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine.
# Does nothing when everything is present already.
set -euo pipefail

# Build tools and libraries.
pkgs=(cmake g++ ninja-build ccache lld libgtest-dev zlib1g-dev liblz4-dev libzstd-dev libtdb-dev)
# The platform stand-ins (string normalisation, file-system probing) and the
# test-only APFS image writer (testsupport/apfswriter).
pkgs+=(libicu-dev libblkid-dev nlohmann-json3-dev libssl-dev)
# Outside checkers used by tests (each test skips when its tool is absent).
pkgs+=(${BC_TEST_TOOLS:-})
# Reference libraries the benchmarks compare against, with BC_BENCH=1 (make bench).
bench_pkgs=(liblzo2-dev libwim-dev libsqlite3-dev)
if [ "${BC_BENCH:-0}" = 1 ]; then pkgs+=("${bench_pkgs[@]}"); fi
# clang with the libFuzzer runtime, with BC_FUZZ=1 (make fuzz).
fuzz_pkgs=(clang libclang-rt-dev)
if [ "${BC_FUZZ:-0}" = 1 ]; then pkgs+=("${fuzz_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
