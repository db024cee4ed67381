#!/usr/bin/env bash
# qemu-io over NBD: what was on the origin at the start stays on the snapshot export while the
# origin takes new writes; the image file holds every acknowledged write after a SIGTERM.
source "$(dirname "$0")/lib.sh"
need nbdkit qemu-io
make_image "$work/disk.img" 32
NBDKIT_VERBOSE=1 start_server "$work/disk.img"

qio() { qemu-io -f raw "$@" >"$work/qio.out" 2>&1 || { cat "$work/qio.out" >&2; return 1; }; }

qio -c 'write -P 0xa1 0 16M' "$(uri sda1)" || fail "pattern A over the origin"
ctl --json start sda1 --tracking >"$work/start.json" || fail "start"
grep -q '"export":"xsn1"' "$work/start.json" || fail "start reply: $(cat "$work/start.json")"
# Pattern B over parts of it: a chunk's head, a run across chunks, a piece past the first A-only part.
# (-f: with FUA, which the server turns into a flush of the image.)
for w in '0 4k' '192k 200k' '5M 1M' '15M 1M'; do
  qio -c "write -f -P 0xb2 $w" -c flush "$(uri sda1)" || fail "pattern B at $w"
done
# The snapshot is A everywhere, the origin B where it was written and A around it.
qio -r -c 'read -P 0xa1 0 16M' "$(uri xsn1)" || fail "the snapshot does not hold pattern A"
for w in '0 4k' '192k 200k' '5M 1M' '15M 1M'; do
  qio -r -c "read -P 0xb2 $w" "$(uri sda1)" || fail "the origin lost pattern B at $w"
done
qio -r -c 'read -P 0xa1 4k 188k' -c 'read -P 0xa1 6M 9M' "$(uri sda1)" || fail "origin A around B"
# The check itself must be able to fail: B is not on the snapshot.
if qemu-io -f raw -r -c 'read -P 0xb2 0 4k' "$(uri xsn1)" >/dev/null 2>&1; then fail "read -P accepted a wrong pattern"; fi
# The writes to the origin were recorded (relative to the partition).
ctl --json status 1 | grep -q '"valid":true' || fail "status"
ctl changes 1 -o "$work/changes" || fail "changes"
# Each record lies inside one write, and together they cover all 8 + 400 + 2048 + 2048 sectors.
awk '!/^#/ {
  s = $1; e = $1 + $2; n += $2
  if (!((s >= 0 && e <= 8) || (s >= 384 && e <= 784) || (s >= 10240 && e <= 12288) || (s >= 30720 && e <= 32768))) bad = 1
} END { exit bad || n != 4504 }' "$work/changes" || fail "change records: $(cat "$work/changes")"

stop_server
grep -q 'machine shut down, nothing left behind' "$work/nbdkit.log" || fail "no shutdown report in the log"
grep -q 'xsnd: flush' "$work/nbdkit.log" || fail "no flush reached the plugin"
# Every acknowledged write is in the image: B at 5 MiB of the partition, A after it.
off=$(((2048 * 512) + 5 * 1024 * 1024))
cmp -n 4096 <(dd if="$work/disk.img" bs=4096 skip=$((off / 4096)) count=1 status=none) \
  <(head -c 4096 /dev/zero | tr '\0' '\262') || fail "the image lacks pattern B"
cmp -n 4096 <(dd if="$work/disk.img" bs=4096 skip=$((off / 4096 + 256)) count=1 status=none) \
  <(head -c 4096 /dev/zero | tr '\0' '\241') || fail "the image lacks pattern A"
echo "ok"
