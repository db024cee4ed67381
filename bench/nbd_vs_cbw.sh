#!/usr/bin/env bash
# The cost of a snapshot seen through NBD, xsnd against QEMU's copy-before-write filter with a
# snapshot-access export (qemu-storage-daemon, the fleece a raw file), in one run: the same fio
# jobs (nbd engine, iodepth 16) on a 1 GiB raw image in a host file, 64 KiB chunks/clusters,
# each with a snapshot and without, the two servers alternating round by round (which of them
# goes first alternates too). Prints one table of ratios (throughput with the snapshot /
# without; above 1 is faster), min/median/max over the rounds, then the median throughputs,
# then each round's ratios.
#
#   bench/nbd_vs_cbw.sh [BUILD_DIR] [ROUNDS]      (default build/plain, 3)
#
# NBD_BENCH_DISK_THREADS=N serves the image with xsnd's disk_threads=N (else its default);
# NBD_BENCH_IO_THREADS=N starts each snapshot with N IO threads lent (else the start's default).
#
# Jobs: seq64-first   sequential 64 KiB writes, each the first to its chunk
#       seq64-again   the same again, every chunk preserved already
#       4k-first      4 KiB writes, one per chunk, each the first to it (strided, in order)
#       rand4k-again  random 4 KiB writes on preserved chunks
#       read-under-w  sequential 1 MiB reads of the snapshot while the origin takes random
#                     4 KiB writes (without the snapshot: of the device itself)
#       w-under-read  those writes while the snapshot is read
# Without the snapshot, the same jobs run in the same order (seq64-again against a second
# sequential pass), after the same settling: dirty pages written back and a warm-up read.
set -euo pipefail
build=${1:-build/plain}
rounds=${2:-3}
plugin=$(realpath "$build/xsnd.so")
xsnctl=$(realpath "$build/xsnctl")
for c in nbdkit qemu-storage-daemon fio; do
  command -v "$c" >/dev/null || { echo "nbd_vs_cbw: $c is not installed" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/nbd-vs-cbw.XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
size=${NBD_BENCH_SIZE:-1G}  # the image (a smaller one for a quick try)
img=$work/disk.img

# fio's throughput (KiB/s) of its reads (r) or writes (w), from the terse line.
fio_bw() {
  local dir=$1
  shift
  fio --ioengine=nbd --direct=1 --iodepth=16 --thread --output-format=terse --terse-version=3 "$@" |
    awk -F';' -v d="$dir" '$1 == 3 { print (d == "r" ? $7 : $48) }' | head -1
}
writes() { fio_bw w --name=w --uri="$1" "${@:2}"; }
# Reads of $1 and writes to $2 together for 4 s: "read_bw write_bw".
read_under_writes() {
  local r w
  fio --ioengine=nbd --direct=1 --iodepth=16 --thread --output-format=terse --terse-version=3 \
    --time_based --runtime=4 --name=r --uri="$1" --rw=read --bs=1M \
    --name=w --uri="$2" --rw=randwrite --bs=4k --randseed=11 >"$work/mix.terse"
  r=$(awk -F';' '$1 == 3 && $3 == "r" { print $7 }' "$work/mix.terse")
  w=$(awk -F';' '$1 == 3 && $3 == "w" { print $48 }' "$work/mix.terse")
  echo "$r $w"
}

# Before each phase: the dirty pages of the last one written back, and the server warmed by a
# read of the origin (a first request after a start pays for threads and connections).
settle() {
  sync
  fio_bw r --name=warm --uri="$1" --rw=read --bs=1M --size=64M >/dev/null
}

start_xsnd() {
  rm -f "$work/x.sock" "$work/x.ctl"
  nbdkit -f --unix "$work/x.sock" "$plugin" disk="$img" control="$work/x.ctl" backing="$work" \
    ${NBD_BENCH_DISK_THREADS:+disk_threads=$NBD_BENCH_DISK_THREADS} &
  server=$!
  until [ -S "$work/x.ctl" ] && [ -S "$work/x.sock" ]; do sleep 0.05; done
}
stop_server() {
  kill "$server"
  wait "$server" || true
  server=""
}
# qemu-storage-daemon exporting the image (origin) and, with a snapshot, the copy-before-write
# filter over it with the fleece file and the snapshot-access node (snap).
start_qsd() {
  local with=$1
  rm -f "$work/q.sock" "$work/fleece.img"
  local args=(--blockdev driver=file,filename="$img",node-name=disk,cache.direct=off
    --nbd-server addr.type=unix,addr.path="$work/q.sock")
  if [ "$with" = snap ]; then
    truncate -s $size "$work/fleece.img"
    args+=(--blockdev driver=file,filename="$work/fleece.img",node-name=fleece,cache.direct=off
      --blockdev driver=copy-before-write,node-name=cbw,file=disk,target=fleece
      --blockdev driver=snapshot-access,file=cbw,node-name=snap
      --export type=nbd,id=o,node-name=cbw,name=origin,writable=on
      --export type=nbd,id=s,node-name=snap,name=snap)
  else
    args+=(--export type=nbd,id=o,node-name=disk,name=origin,writable=on)
  fi
  qemu-storage-daemon "${args[@]}" &
  server=$!
  until [ -S "$work/q.sock" ]; do sleep 0.05; done
}

# One round on one server: the six throughputs (KiB/s) without and with a snapshot, as
# "name base snap".
round() {
  local sys=$1 o s base_seq base_again base_4k base_rand base_mix snap_mix
  if [ "$sys" = xsnd ]; then
    start_xsnd
    o="nbd+unix:///sda?socket=$work/x.sock"
    s="nbd+unix:///xsn1?socket=$work/x.sock"
  else
    start_qsd plain
    o="nbd+unix:///origin?socket=$work/q.sock"
    s="nbd+unix:///snap?socket=$work/q.sock"
  fi
  settle "$o"
  # The jobs without the snapshot in the order of those with it: each has its own twin.
  base_seq=$(writes "$o" --rw=write --bs=64k --size=$size)
  base_again=$(writes "$o" --rw=write --bs=64k --size=$size)
  base_4k=$(writes "$o" --rw=write:60k --bs=4k --size=$size)
  base_rand=$(writes "$o" --rw=randwrite --bs=4k --size=$size --io_size=128M --randseed=7)
  base_mix=$(read_under_writes "$o" "$o")
  local first again first4k rand4k
  if [ "$sys" = xsnd ]; then
    "$xsnctl" -s "$work/x.ctl" start sda ${NBD_BENCH_IO_THREADS:+--threads $NBD_BENCH_IO_THREADS} >/dev/null
  else
    stop_server
    start_qsd snap
  fi
  settle "$o"
  first=$(writes "$o" --rw=write --bs=64k --size=$size)
  again=$(writes "$o" --rw=write --bs=64k --size=$size)
  # A fresh snapshot for the first 4 KiB writes.
  if [ "$sys" = xsnd ]; then
    "$xsnctl" -s "$work/x.ctl" stop 1 >/dev/null
    "$xsnctl" -s "$work/x.ctl" start sda ${NBD_BENCH_IO_THREADS:+--threads $NBD_BENCH_IO_THREADS} >/dev/null
  else
    stop_server
    start_qsd snap
  fi
  settle "$o"
  first4k=$(writes "$o" --rw=write:60k --bs=4k --size=$size)
  rand4k=$(writes "$o" --rw=randwrite --bs=4k --size=$size --io_size=128M --randseed=7)
  snap_mix=$(read_under_writes "$s" "$o")
  stop_server
  echo "seq64-first ${base_seq} ${first}"
  echo "seq64-again ${base_again} ${again}"
  echo "4k-first ${base_4k} ${first4k}"
  echo "rand4k-again ${base_rand} ${rand4k}"
  echo "read-under-w ${base_mix% *} ${snap_mix% *}"
  echo "w-under-read ${base_mix#* } ${snap_mix#* }"
}

# Written through, not sparse: the first round's writes would otherwise allocate the file's
# blocks, which the later rounds and the other server no longer pay for.
head -c "$size" /dev/zero >"$img"
: >"$work/results"
[ -n "${NBD_BENCH_DEBUG:-}" ] && set -x
for r in $(seq "$rounds"); do
  order="xsnd qemu-cbw"
  [ $((r % 2)) -eq 0 ] && order="qemu-cbw xsnd"
  for sys in $order; do
    echo "round $r: $sys" >&2
    round "$sys" | while read -r name base snap; do
      echo "$sys $name $base $snap $(awk -v b="$base" -v s="$snap" 'BEGIN { printf "%.3f", (b > 0 ? s / b : 0) }')" >>"$work/results"
    done
  done
done

[ -n "${NBD_BENCH_DEBUG:-}" ] && cat "$work/results" >&2
# min/median/max of a column over the rounds, and the median alone.
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f/%.2f/%.2f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] / 1024 }'; }
column() { awk -v s="$1" -v n="$2" -v c="$3" '$1 == s && $2 == n { print $c }' "$work/results"; }
jobs="seq64-first seq64-again 4k-first rand4k-again read-under-w w-under-read"
printf '%-14s %-20s %-20s %s\n' "job" "xsnd min/med/max" "qemu-cbw min/med/max" "xsnd/qemu (medians)"
for name in $jobs; do
  x=$(column xsnd $name 5 | stats)
  q=$(column qemu-cbw $name 5 | stats)
  xm=$(echo "$x" | cut -d/ -f2)
  qm=$(echo "$q" | cut -d/ -f2)
  printf '%-14s %-20s %-20s %s\n' "$name" "$x" "$q" "$(awk -v a="$xm" -v b="$qm" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
echo
printf '%-14s %-26s %s\n' "job" "xsnd MiB/s with/without" "qemu-cbw MiB/s with/without (medians)"
for name in $jobs; do
  printf '%-14s %-26s %s\n' "$name" "$(column xsnd $name 4 | median)/$(column xsnd $name 3 | median)" \
    "$(column qemu-cbw $name 4 | median)/$(column qemu-cbw $name 3 | median)"
done
# Round by round, so that each round can be set against the other server's of the same round.
echo
printf '%-14s %-26s %s\n' "job" "xsnd ratio by round" "qemu-cbw ratio by round"
for name in $jobs; do
  printf '%-14s %-26s %s\n' "$name" "$(column xsnd $name 5 | paste -sd' ')" "$(column qemu-cbw $name 5 | paste -sd' ')"
done
