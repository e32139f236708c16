#!/usr/bin/env bash
# Tries the README's two commands as a new user would: on a freshly made
# minimal Debian 12 root (debootstrap --variant=minbase, nothing added by
# hand) holding a clean clone of the current commit, with what a machine has
# mounted (/ itself, /proc, /sys, /dev, /dev/pts, /dev/shm, a tmpfs /run with
# /run/lock).
# Runs them as root there, exactly as the README writes them, each with its
# output kept in a log beside the root; prints the last lines and the time of
# each and exits non-zero when either fails. The mounts are taken down on
# every way out.
#
#   scripts/fresh-machine.sh [WORK_DIR]
#
# WORK_DIR (default /var/tmp/kesto-fresh) keeps the downloaded packages for
# the next time, the root (root/, replaced by each run) and the logs. Needs
# root and the Debian mirror that apt on this machine is configured with;
# installs debootstrap when it is missing. Slow (35 to 45 minutes on 2 cores):
# for releases and for anyone who changes what the project depends on.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/kesto-fresh}
suite=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine.sh: needs root (debootstrap, mount, chroot)" >&2
  exit 1
fi

# The commands, as the README's section "The two commands" shows them
# (indented lines that start with ./).
mapfile -t commands < <(sed -n '/^## The two commands/,/^## /s/^    \(\.\/[^ ]*\).*/\1/p' \
  "$project/README.md")
if [ ${#commands[@]} -ne 2 ]; then
  echo "fresh-machine.sh: expected two commands in README.md, found: ${commands[*]:-none}" >&2
  exit 1
fi

# The Debian mirror apt uses here: the first source of the suite, from the
# one-line lists and the deb822 .sources files that apt reads.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/\[[^]]*\]//' "$f" | awk -v s="$suite" '$1 == "deb" && $3 == s { print $2; exit }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '
      function done_stanza() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " s " ") && enabled != "no" && uris != "")
          { split(uris, u, " "); print u[1]; found = 1; exit }
        types = suites = uris = enabled = ""
      }
      /^[ \t]*$/ { done_stanza(); next }
      /^#/ { next }
      { key = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
      key == "types:" { types = $0 }
      key == "suites:" { suites = $0 }
      key == "uris:" { uris = $0 }
      key == "enabled:" { enabled = tolower($0) }
      END { if (!found) done_stanza() }' "$f"
  done
}
mirror=$(debian_mirror)
mirror=${mirror%%$'\n'*}
if [ -z "$mirror" ]; then
  echo "fresh-machine.sh: no Debian $suite mirror in /etc/apt/sources.list or sources.list.d" >&2
  exit 1
fi

commit=$(git -C "$project" rev-parse HEAD)
if [ -n "$(git -C "$project" status --porcelain --untracked-files=no)" ]; then
  echo "Note: uncommitted changes in $project are not part of the try (commit $commit is)."
fi

if ! command -v debootstrap >/dev/null; then
  echo "Installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

root=$work/root
mounted=()
child= # the long step running now; started in the background so that a
# signal reaches the trap at once rather than after the step
# Ends what still runs (that step, and whatever runs inside the root, found
# by the root it runs in), then unmounts in reverse order.
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; fi
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${p#/proc/}" 2>/dev/null || true
    fi
  done
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" ||
      echo "fresh-machine.sh: could not unmount ${mounted[i]}" >&2
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in() { # TARGET MOUNT-ARGUMENTS...
  local target=$root$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

# A root left from an earlier run is removed, never while anything is
# mounted inside it.
mkdir -p "$work/debs"
if [ -e "$root" ]; then
  if grep -q " $root[/ ]" /proc/self/mountinfo; then
    echo "fresh-machine.sh: something is still mounted under $root; unmount it first" >&2
    exit 1
  fi
  rm -rf --one-file-system "$root"
fi

echo "== debootstrap --variant=minbase $suite from $mirror"
start=$SECONDS
debootstrap --variant=minbase --cache-dir="$work/debs" "$suite" "$root" "$mirror" \
  >"$work/debootstrap.log" 2>&1 &
child=$!
if ! wait "$child"; then
  tail -n 20 "$work/debootstrap.log"
  exit 1
fi
child=
echo "   $((SECONDS - start)) s"
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "== clean clone of $commit"
git clone -q --no-hardlinks --no-checkout "$project" "$root/root/kesto"
git -C "$root/root/kesto" checkout -q --detach "$commit"

# The root is a mount point of its own, as / is on a machine (a private
# mount namespace, which the vgetty test makes, needs one), and private, so
# that nothing mounted inside reaches this machine's mounts.
mount_in / --bind "$root"
mount --make-private "$root"
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount --make-private "$root/dev"
mount_in /dev/pts --bind /dev/pts
mount_in /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
mount_in /run -t tmpfs -o mode=755,nosuid,nodev tmpfs
mkdir -m 1777 "$root/run/lock"

# Each command as root in a login-like environment: no display, nothing
# inherited from this shell.
status=0
for cmd in "${commands[@]}"; do
  log=$work/$(basename "$cmd" .sh).log
  echo "== $cmd (log: $log)"
  start=$SECONDS
  set +e
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/kesto && $cmd" </dev/null >"$log" 2>&1 &
  child=$!
  wait "$child"
  rc=$?
  child=
  set -e
  tail -n 25 "$log"
  echo "-- $cmd: exit code $rc after $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
  [ "$rc" -eq 0 ] || status=1
done

if [ "$status" -eq 0 ]; then
  echo "== both commands passed on a fresh Debian 12 root"
else
  echo "== a command failed on a fresh Debian 12 root (logs in $work)"
fi
exit "$status"
