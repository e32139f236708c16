#!/usr/bin/env bash
# Refreshes the pictures of the windows under doc/ (mainwindow.png,
# settings.png, about.png): builds ui_screenshot and runs it on a virtual X
# display, where it also checks that each capture really shows a window.
# Usage: tools/screenshots.sh [build-directory]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target ui_screenshot
mkdir -p doc
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$build/tests/ui/ui_screenshot" --save doc
