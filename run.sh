#!/usr/bin/env bash
# The main job: builds KESTO and shows it answering calls. In the demo working
# directory demo/ it starts the simulated modem `modemsim` with a scenario of
# four calls (sim/scenarios/calls.scn: a caller who leaves a message, one who
# ends the message with a key, one who hangs up at once, the owner who hears
# the messages with the PIN), the debug viewer `trcmon`, and `kesto -d` with
# the example call script examples/RING.CMD. On a desktop the window appears;
# without a display kesto runs on Qt's offscreen platform. The simulator's and
# the debug viewer's lines are printed here. It ends by itself after the last
# call (or with Ctrl-C) and leaves the recorded messages in demo/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh

# Only what the demonstration runs, in a build directory of its own (the test
# build in build/ keeps its tests and options).
build=${KESTO_BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kesto modemsim trcmon kestovoice kesto_msg

top=$(pwd)
build=$(cd "$build" && pwd)
demo="$top/demo"
mkdir -p "$demo/sim"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
  echo "No display: kesto runs on the offscreen platform."
fi

# The demo directory: the example call script, its voice files, settings that
# point at the simulated modem, and the scenario with its callers' voices.
cp examples/RING.CMD examples/GREETING.ZVD examples/BEEP.ZVD "$demo/"
if [ ! -f "$demo/KESTO.INI" ]; then
  printf '[KESTO]\nCom=%s\nBaud=38400\nRings=2\n' "$demo/modem" >"$demo/KESTO.INI"
fi
cp sim/scenarios/calls.scn sim/scenarios/message.wav "$demo/sim/"
if [ ! -f "$demo/sim/caller2.wav" ]; then
  espeak-ng -v en -s 140 -w "$demo/sim/caller2.wav.part" \
    "Hi, this is Anna. Please call me back tomorrow morning."
  mv "$demo/sim/caller2.wav.part" "$demo/sim/caller2.wav"
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.2
}
trap cleanup EXIT
trap 'echo; echo "Ctrl-C: ending the demonstration"; exit 130' INT TERM

# The debug viewer, its lines marked "debug".
# (When another trcmon of this user already owns the viewer's name in the same
# XDG_RUNTIME_DIR, the lines go there.)
"$build/tools/trcmon/trcmon" > >(sed -u 's/^/debug | /') 2>&1 &
pids+=($!)
# The simulated modem; its transcript without the voice data, marked "modem".
: >"$demo/modem.log"
"$build/sim/modemsim" --link "$demo/modem" --scenario "$demo/sim/calls.scn" \
  --transcript "$demo/modem.log" --stats "$demo/modem.stats" >/dev/null 2>"$demo/modemsim.err" &
sim_pid=$!
pids+=($sim_pid)
tail -n +1 -F "$demo/modem.log" 2>/dev/null > >(grep --line-buffered -v -E \
  ' (data [0-9]+ bytes|XON|XOFF)' | sed -u 's/^/modem | /') &
pids+=($!)
sleep 0.5

echo "kesto runs in $demo; four calls follow (about a minute and a half; Ctrl-C ends it)"
cd "$demo"
"$build/kesto" -d &
kesto_pid=$!
pids+=($kesto_pid)

# After the scenario's last call kesto is closed (as if its window had been
# closed), then the simulator.
set +e
until grep -q 'the demonstration is over' "$demo/modem.log"; do
  kill -0 "$sim_pid" 2>/dev/null && kill -0 "$kesto_pid" 2>/dev/null || break
  sleep 1
done
kill -TERM "$kesto_pid" 2>/dev/null
wait "$kesto_pid"
rc=$?
kill -TERM "$sim_pid" 2>/dev/null
wait "$sim_pid"
sim_rc=$?
set -e
sleep 0.3
cleanup
echo
if [ "$sim_rc" -ne 0 ] && [ "$sim_rc" -ne 143 ]; then
  echo "modemsim ended with exit code $sim_rc:"
  cat "$demo/modemsim.err"
fi
echo "kesto ended with exit code $rc."
echo "Recorded messages in $demo:"
ls -l "$demo"/M*.ZVD 2>/dev/null || echo "  (none)"
echo "Play one: $build/tools/kestovoice/kestovoice towav demo/M1.ZVD m1.wav (or kesto's Play button)."
[ "$sim_rc" -eq 0 ] || [ "$sim_rc" -eq 143 ] || exit "$sim_rc"
