#!/usr/bin/env bash
# vgetty (Debian's mgetty-voice), a voice answering program nobody here wrote,
# answers one call on modemsim of each family and records the caller; pvftools
# must convert the recording, and the recording must hold what the caller said.
#
# vgetty runs as on a real line: as root, on the simulator's pseudo-terminal,
# with its configuration, spool, log and lock directories bound over the
# machine's in a private mount namespace (they vanish with it), so the
# machine's /etc stays as it is. Usage: vgetty_judge.sh MODEMSIM [KEEPDIR]
# (KEEPDIR keeps the transcripts and logs).
set -uo pipefail

SIM=$1
KEEP=${2:-}
if [ "$(id -u)" -ne 0 ]; then
  echo "vgetty_judge: needs root for its private mount namespace: skipped"
  exit 77
fi
for t in vgetty pvftormd rmdtopvf pvftowav pvfsine pvfspeed unshare; do
  command -v "$t" >/dev/null || { echo "vgetty_judge: $t is missing (scripts/deps.sh)"; exit 1; }
done

WORK=$(mktemp -d /tmp/vgetty-judge.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# judge NAME FAMILY RMD-MODEM RMD-METHOD SPEED REC-COMPRESSION EXTRA-VOICE-CONF
judge() {
  local name=$1 family=$2 rmdmodem=$3 rmdmethod=$4 rate=$5 comp=$6 extra=$7
  local d=$WORK/$name
  mkdir -p "$d"/etc "$d"/log "$d"/lock "$d"/spool/messages "$d"/spool/incoming
  : > "$d"/wtmp
  # The greeting, one second of a tone, in the modem's own file format.
  pvfsine -L 1 -F 440 | pvfspeed -s "$rate" | pvftormd "$rmdmodem" "$rmdmethod" \
    > "$d"/spool/messages/standard.rmd || return 1
  # What the caller says: two seconds of bytes (0x10 among them, for the
  # shielding), in the format the modem records.
  head -c $((rate / 2)) /dev/urandom > "$d"/said.raw
  cat > "$d"/etc/mgetty.config <<CONF
debug 6
speed 38400
toggle-dtr no
modem-check-time -1
modem-type data
init-chat "" ATZ OK
CONF
  cat > "$d"/etc/voice.conf <<CONF
voice_log_level 6
voice_dir /var/spool/voice
phone_owner root
phone_group root
phone_mode 0644
rings 2
answer_mode voice
backup_message standard.rmd
rec_compression $comp
rec_speed $rate
rec_max_len 30
rec_min_len 0
rec_silence_len 10
beep_length 200
port_timeout 10
command_delay 0
$extra
CONF
  # The caller: rings once vgetty has set up the modem, speaks after the
  # beep, hangs up; then the exchange's busy tone.
  cat > "$d"/call.scn <<SCN
set timeout 60
await open
await AT+VGR
wait 3
ring 20 from 0401234567 at 12-24 18:30 name ANNA VIRTANEN
await answer
await AT+VRX
say $d/said.raw
hangup
busy
await onhook
wait 1
quit
SCN
  "$SIM" --family "$family" --speed 10 --scenario "$d"/call.scn \
    --transcript "$d"/transcript.log > "$d"/device 2> "$d"/sim.err &
  local simpid=$!
  local i
  for i in $(seq 100); do
    [ -s "$d"/device ] && break
    sleep 0.1
  done
  local dev
  dev=$(head -n1 "$d"/device)
  if [ -z "$dev" ]; then
    echo "$name: modemsim gave no device"; cat "$d"/sim.err
    kill "$simpid" 2>/dev/null
    return 1
  fi
  unshare -m --propagation private bash -c '
    set -e
    d=$1; tty=$2
    mount --bind "$d"/etc /etc/mgetty
    mkdir -p /var/log/mgetty /var/spool/voice
    mount --bind "$d"/log /var/log/mgetty
    mount --bind "$d"/lock /var/lock
    mount --bind "$d"/spool /var/spool/voice
    [ -e /var/log/wtmp ] && mount --bind "$d"/wtmp /var/log/wtmp
    exec timeout 90 /usr/sbin/vgetty -x 6 "$tty"
  ' judge "$d" "${dev#/dev/}" > "$d"/vgetty.out 2>&1
  local vrc=$?
  # The scenario quits after the call; a failed one leaves the modem waiting.
  for i in $(seq 50); do
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$simpid" 2>/dev/null
  wait "$simpid"
  local src=$?
  local rec
  rec=$(ls "$d"/spool/incoming/*.rmd 2>/dev/null | head -n1)
  local ok=1
  if [ "$vrc" -ne 0 ] || [ "$src" -ne 0 ] || [ -z "$rec" ]; then
    echo "$name: vgetty exit $vrc, modemsim exit $src, recording '${rec}'"
    ok=0
  elif ! rmdtopvf "$rec" 2>/dev/null | pvftowav > "$d"/message.wav 2>/dev/null ||
       [ "$(stat -c %s "$d"/message.wav)" -le 44 ]; then
    echo "$name: pvftools could not convert $rec"
    ok=0
  elif [[ "$(od -An -v -tx1 "$rec" | tr -d ' \n')" != *"$(od -An -v -tx1 "$d"/said.raw | tr -d ' \n')"* ]]; then
    echo "$name: the recording does not hold what the caller said"
    ok=0
  fi
  if [ $ok -eq 0 ]; then
    echo "--- vgetty log ($name)"
    grep -v " key: \|conf lib" "$d"/log/vg_*.log 2>/dev/null | tail -60
    echo "--- transcript ($name)"
    tail -40 "$d"/transcript.log
    cat "$d"/sim.err "$d"/vgetty.out
  else
    echo "$name: vgetty answered, played, recorded $(stat -c %s "$rec") bytes; pvftools converted it"
  fi
  [ -n "$KEEP" ] && mkdir -p "$KEEP" && cp -r "$d" "$KEEP"/
  [ $ok -eq 1 ]
}

passed=0
failed=0
# ZyXEL: vgetty's 2864 driver, 2-bit ZyXEL ADPCM at 9600/s.
if judge zyxel zyxel ZyXEL_2864 2 9600 2 "do_hard_flow true"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
# V.253: vgetty's V.253 driver, 8-bit unsigned PCM at 8000/s.
if judge v253 v253 V253modem 8 8000 8 "forceV253 true
do_hard_flow true"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
