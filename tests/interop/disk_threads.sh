#!/usr/bin/env bash
# Disks with several completion threads (disk_threads=N): the setting reaches the disks, and a
# disk at the most threads serves verified writes from several connections, a snapshot copied
# while they go on, and an image file that holds every acknowledged write after a SIGTERM.
source "$(dirname "$0")/lib.sh"
need nbdkit fio nbdcopy qemu-img
make_image "$work/disk.img" 48
max=8

# The threads of the server at rest (in threads): each disk thread of an image is two of them,
# the one that moves the data and its interrupt thread.
threads_at() {
  server_params=(disk_threads="$1")
  start_server "$work/disk.img"
  threads=$(find "/proc/$server_pid/task" -mindepth 1 -maxdepth 1 | wc -l)
  stop_server
}
threads_at 1
one=$threads
threads_at $max
[ $((threads - one)) -eq $((2 * (max - 1))) ] || fail "disk_threads=1 runs $one threads, disk_threads=$max runs $threads"

server_params=(disk_threads=$max)
start_server "$work/disk.img"
job() {
  fio --name="$1" --ioengine=nbd --uri="$(uri sda1)" --direct=1 --verify_state_save=0 --output="$work/$1.fio" "${@:2}" ||
    { cat "$work/$1.fio" >&2; fail "fio $1"; }
}
# Four connections, each on its own part of the device, sizes from one sector to 128 KiB:
# every block read back against its checksum.
job fill --rw=randwrite --bsrange=512-128k --numjobs=4 --size=11M --offset_increment=11M \
  --iodepth=16 --verify=crc32c --verify_fatal=1 --randseed=3
nbdcopy "$(uri sda1)" "$work/ref.img" || fail "reference copy"
ctl start sda1 >/dev/null || fail "start"
job writes --rw=randwrite --bs=4k --numjobs=2 --size=22M --offset_increment=22M --io_size=8M --iodepth=16 --verify=crc32c \
  --verify_fatal=1 --randseed=9 &
writer=$!
nbdcopy --connections=4 --requests=8 "$(uri xsn1)" "$work/snap.img" || fail "nbdcopy of the snapshot"
wait "$writer" || fail "the writes under the snapshot"
qemu-img compare -q -f raw -F raw "$work/ref.img" "$work/snap.img" || fail "the snapshot copy differs from the reference"
nbdcopy "$(uri sda1)" "$work/final.img" || fail "copy of the origin"
rc=0
qemu-img compare -q -f raw -F raw "$work/ref.img" "$work/final.img" || rc=$?
[ $rc -eq 1 ] || fail "the origin did not change under the snapshot (compare: $rc)"
ctl stop 1 >/dev/null || fail "stop"
stop_server
# The partition starts at sector 2048 of the image.
cmp <(tail -c +$((2048 * 512 + 1)) "$work/disk.img") "$work/final.img" || fail "the image file lacks acknowledged writes"
echo "ok"
