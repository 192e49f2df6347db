#!/usr/bin/env bash
# Builds the Debian package of the provider and its client; prints the .deb's path.
# Usage: scripts/package-deb.sh [build-dir]   (default: build/release, as scripts/run uses)
# Its dependencies: the shared libraries (from dpkg-shlibdeps), the JDK, Maven, procyon.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/release}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  "$root/scripts/build" "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
else
  "$root/scripts/install-deps.sh" >&2
  cmake --build "$dir" -j"$(nproc)" >&2
fi
rm -f "$dir"/java-provider_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/java-provider_*.deb
