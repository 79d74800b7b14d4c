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
# work, the loopback limit (1 GiB through socat) next to the big copies, the peak memory of a
# no-change sync of 200,000 files (dvcp and a fresh dvsd each), the copies over dvps:// against
# dvp:// with the TLS library's cipher rates on one core (bench/cipher_rate.cc) and the least time
# they allow, and eight jobs at once against eight rsync clients at once. Before timing, each dvcp
# result is checked against its source.
# Then the same work through a relay that delays every chunk by D ms each way (bench/relay.cc:
# dvsd's plain port, its TLS port and rsync's daemon each behind a relay of their own), dvp://,
# dvps:// and the rsync daemon timed in one hyperfine run per row and delay. With 0 among the
# delays, the relay at D=0 is also set against socat forwarding the same way, so that a reader
# can see the relay is not what limits those rows.
# Never run by CI. Needs about 6 GiB in WORKDIR.
#
# Environment, for a quick run (defaults in brackets):
#   LOOPBACK=0|1      the loopback rows, peak memory, TLS floor and parallel jobs [1]
#   DELAYS="..."      relay delays in ms each way; empty for no relay rows ["0 1 5 25"]
#   RELAY_ROWS="..."  of up_small down_small sync_nochange sync_changed up_big down_big [all]
#   RELAY_RUNS=N      timed runs per relay row [3]
#   RELAY_TREE=kind   the small-file tree of the relay rows: small (20k files) or tiny (2k) [small]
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
  rm -rf "$work/srv" "$work/dst" "$work/tmp" "$work/json" "$work/dvcp.log" "$work/rsyncd" "$work/tls" \
    "$work/srv2" "$work/dvsd2.out" "$work/time.out" "$work"/dst.* "$work"/relay*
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
loopback=${LOOPBACK:-1}
delays=${DELAYS-0 1 5 25}
relay_rows=${RELAY_ROWS:-up_small down_small sync_nochange sync_changed up_big down_big}
relay_runs=${RELAY_RUNS:-3}
relay_tree=${RELAY_TREE:-small}
case "$relay_tree" in small | tiny) ;; *) echo "bench: RELAY_TREE is small or tiny" >&2; exit 2 ;; esac
wants_row() { [ -n "$delays" ] && [[ " $relay_rows " == *" $1 "* ]]; }

. "$root/bench/common.sh"
# A tree after 1 % of its files were changed, 1 % deleted and 1 % added.
make_changed() {  # name
  [ -d "$work/${1}_changed" ] && return 0
  rm -rf "$work/tmp_changed"
  cp -a "$work/$1" "$work/tmp_changed"
  python3 "$root/bench/gen_tree.py" change "$work/tmp_changed"
  mv "$work/tmp_changed" "$work/${1}_changed"
}
if [ "$loopback" = 1 ]; then
  make_tree small small
  make_tree huge huge
  make_changed small
fi
if [ "$loopback" = 1 ] || wants_row up_big || wants_row down_big; then make_tree big big; fi
if [ -n "$delays" ]; then
  make_tree "$relay_tree" "$relay_tree"
  wants_row sync_changed && make_changed "$relay_tree"
fi

# dvsd on ports of its choosing, plain and TLS (a self-signed certificate made here); its first
# lines name them.
mkdir -p "$work/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
"$DVSD" root="$work/srv" port=0 listen=127.0.0.1 user=bench passwd=bench level=err \
  ssl_port=0 ssl_cert="$work/tls/cert.pem" ssl_key="$work/tls/key.pem" \
  >"$work/dvsd.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^listening dvps' "$work/dvsd.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^listening dvp:\/\/.*:\([0-9]*\)$/\1/p' "$work/dvsd.out")
tport=$(sed -n 's/^listening dvps:\/\/.*:\([0-9]*\)$/\1/p' "$work/dvsd.out")
[ -n "$port" ] && [ -n "$tport" ] || { echo "bench: dvsd did not start" >&2; exit 1; }
url="dvp://bench:bench@127.0.0.1:$port"
turl="dvps://bench:bench@127.0.0.1:$tport"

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

if [ "$loopback" = 1 ]; then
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

# The same copies over TLS against plain dvp://.
for tree in small big; do
  src=$(q "$work/$tree")
  run_dvcp level=err if="$work/$tree" of="$turl/${tree}_tls"
  verify "copy of $tree to dvsd over TLS" "$work/$tree" "$work/srv/${tree}_tls"
  hf "tls_up_$tree" --prepare "rm -rf $srv/${tree}_tls $srv/${tree}_plain" \
    -n dvp "$dvcp level=err if=$src of=$url/${tree}_plain" \
    -n dvps "$dvcp level=err if=$src of=$turl/${tree}_tls"
  rm -rf "$work/dst"
  run_dvcp level=err if="$turl/$tree" of="$work/dst"
  verify "copy of $tree from dvsd over TLS" "$work/$tree" "$work/dst"
  hf "tls_down_$tree" --prepare "rm -rf $dst" \
    -n dvp "$dvcp level=err if=$url/$tree of=$dst" \
    -n dvps "$dvcp level=err if=$turl/$tree of=$dst"
  rm -rf "$work/srv/${tree}_tls" "$work/srv/${tree}_plain"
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

# Sync after 1 % changed, deleted and added, both directions; each run starts from the old tree.
cp -a "$work/small_changed" "$work/srv/small_changed"
hf sync_up_changed --prepare "rm -rf $srv/small && cp -a $(q "$work/small") $srv/small" \
  -n dvcp "$dvcp level=err mode=sync if=$(q "$work/small_changed") of=$url/small" \
  -n "rsync daemon" "rsync -a --delete $(q "$work/small_changed")/ $rurl/small/"
verify "sync after changes, up" "$work/small_changed" "$work/srv/small"
hf sync_down_changed --prepare "rm -rf $dst && cp -a $(q "$work/small") $dst" \
  -n dvcp "$dvcp level=err mode=sync if=$url/small_changed of=$dst" \
  -n "rsync daemon" "rsync -a --delete $rurl/small_changed/ $dst/"
verify "sync after changes, down" "$work/small_changed" "$work/dst"
rm -rf "$work/srv/small_changed" "$work/srv/small"

# Eight jobs at once, each copying the small tree up to a directory of its own, against eight
# rsync clients at once: the same work, so the time ratio is the inverse throughput ratio.
eight_dvcp="for i in 1 2 3 4 5 6 7 8; do $dvcp level=err if=$(q "$work/small") of=$url/par\$i & done; wait"
eight_rsync="for i in 1 2 3 4 5 6 7 8; do rsync -a $(q "$work/small")/ $rurl/par\$i/ & done; wait"
hf parallel_up --prepare "rm -rf $srv/par*" \
  -n dvcp "bash -c $(q "$eight_dvcp")" -n "rsync daemon" "bash -c $(q "$eight_rsync")"
for i in 1 2 3 4 5 6 7 8; do verify "parallel copy $i" "$work/small" "$work/srv/par$i"; done
rm -rf "$work"/srv/par*

# The loopback limit: 1 GiB (the big tree's files) through a socat pipe, against dvcp's big copy.
sport=$((port + 2))
socat -u -b 1048576 TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr,fork OPEN:/dev/null &
pids+=($!)
sleep 0.3
hf pipe_big -n "loopback pipe" "bash -c $(q "find $(q "$work/big") -type f -exec cat {} + | socat -u -b 1048576 STDIN TCP:127.0.0.1:$sport")" \
  -n dvcp "bash -c $(q "rm -rf $srv/big_pipe && $dvcp level=err if=$(q "$work/big") of=$url/big_pipe")"
rm -rf "$work/srv/big_pipe"

# Peak memory of a no-change sync of 200,000 files in 2,000 directories: dvcp, and a dvsd started
# for it alone (its high-water mark covers just this work).
echo "bench: peak memory" >&2
mkdir -p "$work/srv2"
cp -a "$work/huge" "$work/srv2/huge"
"$DVSD" root="$work/srv2" port=0 listen=127.0.0.1 user=bench passwd=bench level=err \
  >"$work/dvsd2.out" 2>/dev/null &
dvsd2=$!
pids+=($dvsd2)
for _ in $(seq 100); do
  grep -q '^listening' "$work/dvsd2.out" 2>/dev/null && break
  sleep 0.1
done
port2=$(sed -n 's/^listening dvp:\/\/.*:\([0-9]*\)$/\1/p' "$work/dvsd2.out")
mem sync_huge_dvcp "$DVCP" level=err mode=sync if="$work/huge" of="dvp://bench:bench@127.0.0.1:$port2/huge"
printf 'sync_huge_dvsd\t%s\n' "$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$dvsd2/status)" \
  >>"$json/memory.tsv"
verify "no-change sync of 200k files" "$work/huge" "$work/srv2/huge"
rm -rf "$work/srv2"

# The TLS library's record ciphers on one core: every byte of a dvps:// copy is encrypted on one
# side and decrypted on the other, on this machine's cores.
g++ -O2 -std=c++20 "$root/bench/cipher_rate.cc" -o "$work/cipher_rate" -lmbedcrypto
"$work/cipher_rate" >"$json/cipher.txt"
printf '%s\t%s\n' "$(nproc)" "$(du -sbl "$work/big" | cut -f1)" >"$json/machine.tsv"
fi  # loopback

# Through the delaying relay: per delay, one relay before each of dvsd's ports and one before
# rsync's daemon, so that every tool pays the same delay. Each tool writes a destination of its
# own, prepared before each of its runs, so that its last run's result can be checked after.
relay_start() {  # target-port delay; sets relay_port
  local out="$work/relay.$1.$2.out"
  "$work/relay" 0 "127.0.0.1:$1" "delay_ms=$2" >"$out" &
  pids+=($!)
  relay_pids+=($!)
  relay_port=
  for _ in $(seq 100); do
    relay_port=$(sed -n 's/^relay listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out" 2>/dev/null)
    [ -n "$relay_port" ] && return 0
    sleep 0.05
  done
  echo "bench: the relay before port $1 did not start" >&2
  exit 1
}
if [ -n "$delays" ]; then
  g++ -O2 -std=c++20 "$root/bench/relay.cc" -o "$work/relay"
  saved_runs=$runs
  runs=$relay_runs
  rt=$relay_tree
  rsrc=$(q "$work/$rt")
  for d in $delays; do
    relay_pids=()
    relay_start "$port" "$d"
    purl="dvp://bench:bench@127.0.0.1:$relay_port"
    relay_start "$tport" "$d"
    pturl="dvps://bench:bench@127.0.0.1:$relay_port"
    relay_start "$rport" "$d"
    prurl="rsync://127.0.0.1:$relay_port/srv"
    if wants_row up_small; then
      hf "relay${d}_up_small" --prepare "rm -rf $srv/r_dvp" --prepare "rm -rf $srv/r_dvps" \
        --prepare "rm -rf $srv/r_rsync" \
        -n dvp "$dvcp level=err if=$rsrc of=$purl/r_dvp" \
        -n dvps "$dvcp level=err if=$rsrc of=$pturl/r_dvps" \
        -n "rsync daemon" "rsync -a $rsrc/ $prurl/r_rsync/"
      verify "relayed copy up (dvp, $d ms)" "$work/$rt" "$work/srv/r_dvp"
      verify "relayed copy up (dvps, $d ms)" "$work/$rt" "$work/srv/r_dvps"
      rm -rf "$work/srv/r_dvp" "$work/srv/r_dvps" "$work/srv/r_rsync"
    fi
    if wants_row down_small; then
      rm -rf "$work/srv/$rt"
      cp -a "$work/$rt" "$work/srv/$rt"
      hf "relay${d}_down_small" --prepare "rm -rf $dst.dvp" --prepare "rm -rf $dst.dvps" \
        --prepare "rm -rf $dst.rsync" \
        -n dvp "$dvcp level=err if=$purl/$rt of=$dst.dvp" \
        -n dvps "$dvcp level=err if=$pturl/$rt of=$dst.dvps" \
        -n "rsync daemon" "rsync -a $prurl/$rt/ $dst.rsync/"
      verify "relayed copy down (dvp, $d ms)" "$work/$rt" "$work/dst.dvp"
      verify "relayed copy down (dvps, $d ms)" "$work/$rt" "$work/dst.dvps"
      rm -rf "$work/dst.dvp" "$work/dst.dvps" "$work/dst.rsync" "$work/srv/$rt"
    fi
    if wants_row sync_nochange; then
      rm -rf "$work/srv/$rt"
      cp -a "$work/$rt" "$work/srv/$rt"
      hf "relay${d}_sync_nochange" \
        -n dvp "$dvcp level=err mode=sync if=$rsrc of=$purl/$rt" \
        -n dvps "$dvcp level=err mode=sync if=$rsrc of=$pturl/$rt" \
        -n "rsync daemon" "rsync -a $rsrc/ $prurl/$rt/"
      verify "relayed no-change sync ($d ms)" "$work/$rt" "$work/srv/$rt"
      rm -rf "$work/srv/$rt"
    fi
    if wants_row sync_changed; then
      changed=$(q "$work/${rt}_changed")
      hf "relay${d}_sync_changed" \
        --prepare "rm -rf $srv/s_dvp && cp -a $rsrc $srv/s_dvp" \
        --prepare "rm -rf $srv/s_dvps && cp -a $rsrc $srv/s_dvps" \
        --prepare "rm -rf $srv/s_rsync && cp -a $rsrc $srv/s_rsync" \
        -n dvp "$dvcp level=err mode=sync if=$changed of=$purl/s_dvp" \
        -n dvps "$dvcp level=err mode=sync if=$changed of=$pturl/s_dvps" \
        -n "rsync daemon" "rsync -a --delete $changed/ $prurl/s_rsync/"
      verify "relayed sync after changes (dvp, $d ms)" "$work/${rt}_changed" "$work/srv/s_dvp"
      verify "relayed sync after changes (dvps, $d ms)" "$work/${rt}_changed" "$work/srv/s_dvps"
      rm -rf "$work/srv/s_dvp" "$work/srv/s_dvps" "$work/srv/s_rsync"
    fi
    big=$(q "$work/big")
    if wants_row up_big; then
      hf "relay${d}_up_big" --prepare "rm -rf $srv/b_dvp" --prepare "rm -rf $srv/b_dvps" \
        --prepare "rm -rf $srv/b_rsync" \
        -n dvp "$dvcp level=err if=$big of=$purl/b_dvp" \
        -n dvps "$dvcp level=err if=$big of=$pturl/b_dvps" \
        -n "rsync daemon" "rsync -a $big/ $prurl/b_rsync/"
      verify "relayed big copy up (dvp, $d ms)" "$work/big" "$work/srv/b_dvp"
      verify "relayed big copy up (dvps, $d ms)" "$work/big" "$work/srv/b_dvps"
      rm -rf "$work/srv/b_dvp" "$work/srv/b_dvps" "$work/srv/b_rsync"
    fi
    if wants_row down_big; then
      rm -rf "$work/srv/big"
      cp -a "$work/big" "$work/srv/big"
      hf "relay${d}_down_big" --prepare "rm -rf $dst.dvp" --prepare "rm -rf $dst.dvps" \
        --prepare "rm -rf $dst.rsync" \
        -n dvp "$dvcp level=err if=$purl/big of=$dst.dvp" \
        -n dvps "$dvcp level=err if=$pturl/big of=$dst.dvps" \
        -n "rsync daemon" "rsync -a $prurl/big/ $dst.rsync/"
      verify "relayed big copy down (dvp, $d ms)" "$work/big" "$work/dst.dvp"
      verify "relayed big copy down (dvps, $d ms)" "$work/big" "$work/dst.dvps"
      rm -rf "$work/dst.dvp" "$work/dst.dvps" "$work/dst.rsync" "$work/srv/big"
    fi
    # The relay itself at D=0 against socat forwarding to the same port: dvcp's copies through
    # each, so that the relay rows can be read as the delay's cost and not the relay's.
    if [ "$d" = 0 ]; then
      sport=$((port + 3))
      # Both ends without Nagle, as the relay and the tools themselves: socat's default leaves
      # it on, and then every answer waits out the peer's delayed acknowledgement.
      socat -b 262144 TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr,fork,nodelay \
        TCP:127.0.0.1:$port,nodelay &
      socat_pid=$!
      pids+=($socat_pid)
      sleep 0.3
      surl="dvp://bench:bench@127.0.0.1:$sport"
      for tree in "$rt" big; do
        wants_row "up_$( [ "$tree" = big ] && echo big || echo small)" || continue
        tsrc=$(q "$work/$tree")
        hf "relay_vs_socat_$tree" --prepare "rm -rf $srv/v_relay" --prepare "rm -rf $srv/v_socat" \
          -n relay "$dvcp level=err if=$tsrc of=$purl/v_relay" \
          -n socat "$dvcp level=err if=$tsrc of=$surl/v_socat"
        verify "copy through the relay" "$work/$tree" "$work/srv/v_relay"
        verify "copy through socat" "$work/$tree" "$work/srv/v_socat"
        rm -rf "$work/srv/v_relay" "$work/srv/v_socat"
      done
      kill "$socat_pid" 2>/dev/null || true
    fi
    for p in "${relay_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  done
  runs=$saved_runs
fi
printf '%s\n' "$delays" >"$json/delays.txt"
printf '%s\n' "$relay_rows" >"$json/relay_rows.txt"
printf '%s\n' "$relay_tree" >"$json/relay_tree.txt"
python3 - "$json" <<'PY'
import json
import os
import sys

d = sys.argv[1]


def loopback():
    rows = [
        ("initial copy local -> server, 20k small files", "up_small"),
        ("initial copy server -> local, 20k small files", "down_small"),
        ("initial copy local -> server, 4 x 256 MiB", "up_big"),
        ("initial copy server -> local, 4 x 256 MiB", "down_big"),
        ("no-change sync local -> server, 20k files", "sync_up_nochange"),
        ("no-change sync server -> local, 20k files", "sync_down_nochange"),
        ("sync after 1 % changed/deleted/added, local -> server", "sync_up_changed"),
        ("sync after 1 % changed/deleted/added, server -> local", "sync_down_changed"),
        ("8 jobs at once, 20k small files each, local -> server", "parallel_up"),
    ]
    print("| work | dvcp + dvsd | rsync daemon | ratio |")
    print("|---|---:|---:|---:|")
    for work, name in rows:
        with open(f"{d}/{name}.json") as f:
            m = {r["command"]: r["median"] for r in json.load(f)["results"]}
        print(f"| {work} | {m['dvcp']:.3f} s | {m['rsync daemon']:.3f} s | "
              f"{m['dvcp'] / m['rsync daemon']:.2f} |")
    print()
    print("| work over dvps:// | dvp | dvps | ratio |")
    print("|---|---:|---:|---:|")
    for work, name in [
        ("initial copy local -> server, 20k small files", "tls_up_small"),
        ("initial copy server -> local, 20k small files", "tls_down_small"),
        ("initial copy local -> server, 4 x 256 MiB", "tls_up_big"),
        ("initial copy server -> local, 4 x 256 MiB", "tls_down_big"),
    ]:
        with open(f"{d}/{name}.json") as f:
            m = {r["command"]: r["median"] for r in json.load(f)["results"]}
        print(f"| {work} | {m['dvp']:.3f} s | {m['dvps']:.3f} s | {m['dvps'] / m['dvp']:.2f} |")
    cores, big_bytes = (int(x) for x in open(f"{d}/machine.tsv").read().split())
    ciphers = [line.rsplit(" ", 1) for line in open(f"{d}/cipher.txt").read().splitlines()]
    best_name, best = max(ciphers, key=lambda c: float(c[1]))
    with open(f"{d}/tls_up_big.json") as f:
        dvp_big = {r["command"]: r["median"] for r in json.load(f)["results"]}["dvp"]
    floor = 2 * big_bytes / (float(best) * 1e6) / cores
    print()
    print("TLS library, one core: " + ", ".join(f"{n} {float(r):.0f} MB/s" for n, r in ciphers) + ". "
          f"Encrypting and decrypting the big tree's {big_bytes / 2**20:.0f} MiB with the fastest "
          f"({best_name}) takes at least {floor:.2f} s on {cores} cores: "
          f"{floor / dvp_big:.2f} x the dvp copy, before any other work.")
    with open(f"{d}/pipe_big.json") as f:
        m = {r["command"]: r["median"] for r in json.load(f)["results"]}
    print()
    print(f"Loopback limit: 1 GiB through a socat pipe {m['loopback pipe']:.3f} s; dvcp's copy of the "
          f"same 1 GiB to dvsd {m['dvcp']:.3f} s ({m['dvcp'] / m['loopback pipe']:.2f} x the pipe).")
    mem = dict(line.split("\t") for line in open(f"{d}/memory.tsv").read().split("\n") if line)
    print()
    print("| peak memory, no-change sync of 200k files in 2,000 dirs | MiB |")
    print("|---|---:|")
    print(f"| dvcp | {int(mem['sync_huge_dvcp']) / 1024:.1f} |")
    print(f"| dvsd | {int(mem['sync_huge_dvsd']) / 1024:.1f} |")


def relayed():
    delays = open(f"{d}/delays.txt").read().split()
    rows = open(f"{d}/relay_rows.txt").read().split()
    tree = open(f"{d}/relay_tree.txt").read().strip()
    files = "20k" if tree == "small" else "2k"
    works = [
        ("up_small", f"initial copy local -> server, {files} small files"),
        ("down_small", f"initial copy server -> local, {files} small files"),
        ("sync_nochange", f"no-change sync local -> server, {files} files"),
        ("sync_changed", "sync after 1 % changed/deleted/added, local -> server"),
        ("up_big", "initial copy local -> server, 4 x 256 MiB"),
        ("down_big", "initial copy server -> local, 4 x 256 MiB"),
    ]
    if not delays:
        return
    print()
    print("| through the relay | delay each way | dvp | dvps | rsync daemon | dvp / rsync | dvps / rsync |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, work in works:
        if name not in rows:
            continue
        for delay in delays:
            with open(f"{d}/relay{delay}_{name}.json") as f:
                m = {r["command"]: r["median"] for r in json.load(f)["results"]}
            r = m["rsync daemon"]
            print(f"| {work} | {delay} ms | {m['dvp']:.3f} s | {m['dvps']:.3f} s | {r:.3f} s | "
                  f"{m['dvp'] / r:.2f} | {m['dvps'] / r:.2f} |")
    checks = [(t, w) for t, w in (("small", "20k small files"), ("tiny", "2k small files"),
                                  ("big", "4 x 256 MiB")) if os.path.exists(f"{d}/relay_vs_socat_{t}.json")]
    if checks:
        print()
        print("| dvcp copy up through | relay at 0 ms | socat | relay / socat |")
        print("|---|---:|---:|---:|")
        for t, w in checks:
            with open(f"{d}/relay_vs_socat_{t}.json") as f:
                m = {r["command"]: r["median"] for r in json.load(f)["results"]}
            print(f"| {w} | {m['relay']:.3f} s | {m['socat']:.3f} s | {m['relay'] / m['socat']:.2f} |")


if os.path.exists(f"{d}/up_small.json"):
    loopback()
relayed()
PY
