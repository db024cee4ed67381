#!/usr/bin/env bash
# Relative disk=, control= and backing= paths name files of the directory nbdkit was started
# in, also when nbdkit goes into the background as it does by default (and changes directory
# to / as it goes).
source "$(dirname "$0")/lib.sh"
need nbdkit qemu-io
mkdir "$work/here" "$work/here/backing"
make_image "$work/here/disk.img" 8
cd "$work/here"
LD_PRELOAD="$(sanitizer_preload)" TSAN_OPTIONS="$(tsan_options)" \
  nbdkit --log=stderr --pidfile "$work/nbdkit.pid" --unix "$work/nbd.sock" "$XSND_PLUGIN" \
  disk=disk.img control=ctl backing=backing >"$work/nbdkit.log" 2>&1 || fail "nbdkit did not start"
cd /
# The parent returns as it forks; the pid file is written by the child after that.
for _ in $(seq 200); do
  [ -s "$work/nbdkit.pid" ] && break
  sleep 0.05
done
[ -s "$work/nbdkit.pid" ] || fail "no pid file: $(cat "$work/nbdkit.log")"
pid=$(cat "$work/nbdkit.pid")
cleanups+=("kill $pid 2>/dev/null")
for _ in $(seq 200); do
  [ -S "$work/here/ctl" ] && break
  kill -0 "$pid" 2>/dev/null || fail "nbdkit ended at start-up"
  sleep 0.05
done
[ -S "$work/here/ctl" ] || fail "no control socket in the directory nbdkit was started in"
"$XSNCTL" -s "$work/here/ctl" start sda1 >/dev/null || fail "the start was refused"
ls "$work/here/backing" | grep -q 'sda1-1\.cow' || fail "the backing files are not in the backing= directory"
qemu-io -f raw -c 'write -P 0x7e 0 4096' "$(uri sda1)" >/dev/null || fail "the write"
qemu-io -r -f raw -c "read -P 0 0 4096" "$(uri xsn1)" >"$work/read.out" 2>&1 || fail "the snapshot does not read as the disk was: $(cat "$work/read.out")"
cmp -s -n 4096 <(dd if="$work/here/disk.img" bs=512 skip=2048 count=8 status=none) <(printf '\176%.0s' $(seq 4096)) ||
  fail "the write did not reach disk.img of the directory nbdkit was started in"
"$XSNCTL" -s "$work/here/ctl" stop 1 >/dev/null || fail "the stop was refused"
undo_all
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$pid" 2>/dev/null && fail "nbdkit did not end on SIGTERM"
if grep -q -e 'BUG:' -e 'ERROR: AddressSanitizer' -e 'WARNING: ThreadSanitizer' -e 'runtime error:' "$work/nbdkit.log"; then
  fail "the server's shutdown"
fi
echo "PASSED"
