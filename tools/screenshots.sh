#!/usr/bin/env bash
# Refreshes the pictures of the windows under doc/ (mainwindow.png,
# settings.png, about.png, tray.png): builds ui_screenshot and runs it on a
# virtual X display with a system tray (trayer) in its corner, where it also
# checks that each capture really shows a window.
# Usage: tools/screenshots.sh [build-directory]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target ui_screenshot
command -v trayer >/dev/null || { echo "screenshots.sh: trayer is missing (scripts/deps.sh)" >&2; exit 1; }
mkdir -p doc
# Inside the display: the tray runs while ui_screenshot waits for it and
# captures; it ends with the display.
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  trayer --edge top --align right --widthtype request --height 32 --iconspacing 4 \
    --transparent false >/dev/null 2>&1 &
  "$1"/tests/ui/ui_screenshot --tray --save doc
  status=$?
  kill $! 2>/dev/null || true
  exit $status
' screenshots "$build"
