#!/bin/sh
# mem-suspend.sh: runs one machine-wide memory test for vornd's
# "mem_suspend_run", detached from the daemon, its output in the run's
# orch.log. vornd claims the sentinel directory and creates the work
# directory; this script records itself in both, makes room for the test
# (the ZFS ARC ceiling lowered to the requested floor), runs marrowick
# (/opt/vorn/bin/marrowick, else the one on PATH) in full mode with its
# event stream in stream.ndjson, and on the tester's end or on SIGTERM/SIGINT
# puts back what it changed and removes the sentinel.
#
# Usage: mem-suspend.sh --run-id ID --workdir DIR --passes N
#          --arc-floor-mb MB --mode deep|hammer --extended 0|1
#
# Environment (all optional):
#   VORN_MEM_SUSPEND_MEM     cap on the memory tested, as the tester's --mem
#   VORN_MEM_SUSPEND_MAX_S   seconds the tester may run before it is stopped
#                            (default 86400); the "deadline" file holds the end
#   VORN_ZFS_ARC_MAX         the ARC ceiling's parameter file
#                            (default /sys/module/zfs/parameters/zfs_arc_max)

set -u

SENTINEL=/tmp/.vorn_memtest.lock

log() { echo "$(date '+%Y-%m-%dT%H:%M:%S') mem-suspend: $*"; }
usage() { log "usage: $0 --run-id ID --workdir DIR --passes N --arc-floor-mb MB --mode deep|hammer --extended 0|1"; exit 2; }
is_uint() { case $1 in '' | *[!0-9]*) return 1 ;; esac; }

run_id='' workdir='' passes='' arc_floor='' mode='' extended=''
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --run-id) run_id=$2 ;;
    --workdir) workdir=$2 ;;
    --passes) passes=$2 ;;
    --arc-floor-mb) arc_floor=$2 ;;
    --mode) mode=$2 ;;
    --extended) extended=$2 ;;
    *) usage ;;
  esac
  shift 2
done
case $run_id in '' | *[!0-9a-fA-F]*) usage ;; esac
case $arc_floor in -*) is_uint "${arc_floor#-}" || usage ;; *) is_uint "$arc_floor" || usage ;; esac
if ! is_uint "$passes" || [ "$passes" -lt 1 ] || [ "$passes" -gt 16 ]; then usage; fi
case $mode in deep | hammer) ;; *) usage ;; esac
case $extended in 0 | 1) ;; *) usage ;; esac
[ -d "$workdir" ] || { log "no work directory $workdir"; exit 2; }

# The sentinel is ours only as the real, root-owned directory vornd made.
if [ ! -d "$SENTINEL" ] || [ -L "$SENTINEL" ] || [ "$(stat -c %u "$SENTINEL")" != "$(id -u)" ]; then
  log "sentinel $SENTINEL not claimed; not starting"
  exit 3
fi

# The process group is the third field after the command name in stat.
read -r stat_line < /proc/$$/stat
# shellcheck disable=SC2086 # split into its fields on purpose
set -- ${stat_line##*) }
pgid=$3
max_s=${VORN_MEM_SUSPEND_MAX_S:-86400}
is_uint "$max_s" && [ "$max_s" -gt 0 ] || max_s=86400
deadline=$(( $(date +%s) + max_s ))
echo $$ > "$workdir/orch.pid"
echo "$pgid" > "$workdir/orch.pgid"
echo $$ > "$SENTINEL/pid"
echo "$deadline" > "$SENTINEL/deadline"
log "run $run_id: pid $$ group $pgid, passes $passes, mode $mode, extended $extended, deadline $deadline"

arc_file=${VORN_ZFS_ARC_MAX:-/sys/module/zfs/parameters/zfs_arc_max}
arc_old=''
tpid=''
finished=0

# Puts back what the run changed and gives up the sentinel; once.
finish() {
  [ "$finished" = 1 ] && return
  finished=1
  if [ -n "$arc_old" ]; then
    if echo "$arc_old" > "$arc_file"; then log "ARC ceiling restored to $arc_old"
    else log "could not restore the ARC ceiling to $arc_old"; fi
  fi
  if [ "$(cat "$SENTINEL/pid" 2>/dev/null)" = "$$" ]; then
    rm -f "$SENTINEL/pid" "$SENTINEL/deadline" "$SENTINEL/started" "$SENTINEL/claiming"
    rmdir "$SENTINEL"
  fi
}
trap finish EXIT

stopping=0
# shellcheck disable=SC2317 # called by the trap
on_stop() {
  stopping=1
  interrupted=1
  log "stop requested"
  [ -n "$tpid" ] && kill -TERM "$tpid" 2>/dev/null
}
trap on_stop TERM INT

if [ "$arc_floor" -gt 0 ] 2>/dev/null; then
  if [ -w "$arc_file" ] && arc_old=$(cat "$arc_file") && is_uint "$arc_old"; then
    if echo $(( arc_floor * 1048576 )) > "$arc_file"; then
      log "ARC ceiling lowered from $arc_old to ${arc_floor} MiB"
    else
      log "could not lower the ARC ceiling"
      arc_old=''
    fi
  else
    arc_old=''
    log "ZFS not present; ARC left alone"
  fi
fi

if [ -x /opt/vorn/bin/marrowick ]; then tester=/opt/vorn/bin/marrowick
else tester=$(command -v marrowick || true); fi
if [ -z "$tester" ] || [ ! -x "$tester" ]; then
  log "tester marrowick not found"
  finish
  log "tester exit status 127"
  exit 127
fi

set -- --full --json --passes "$passes"
if [ "$mode" = hammer ]; then set -- "$@" --thorough --extended-tests
else
  set -- "$@" --standard
  [ "$extended" = 1 ] && set -- "$@" --extended-tests
fi
[ -n "${VORN_MEM_SUSPEND_MEM:-}" ] && set -- "$@" --mem "$VORN_MEM_SUSPEND_MEM"

if [ "$stopping" = 1 ]; then
  finish
  log "cancelled before the tester started"
  exit 0
fi
log "starting $tester $*"
# timeout stops the tester at the deadline and passes SIGTERM on to it.
timeout -s TERM -k 30 "$max_s" "$tester" "$@" < /dev/null > "$workdir/stream.ndjson" &
tpid=$!
# A trapped signal interrupts wait; the tester is then waited for again.
while :; do
  interrupted=0
  wait "$tpid"
  status=$?
  [ "$interrupted" = 1 ] || break
done
tpid=''
finish
if [ "$stopping" = 1 ]; then log "cancelled; tester exit status $status"
else log "tester exit status $status"; fi
exit 0
