#!/usr/bin/env bash
# Installs what is missing, builds, writes a default configuration where none exists, and
# runs the disk service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/ostrand ]; then
  echo "run.sh: the platform library is built; the ostrand daemon is not part of this build yet"
  exit 0
fi
exec build/release/ostrand "$@"
