#!/usr/bin/env bash
# Runs every test of KESTO: installs what is missing, builds with warnings as
# errors, checks the formatting, runs the test suite, then builds and runs it
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

jobs=$(nproc)
status=0

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c' 2>/dev/null || true)
if [ ${#sources[@]} -gt 0 ] && ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "Formatting differs from .clang-format (run clang-format -i on the files above)"
  status=1
fi

run_suite() {
  local dir=$1; shift
  echo "== build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja -DKESTO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 || status=1
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON -DKESTO_BENCH=OFF

exit $status
