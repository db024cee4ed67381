#!/usr/bin/env bash
# Clients that meet a stop or leave: a session stopped while a client reads its export (EIO,
# the server keeps serving), writers killed in the middle of their requests, and several
# connections on one export at once (multi-conn).
source "$(dirname "$0")/lib.sh"
need nbdkit fio nbdcopy nbdinfo qemu-io qemu-img
make_image "$work/disk.img" 32
start_server "$work/disk.img"
# fio's pid in $work/NAME.pid (the function runs in a subshell when put in the background);
# --thread: the jobs run in fio's own process, so killing it ends them.
fio_job() {
  fio --thread --ioengine=nbd --direct=1 --verify_state_save=0 --output="$work/$1.fio" --name="$@" &
  echo $! >"$work/$1.pid"
  wait $!
}

# Several connections: the exports say so, and four writers with verification on four
# connections, then a four-connection copy of the snapshot against one of a single connection.
grep -q '"can_multi_conn": true' <<<"$(nbdinfo --json "$(uri sda1)")" || fail "sda1 does not offer multi-conn"
fio_job fill --uri="$(uri sda1)" --rw=write --bs=256k --size=30M --numjobs=4 --offset_increment=7M --io_size=7M \
  --verify=crc32c --verify_fatal=1 || fail "four writers: $(cat "$work/fill.fio")"
ctl start sda1 >/dev/null || fail "start"
grep -q '"can_multi_conn": true' <<<"$(nbdinfo --json "$(uri xsn1)")" || fail "xsn1 does not offer multi-conn"
fio_job churn --uri="$(uri sda1)" --rw=randwrite --bs=4k --size=30M --io_size=4M --numjobs=2 || fail "writers"
nbdcopy --connections=4 --requests=8 "$(uri xsn1)" "$work/snap4.img" || fail "four-connection copy"
nbdcopy --connections=1 "$(uri xsn1)" "$work/snap1.img" || fail "one-connection copy"
qemu-img compare -q -f raw -F raw "$work/snap1.img" "$work/snap4.img" || fail "the copies differ"

# Writers killed in the middle of their requests, large and small, on four connections at once:
# the server goes on, its other exports unharmed. One request in flight per connection: with
# several, nbdkit 1.32 itself may abort (its raw_send_socket assertion) when one request's
# worker closes the dead socket while another's is sending its reply.
fio_job killed --uri="$(uri sda1)" --rw=randwrite --bsrange=4k-1M --iodepth=1 --numjobs=4 --size=30M \
  --time_based --runtime=30 &
writer=$!
# Killed once the server has taken 8 MiB more from its sockets, so with the writes flowing.
taken() { awk '$1 == "rchar:" { print $2 }' "/proc/$server_pid/io"; }
before=$(taken)
for _ in $(seq 200); do
  [ $(($(taken) - before)) -ge $((8 << 20)) ] && break
  sleep 0.05
done
kill -KILL "$(cat "$work/killed.pid")"
wait "$writer" 2>/dev/null || true
ctl version >/dev/null || fail "the daemon after a client was killed"
clients_gone || fail "the killed writers' requests did not end"
# nbdkit says how each request was cut off: the connection reset, the reply's pipe broken, the
# request or a write's data short of its length.
grep -q -e 'Connection reset by peer' -e 'Broken pipe' -e 'unexpected end of file' -e 'read data: NBD_CMD_WRITE' \
  "$work/nbdkit.log" ||
  fail "the writers were not cut off in the middle of a request"
nbdcopy "$(uri xsn1)" "$work/snap-after.img" || fail "copy after the killed writers"
qemu-img compare -q -f raw -F raw "$work/snap1.img" "$work/snap-after.img" || fail "the snapshot changed"

# A stop while a client reads the snapshot: the stop succeeds, the reader gets EIO on its next
# request and ends, the origin is still served.
fio_job reader --uri="$(uri xsn1)" --rw=randread --bs=64k --size=30M --time_based --runtime=30 &
reader=$!
sleep 0.5
ctl stop 1 >/dev/null || fail "stop while a client reads"
rc=0
timeout 10 tail --pid="$reader" -f /dev/null || fail "the reader did not end after the stop"
wait "$reader" || rc=$?
[ $rc -ne 0 ] || fail "the reader saw no error after the stop"
grep -q -i 'input/output error\|err=' "$work/reader.fio" || fail "the reader's error: $(cat "$work/reader.fio")"
grep -q '"sessions":\[\]' <<<"$(ctl --json list)" || fail "the session is still listed"
grep -q 'export="xsn1"' <<<"$(nbdinfo --list "nbd+unix:///?socket=$work/nbd.sock")" && fail "xsn1 still exported"
qemu-io -f raw -r -c 'read 0 64k' "$(uri sda1)" >/dev/null || fail "the origin after the stop"
stop_server
echo "ok"
