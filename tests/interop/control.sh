#!/usr/bin/env bash
# The control socket against bad input (a table of cases: each refused, the daemon unharmed),
# its file mode, and a client that goes away in the middle of a command.
source "$(dirname "$0")/lib.sh"
need nbdkit qemu-io
# Images that cannot be disks and bad parameters stop the server at start-up with the reason,
# and nbdkit exits.
printf 'x' >"$work/odd.img"
make_image "$work/disk.img" 16
mkdir "$work/open" && chmod 0777 "$work/open"
ln -s disk.img "$work/link.img"
# Directories another user may change: their own, and ours inside theirs (as root only).
owned=""
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$work/theirs/ours" && chown 65534 "$work/theirs" && chmod 0755 "$work/theirs"
  owned="disk=$work/disk.img backing=$work/theirs|owned by another user
disk=$work/disk.img backing=$work/theirs/ours|owned by another user"
  # The default backing directory, made in $TMPDIR.
  rc=0
  TMPDIR="$work/theirs" LD_PRELOAD="$(sanitizer_preload)" TSAN_OPTIONS="$(tsan_options)" \
    timeout -k 2 10 nbdkit -f --unix "$work/bad.sock" "$XSND_PLUGIN" "disk=$work/disk.img" >"$work/bad.log" 2>&1 || rc=$?
  [ $rc -ne 0 ] && [ $rc -ne 124 ] && grep -q "owned by another user" "$work/bad.log" && [ -z "$(ls "$work/theirs" | grep xsnd-)" ] ||
    fail "a backing directory in a TMPDIR of another user's: $rc, $(cat "$work/bad.log")"
fi
while IFS='|' read -r params want; do
  [ -n "$params" ] || continue
  read -r -a argv <<<"$params"
  rc=0
  rm -f "$work/bad.sock"
  LD_PRELOAD="$(sanitizer_preload)" TSAN_OPTIONS="$(tsan_options)" \
    timeout -k 2 10 nbdkit -f --unix "$work/bad.sock" "$XSND_PLUGIN" "${argv[@]}" >"$work/bad.log" 2>&1 || rc=$?
  [ $rc -ne 0 ] && [ $rc -ne 124 ] && [ $rc -ne 137 ] && grep -q -F -- "$want" "$work/bad.log" ||
    fail "start-up with $params: $rc, $(cat "$work/bad.log")"
done <<CASES
disk=$work/odd.img|not a positive multiple of 512
disk=$work/missing.img|No such file
disk=$work/disk.img disk_threads=0|disk_threads=0: give each disk 1 to 8 completion threads
disk=$work/disk.img disk_threads=-2|disk_threads=-2: give each disk 1 to 8 completion threads
disk=$work/disk.img disk_threads=9|disk_threads=9: give each disk 1 to 8 completion threads
disk=$work/disk.img disk_threads=four|disk_threads=four: give each disk 1 to 8 completion threads
disk=$work/disk.img disk_threads=2x|disk_threads=2x: give each disk 1 to 8 completion threads
disk=$work/disk.img disk_threads=|disk_threads=: give each disk 1 to 8 completion threads
disk=$work/disk.img disk_threads=4294967297|disk_threads=4294967297: give each disk 1 to 8 completion threads
disk=$work/disk.img frobs=1|unknown parameter 'frobs'
disk=$work/disk.img backing=$work/missing|not a directory
disk=$work/disk.img backing=$work/open|writable by others and not sticky
disk=$work/disk.img disk=$work/disk.img|in use by another machine
disk=$work/disk.img disk=$work/link.img|in use by another machine
$owned
CASES
start_server "$work/disk.img"
[ "$(stat -c %a "$work/ctl")" = 600 ] || fail "control socket mode $(stat -c %a "$work/ctl")"

# request line | what the refusal says
cases=$(cat <<'CASES'
not json|malformed JSON
{"cmd":"version"|malformed JSON
[1,2]|a request is a JSON object
{}|"cmd" is missing
{"cmd":5}|"cmd" must be a string
{"cmd":"frobnicate"}|unknown command "frobnicate"
{"cmd":"start"}|"device" is missing
{"cmd":"start","device":7}|"device" must be a string
{"cmd":"start","device":"sdz9"}|no device "sdz9"
{"cmd":"start","device":"xsn1"}|no device "xsn1"
{"cmd":"start","device":"sda1","io_threads":0}|"io_threads" must be 1..16
{"cmd":"start","device":"sda1","io_threads":17}|"io_threads" must be 1..16
{"cmd":"start","device":"sda1","io_threads":"2"}|"io_threads" must be an integer
{"cmd":"start","device":"sda1","io_threads":2.5}|"io_threads" must be an integer
{"cmd":"start","device":"sda1","tracking":"yes"}|"tracking" must be true or false
{"cmd":"start","device":"sda1","freeze":"/"}|"freeze" must be a list
{"cmd":"start","device":"sda1","freeze":[1]}|"freeze" must be a list
{"cmd":"start","device":"sda1","freeze":["relative/dir"]}|is not a directory
{"cmd":"start","device":"sda1","freeze":["/nonexistent-xsnd"]}|is not a directory
{"cmd":"stop"}|"id" is missing
{"cmd":"stop","id":-1}|"id" must be 1..
{"cmd":"stop","id":18446744073709551615}|"id" must be 1..
{"cmd":"stop","id":99}|no session 99
{"cmd":"status","id":1.5}|"id" must be an integer
{"cmd":"status","id":3}|no session 3
{"cmd":"changes"}|exactly one of "id" and "device"
{"cmd":"changes","id":1,"device":"sda1"}|exactly one of "id" and "device"
{"cmd":"changes","id":4}|no session 4
{"cmd":"changes","device":"sdq"}|no device "sdq"
{"cmd":"changes","device":"sda1","max":0}|"max" must be 1..65536
{"cmd":"changes","device":"sda1","wait":1}|"wait" must be true or false
{"cmd":"log","since":-1}|"since" must be 0..
{"cmd":"log","since":1e400}|malformed JSON
{"cmd":"stop","id":-1e999}|malformed JSON
CASES
)
while IFS='|' read -r line want; do
  reply=$(printf '%s\n' "$line" | ctl raw) && fail "accepted: $line"
  reply=${reply//\\/}  # the reply escapes its quotes
  case $reply in
    *'"ok":false'*"$want"* | *"$want"*'"ok":false'*) ;;
    *) fail "for $line: got $reply, want an error with: $want" ;;
  esac
done <<<"$cases"
# Not UTF-8, and a request line too long: refused too.
grep -q '"ok":false' <<<"$(printf '{"cmd":"\377"}\n' | ctl raw)" || fail "a line that is not UTF-8"
grep -q 'longer than 1 MiB' <<<"$(head -c 1049000 /dev/zero | tr '\0' 'x' | ctl raw 2>/dev/null)" || fail "an endless line"
# Nothing of it reached the driver: no session, and the daemon answers.
grep -q '"sessions":\[\]' <<<"$(ctl --json list)" || fail "sessions after bad input: $(ctl --json list)"
ctl version >/dev/null || fail "the daemon stopped answering"
# xsnctl's exit status: 1 refused, 2 usage or connection error, 0 for --help on a verb.
while read -r want args; do
  rc=0
  # shellcheck disable=SC2086
  ctl $args >/dev/null 2>&1 || rc=$?
  [ $rc -eq "$want" ] || fail "xsnctl $args: exit $rc, want $want"
done <<'VERBS'
1 stop 99
1 status 7
2 stop
2 frobnicate
2 start sda1 --threads 0
0 start --help
0 changes --help
VERBS
"$XSNCTL" -s "$work/none" list >/dev/null 2>&1 && fail "xsnctl without a daemon succeeded"
[ "$("$XSNCTL" -s "$work/none" list >/dev/null 2>&1; echo $?)" = 2 ] || fail "xsnctl without a daemon: not 2"

# A client that asks for change records and leaves before the reply takes none of them away.
ctl start sda1 --tracking >/dev/null || fail "start"
qemu-io -f raw -c 'write -P 0x5a 64k 4k' "$(uri sda1)" >/dev/null || fail "write"
printf '{"cmd":"changes","device":"sda1","wait":true,"max":1000}\n' | timeout 0.5 "$XSNCTL" -s "$work/ctl" raw && fail "the wait returned early"
ctl unblock >/dev/null || fail "unblock"
sleep 0.2
grep -q '^128 8$' <<<"$(ctl changes 1)" || fail "the records were lost with the client that left"
# A drain stopped by a signal while it waits leaves its output as it was (once its temporary
# file is there, the signal is caught), and the records that come after stay the daemon's.
printf 'old\n' >"$work/changes.txt"
"$XSNCTL" -s "$work/ctl" changes 1 --wait -o "$work/changes.txt" 2>"$work/stopped.err" &
drain=$!
for _ in $(seq 500); do compgen -G "$work/.changes.txt.*" >/dev/null && break; sleep 0.01; done
kill -TERM $drain
rc=0
wait $drain || rc=$?
[ $rc -eq 2 ] && grep -q "interrupted by SIGTERM" "$work/stopped.err" || fail "a drain stopped in its wait: exit $rc, $(cat "$work/stopped.err")"
[ "$(cat "$work/changes.txt")" = old ] || fail "a drain stopped in its wait changed its output: $(cat "$work/changes.txt")"
compgen -G "$work/.changes.txt.*" >/dev/null && fail "a drain stopped in its wait left its temporary file"
qemu-io -f raw -c 'write -P 0x5a 320k 4k' "$(uri sda1)" >/dev/null || fail "write"
ctl unblock >/dev/null || fail "unblock"
sleep 0.2
grep -q '^640 8$' <<<"$(ctl changes 1)" || fail "the records were lost with the drain that was stopped"
# An output that cannot be opened fails before anything is drained; one whose write-out fails
# fails the command.
qemu-io -f raw -c 'write -P 0x5a 128k 4k' "$(uri sda1)" >/dev/null || fail "write"
ctl changes 1 -o "$work" >/dev/null 2>&1 && fail "changes into a directory succeeded"
grep -q '^256 8$' <<<"$(ctl changes 1)" || fail "an output that could not be opened took the records"
if [ -w /dev/full ]; then
  qemu-io -f raw -c 'write -P 0x5a 192k 4k' "$(uri sda1)" >/dev/null || fail "write"
  ctl changes 1 -o /dev/full >/dev/null 2>&1 && fail "records written to a full device reported as written"
fi
ctl stop 1 >/dev/null || fail "stop"
stop_server
echo "ok"
