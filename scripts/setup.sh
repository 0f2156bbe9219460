#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need. Idempotent: apt-get
# runs only when something is missing. With --fuzz, also the compiler of the coverage-guided
# fuzz build (scripts/fuzz.sh): clang 16, its libFuzzer and sanitizer runtimes, and the
# symbolizer that puts function names and lines into their reports.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libunarr-dev libsimdjson-dev libicu-dev libhdf5-dev libseccomp-dev
  libgtest-dev libbenchmark-dev
  python3 python3-dev python3-pytest python3-numpy python3-h5py
  7zip zstd hdf5-tools
)
case "${1:-}" in
  "") ;;
  --fuzz) packages+=(clang-16 libclang-rt-16-dev llvm-16) ;;
  *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
