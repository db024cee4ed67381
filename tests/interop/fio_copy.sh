#!/usr/bin/env bash
# fio writes the origin at random with crc32c verification while nbdcopy copies the snapshot
# export; the copy equals the device as it was at the start (qemu-img compare).
source "$(dirname "$0")/lib.sh"
need nbdkit fio nbdcopy qemu-img
make_image "$work/disk.img" 48
start_server "$work/disk.img"

job() {
  fio --name="$1" --ioengine=nbd --uri="$(uri sda1)" --direct=1 --output="$work/$1.fio" "${@:2}" ||
    { cat "$work/$1.fio" >&2; fail "fio $1"; }
}
# The device filled, then copied while nothing writes: the reference.
job fill --rw=write --bs=1M --size=46M --iodepth=4 --refill_buffers
nbdcopy "$(uri sda1)" "$work/ref.img" || fail "reference copy"
ctl start sda1 --threads 2 >/dev/null || fail "start"
job writes --rw=randwrite --bs=4k --size=46M --io_size=16M --iodepth=16 --verify=crc32c \
  --verify_fatal=1 --verify_state_save=0 --randseed=7 &
writer=$!
nbdcopy --requests=8 "$(uri xsn1)" "$work/snap.img" || fail "nbdcopy of the snapshot"
wait "$writer" || fail "the writes or their verification"
grep -q 'err= 0' "$work/writes.fio" || fail "fio reported errors: $(cat "$work/writes.fio")"
qemu-img compare -q -f raw -F raw "$work/ref.img" "$work/snap.img" || fail "the snapshot copy differs from the reference"
# The writes went to the origin meanwhile (otherwise the comparison proves nothing).
rc=0
qemu-img compare -q -f raw -F raw "$work/ref.img" "$(uri sda1)" || rc=$?
[ $rc -eq 1 ] || fail "the origin did not change (compare: $rc)"
grep -q '"valid":true' <<<"$(ctl --json status 1)" || fail "the session is not valid"
ctl stop 1 >/dev/null || fail "stop"
stop_server
echo "ok"
