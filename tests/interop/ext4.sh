#!/usr/bin/env bash
# The real kernel on top: ext4 on the origin export (nbdfuse + loop), a start that freezes it,
# writes going on; the snapshot export mounted read-only holds the files as they were at the
# start and passes e2fsck.
source "$(dirname "$0")/lib.sh"
need nbdkit nbdfuse mkfs.ext4 e2fsck fsfreeze losetup mount umount fusermount3
[ "$(id -u)" -eq 0 ] || skip "needs root (loop devices and mounts)"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
make_image "$work/disk.img" 64
start_server "$work/disk.img"

# nbdfuse serves an export as the file DIR/nbd until DIR is unmounted.
fuse_export() {
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir"
  nbdfuse "$@" "$dir" "$(uri "$name")" &
  for _ in $(seq 100); do
    [ -e "$dir/nbd" ] && { cleanups+=("fusermount3 -u -z '$dir'"); return 0; }
    sleep 0.05
  done
  fail "nbdfuse did not expose $name"
}
# Mounts file through a loop device (in loop_dev); undone at exit.
loop_mount() {
  local file=$1 dir=$2 opts=$3
  loop_dev=$(losetup -f --show "$file") || skip "no loop device available"
  cleanups+=("losetup -d $loop_dev")
  mkdir -p "$dir"
  mount -o "$opts" "$loop_dev" "$dir" || skip "cannot mount a loop device here"
  cleanups+=("umount -q '$dir'")
}

fuse_export "$work/fo" sda1
mkfs.ext4 -q -F "$work/fo/nbd" || fail "mkfs.ext4"
loop_mount "$work/fo/nbd" "$work/origin" rw
mkdir -p "$work/before"
for i in 1 2 3 4 5; do
  head -c $((i * 300000)) /dev/urandom >"$work/origin/f$i"
  cp "$work/origin/f$i" "$work/before/f$i"
done
sync -f "$work/origin/f1"
ctl start sda1 --freeze "$work/origin" >/dev/null || fail "start with --freeze"
# Writes go on: files changed, removed and added.
head -c 500000 /dev/urandom >"$work/origin/f1"
rm "$work/origin/f2"
head -c 700000 /dev/urandom >"$work/origin/new"
sync -f "$work/origin/f1"

fuse_export "$work/fs" xsn1 -r
loop_mount "$work/fs/nbd" "$work/snap" ro,noload
for i in 1 2 3 4 5; do cmp "$work/before/f$i" "$work/snap/f$i" || fail "f$i differs on the snapshot"; done
[ ! -e "$work/snap/new" ] || fail "a file made after the start is on the snapshot"
cmp -s "$work/origin/f1" "$work/snap/f1" && fail "the origin's f1 was not rewritten"
umount "$work/snap"
e2fsck -fn "$loop_dev" >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out" >&2; fail "e2fsck found the snapshot unclean"; }
undo_all
stop_server
echo "ok"
