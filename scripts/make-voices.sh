#!/usr/bin/env bash
# Makes the callers' spoken sentences of the demonstration: one WAV file per
# sentence, spoken by espeak-ng and, when sox is there, band-limited to the
# telephone band (300-3400 Hz), normalised to -3 dBFS and stored as 16-bit
# mono at 9600 samples per second, the modem's own rate. modemsim's
# `say FILE.wav` and `kestovoice fromwav` take them as they are.
#
#   scripts/make-voices.sh [-f] OUTDIR [LIST]
#
# LIST has one sentence a line: NAME|VOICE|TEXT (VOICE an espeak-ng voice such
# as en+f3, empty for the default; lines starting with # are comments).
# Without LIST a built-in set of callers is made. Writes OUTDIR/NAME.wav for
# each line and prints the paths made. Files already there are kept unless
# -f is given or LIST is newer. Exit status: 0 done, 1 espeak-ng missing or a
# sentence failed, 2 wrong command line.
set -euo pipefail

force=0
if [ "${1:-}" = "-f" ]; then force=1; shift; fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: make-voices.sh [-f] OUTDIR [LIST]" >&2
  exit 2
fi
out=$1
list=${2:-}
if ! command -v espeak-ng >/dev/null; then
  echo "make-voices.sh: espeak-ng is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi
have_sox=0
command -v sox >/dev/null && have_sox=1
mkdir -p "$out"

builtin_list() {
  cat <<'LIST'
# name|voice|text
caller1|en+f3|Hello, this is Anna from the dentist's office. Your appointment is moved to Thursday at ten. Please call us back.
caller2|en+m3|Hi, it's Mark. I'm running late, see you at the station at seven.
caller3|en+f4|Good afternoon. This is a message for the owner of the blue car. Your lights are still on.
caller4|en-us+m1|This is the package service. We tried to deliver a parcel today and will come again tomorrow morning.
caller5|de+m2|Hallo, hier ist Peter. Ruf mich bitte zurück, wenn du wieder da bist.
LIST
}

status=0
while IFS="|" read -r name voice text || [ -n "$name" ]; do
  case "$name" in ''|'#'*) continue ;; esac
  if [ -z "$text" ]; then
    echo "make-voices.sh: line for '$name' has no text" >&2
    status=1
    continue
  fi
  case "$name" in */*|.*) echo "make-voices.sh: bad name '$name'" >&2; status=1; continue ;; esac
  wav="$out/$name.wav"
  if [ $force -eq 0 ] && [ -s "$wav" ] && { [ -z "$list" ] || [ "$wav" -nt "$list" ]; }; then
    echo "$wav"
    continue
  fi
  tmp="$out/.$name.$$.wav"
  args=(-s 150 -w "$tmp")
  if [ -n "$voice" ]; then args+=(-v "$voice"); fi
  if ! espeak-ng "${args[@]}" "$text" 2>/dev/null; then
    echo "make-voices.sh: espeak-ng failed for '$name'" >&2
    rm -f "$tmp"
    status=1
    continue
  fi
  if [ $have_sox -eq 1 ]; then
    if ! sox "$tmp" -b 16 -c 1 "$wav.part.wav" sinc 300-3400 rate 9600 gain -n -3 2>/dev/null; then
      echo "make-voices.sh: sox failed for '$name'" >&2
      rm -f "$tmp" "$wav.part.wav"
      status=1
      continue
    fi
    mv "$wav.part.wav" "$wav"
    rm -f "$tmp"
  else
    mv "$tmp" "$wav"
  fi
  echo "$wav"
done < <(if [ -n "$list" ]; then cat "$list"; else builtin_list; fi)
exit $status
