#!/usr/bin/env bash
# The main job: builds KESTO and runs it in the demo working directory demo/,
# with the debug viewer showing what it does. On a desktop the window
# appears; without a display it runs on Qt's offscreen platform. Ctrl-C ends
# it (kesto closes as if its window had been closed).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

top=$(pwd)
demo="$top/demo"
mkdir -p "$demo"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  echo "No display: kesto runs on the offscreen platform; its debug lines follow."
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$top/build/tools/trcmon/trcmon" &
pids+=($!)
sleep 0.3

echo "kesto runs in $demo (Ctrl-C ends it)"
cd "$demo"
set +e
"$top/build/kesto" -d &
kesto_pid=$!
trap 'kill -TERM $kesto_pid 2>/dev/null' INT TERM
wait $kesto_pid
rc=$?
wait $kesto_pid 2>/dev/null && rc=$?
trap cleanup EXIT
echo "kesto ended with exit code $rc; its files are in $demo"
