#!/usr/bin/env bash
# Remote routes benchmark: dvcp through dvsd on loopback against rsync's daemon on the same
# machine, every comparison timed in one hyperfine run (warm-up, then RUNS timed runs; medians
# compared). Trees are the generated ones of bench/local.sh.
#
#   bench/remote.sh [WORKDIR] [RUNS]
#
# WORKDIR  where the trees, the served directories and the destinations go. Default: a fresh
#          directory in /dev/shm, removed at the end. A WORKDIR named here keeps its source trees.
# RUNS     timed runs per command, default 10.
# DVCP, DVSD  (environment) binaries to measure instead of building build/release.
#
# Standard output gets one table (markdown) of medians and ratios dvcp / rsync daemon for the same
# work. Before timing, each dvcp result is checked against its source. Never run by CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${2:-10}
if [ -n "${1:-}" ]; then
  work=$1
  own_work=0
else
  work=$(mktemp -d /dev/shm/dvcp-rbench.XXXXXX)
  own_work=1
fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work/srv" "$work/dst" "$work/tmp" "$work/json" "$work/dvcp.log" "$work/rsyncd"
  if [ "$own_work" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work"
work=$(cd "$work" && pwd)

"$root/scripts/setup.sh" --bench
if [ -z "${DVCP:-}" ] || [ -z "${DVSD:-}" ]; then
  "$root/scripts/dv" build release >&2
  DVCP=${DVCP:-"$root/build/release/bin/dvcp"}
  DVSD=${DVSD:-"$root/build/release/bin/dvsd"}
fi
json="$work/json"
rm -rf "$json" "$work/srv"
mkdir -p "$json" "$work/srv"

. "$root/bench/common.sh"
make_tree small small
make_tree big big

# dvsd on a port of its choosing; its first line names it.
"$DVSD" root="$work/srv" port=0 listen=127.0.0.1 user=bench passwd=bench level=err \
  >"$work/dvsd.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening' "$work/dvsd.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening dvp:\/\/.*:\([0-9]*\)$/\1/p' "$work/dvsd.out")
[ -n "$port" ] || { echo "bench: dvsd did not start" >&2; exit 1; }
url="dvp://bench:bench@127.0.0.1:$port"

# rsync's daemon with one module on the same served directory, no chroot, no authentication.
rport=$((port + 1))
mkdir -p "$work/rsyncd"
cat >"$work/rsyncd/rsyncd.conf" <<EOF
use chroot = no
pid file = $work/rsyncd/pid
[srv]
path = $work/srv
read only = no
uid = $(id -u)
gid = $(id -g)
EOF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rport" \
  --config="$work/rsyncd/rsyncd.conf" &
pids+=($!)
sleep 0.5
rurl="rsync://127.0.0.1:$rport/srv"

dvcp=$(q "$DVCP")
dst=$(q "$work/dst")
srv=$(q "$work/srv")

for tree in small big; do
  src=$(q "$work/$tree")
  # Local to server: the served copy is removed before every run.
  rm -rf "$work/srv/$tree"
  run_dvcp level=err if="$work/$tree" of="$url/$tree"
  verify "copy of $tree to dvsd" "$work/$tree" "$work/srv/$tree"
  hf "up_$tree" --prepare "rm -rf $srv/$tree" \
    -n dvcp "$dvcp level=err if=$src of=$url/$tree" \
    -n "rsync daemon" "rsync -a $src/ $rurl/$tree/"
  # Server to local.
  rm -rf "$work/dst"
  run_dvcp level=err if="$url/$tree" of="$work/dst"
  verify "copy of $tree from dvsd" "$work/$tree" "$work/dst"
  hf "down_$tree" --prepare "rm -rf $dst" \
    -n dvcp "$dvcp level=err if=$url/$tree of=$dst" \
    -n "rsync daemon" "rsync -a $rurl/$tree/ $dst/"
done

# No-change syncs of the small tree, both directions (the copies above left both sides equal).
rm -rf "$work/dst"
cp -a "$work/small" "$work/dst"
run_dvcp level=err mode=sync if="$work/small" of="$url/small"
run_dvcp level=err mode=sync if="$url/small" of="$work/dst"
verify "no-change sync" "$work/small" "$work/srv/small"
hf sync_up_nochange \
  -n dvcp "$dvcp level=err mode=sync if=$(q "$work/small") of=$url/small" \
  -n "rsync daemon" "rsync -a $(q "$work/small")/ $rurl/small/"
hf sync_down_nochange \
  -n dvcp "$dvcp level=err mode=sync if=$url/small of=$dst" \
  -n "rsync daemon" "rsync -a $rurl/small/ $dst/"

python3 - "$json" <<'PY'
import json
import sys

d = sys.argv[1]
rows = [
    ("initial copy local -> server, 20k small files", "up_small"),
    ("initial copy server -> local, 20k small files", "down_small"),
    ("initial copy local -> server, 4 x 256 MiB", "up_big"),
    ("initial copy server -> local, 4 x 256 MiB", "down_big"),
    ("no-change sync local -> server, 20k files", "sync_up_nochange"),
    ("no-change sync server -> local, 20k files", "sync_down_nochange"),
]
print("| work | dvcp + dvsd | rsync daemon | ratio |")
print("|---|---:|---:|---:|")
for work, name in rows:
    with open(f"{d}/{name}.json") as f:
        m = {r["command"]: r["median"] for r in json.load(f)["results"]}
    print(f"| {work} | {m['dvcp']:.3f} s | {m['rsync daemon']:.3f} s | "
          f"{m['dvcp'] / m['rsync daemon']:.2f} |")
PY
