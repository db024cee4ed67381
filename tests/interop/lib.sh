# Shared by the interop tests: a scratch directory, image files, an xsnd server in a real
# nbdkit, and checks. Sourced with the plugin and xsnctl paths in XSND_PLUGIN and XSNCTL.
# A test calls skip "why" when the machine lacks what it needs (exit 77: CTest's skip code).
set -euo pipefail

: "${XSND_PLUGIN:?path of xsnd.so}" "${XSNCTL:?path of xsnctl}"
work=$(mktemp -d "${TMPDIR:-/tmp}/xsnd-test.XXXXXX")
server_pid=""
cleanups=()

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  if [ -S "$work/ctl" ]; then
    echo "--- kernel log ---" >&2
    "$XSNCTL" -s "$work/ctl" log >&2 || true
  fi
  [ -f "$work/nbdkit.log" ] && { echo "--- nbdkit log ---" >&2; tail -50 "$work/nbdkit.log" >&2; }
  exit 1
}

# Runs the registered clean-ups, newest first.
undo_all() {
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  cleanups=()
}

on_exit() {
  local rc=$?
  undo_all
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $rc
}
trap on_exit EXIT

need() {
  for c in "$@"; do command -v "$c" >/dev/null 2>&1 || skip "$c is not installed"; done
}

# nbdkit runs the plugin; a sanitizer build of the plugin needs its runtime loaded first, and
# sanitizer_first.so (XSND_SANITIZER_FIRST) so that the runtime starts outside glibc's locale lock.
sanitizer_preload() {
  local libs rt ub
  libs=$(ldd "$XSND_PLUGIN")  # whole, not through a pipe that may end early
  rt=$(awk '$1 ~ /^lib(a|t)san\.so/ {print $3}' <<<"$libs")
  ub=$(awk '$1 ~ /^libubsan\.so/ {print $3}' <<<"$libs")
  [ -n "$rt" ] && echo "$rt${ub:+ $ub} ${XSND_SANITIZER_FIRST:?path of sanitizer_first.so}"
  return 0
}

# What ThreadSanitizer is told inside nbdkit: the caller's options and our suppressions.
tsan_options() {
  echo "${TSAN_OPTIONS:-} suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tsan.supp"
}

le32() {
  local n=$1
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))"
}

# An image of MiB mebibytes with one MBR primary partition (type 0x83) from sector 2048 to the end.
make_image() {
  local path=$1 mib=$2
  truncate -s "${mib}M" "$path"
  { printf '\0\0\0\0\203\0\0\0'; le32 2048; le32 $((mib * 2048 - 2048)); } |
    dd of="$path" bs=1 seek=446 conv=notrunc status=none
  printf '\125\252' | dd of="$path" bs=1 seek=510 conv=notrunc status=none
}

# Starts xsnd on the images given (nbdkit in the foreground, in the background of this shell),
# with the plugin parameters in server_params besides.
server_params=()
start_server() {
  local args=("${server_params[@]}")
  for img in "$@"; do args+=("disk=$img"); done
  rm -f "$work/nbd.sock" "$work/ctl"  # an earlier server's
  mkdir -p "$work/backing"
  local preload
  preload=$(sanitizer_preload)
  LD_PRELOAD="$preload" TSAN_OPTIONS="$(tsan_options)" \
    nbdkit -f ${NBDKIT_VERBOSE:+-v} --unix "$work/nbd.sock" "$XSND_PLUGIN" "${args[@]}" control="$work/ctl" backing="$work/backing" \
    >"$work/nbdkit.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    [ -S "$work/ctl" ] && [ -S "$work/nbd.sock" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "nbdkit ended at start-up"
    sleep 0.05
  done
  fail "xsnd did not come up"
}

# SIGTERM, then the exit status and the log: a clean shutdown leaves no kernel bug behind.
# Waits until nbdkit has closed every client connection (the listener is the last socket):
# false after 5 s.
clients_gone() {
  for _ in $(seq 100); do
    [ "$(grep -c "$work/nbd.sock" /proc/net/unix)" -le 1 ] && return 0
    sleep 0.05
  done
  return 1
}

stop_server() {
  clients_gone || fail "a client connection stays open"
  kill -TERM "$server_pid"
  local rc=0
  wait "$server_pid" || rc=$?
  server_pid=""
  if [ $rc -ne 0 ] || grep -q -e 'BUG:' -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' -e 'WARNING: ThreadSanitizer' -e 'runtime error:' "$work/nbdkit.log"; then
    cat "$work/nbdkit.log" >&2
    echo "FAILED: the server's shutdown (exit $rc)" >&2
    exit 1
  fi
}

uri() { echo "nbd+unix:///$1?socket=$work/nbd.sock"; }
ctl() { "$XSNCTL" -s "$work/ctl" "$@"; }
# A field of a JSON reply (numbers and strings, flat).
field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"; }
