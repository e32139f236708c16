#!/usr/bin/env bash
# Builds the Debian package of KESTO: a Release build installed under /usr
# (so the compiled-in data directory is /usr/share/kesto), packed by CPack.
#
#   scripts/package.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR defaults to build-package in the repository, OUT_DIR to BUILD_DIR.
# Prints the path of the .deb as its last line. Needs dpkg-dev (dpkg-shlibdeps
# works out the Depends line) besides the build packages of scripts/deps.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
out=${2:-$build}

for tool in cmake cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF -DKESTO_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
deb=$(ls -t "$out"/kesto_*.deb | head -n 1)
dpkg-deb -f "$deb" Package Version Architecture Depends >&2
echo "$deb"
