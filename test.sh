#!/usr/bin/env bash
# Runs every test of KESTO: installs what is missing, builds with warnings as
# errors, checks the formatting, runs the test suite, then builds and runs it
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

# Every program the build and the tests call. A test that finds its program
# missing would skip quietly, so a missing one ends the run here, by name.
tools=(cmake ninja c++ clang-format git file cpack dpkg dpkg-deb dpkg-shlibdeps
  man cu xvfb-run xauth espeak-ng rmdtopvf pvftolin)
missing=()
for t in "${tools[@]}"; do command -v "$t" >/dev/null || missing+=("$t"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test.sh: missing programs: ${missing[*]} (scripts/deps.sh should have installed them)" >&2
  exit 1
fi

jobs=$(nproc)
status=0

# The C and C++ files of the project: those git tracks in a clone, otherwise
# (an unpacked source tree) every one outside the build and demo directories.
list_sources() {
  if [ -e .git ]; then
    git ls-files -- '*.cpp' '*.h' '*.c'
  else
    find . \( -path './build*' -o -path ./demo \) -prune -o -type f \
      \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sed 's|^\./||' | sort
  fi
}

echo "== formatting"
if ! listing=$(list_sources); then
  echo "Formatting not checked: the source files could not be listed (see above)"
  status=1
elif [ -z "$listing" ]; then
  echo "Formatting not checked: no source files found in $(pwd)"
  status=1
else
  mapfile -t sources <<<"$listing"
  if clang-format --dry-run --Werror "${sources[@]}"; then
    echo "${#sources[@]} files formatted as .clang-format says"
  else
    echo "Formatting differs from .clang-format or could not be checked (see above; clang-format -i fixes differences)"
    status=1
  fi
fi

# The tests spend nearly all their time waiting for simulated modems, timers
# and other processes (about a sixth of one core in a whole pass), so twice as
# many run at once as there are cores; each is written to pass on a busy machine.
test_jobs=$((jobs * 2))

run_suite() {
  local dir=$1; shift
  echo "== build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja -DKESTO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests $dir"
  ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 300 || status=1
}

# Line tables only (-g1): a failure's backtrace names files and lines, and the
# builds take a fifth less time than with full debug information.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DKESTO_SANITIZE=ON -DKESTO_BENCH=OFF

exit $status
