#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test through ctest, runs the tests that drive threads again under
# ThreadSanitizer, then builds the fuzz targets with clang and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh

jobs=$(nproc)
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=ON -DZV_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 900)

# ThreadSanitizer: only the programs whose tests drive threads (label "threads"), with the
# daemons they start; a daemon's reports fail the test that started it.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TSAN=ON -DZV_WERROR=ON >/dev/null
cmake --build build/tsan -j "$jobs" --target thread_tests
tsan_options="suppressions=$PWD/tests/support/tsan.supp halt_on_error=0 second_deadlock_stack=1"
(cd build/tsan && TSAN_OPTIONS="$tsan_options" ctest -L threads --output-on-failure -j "$jobs" --timeout 900)

if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_FUZZ=ON \
    -DZV_FUZZ_SECONDS="${ZV_FUZZ_SECONDS:-60}" >/dev/null
  cmake --build build/fuzz -j "$jobs"
  (cd build/fuzz && ctest --output-on-failure -j "$jobs")
fi
