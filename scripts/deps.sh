#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project (needs root): the
# compiler and build, GoogleTest, the libraries of the tools and the server (CLI11,
# nlohmann-json, nbdkit's plugin API, libnbd), and the real programs the interop tests and the
# NBD benchmark run (nbdkit, qemu-io/qemu-img, qemu-storage-daemon, nbdcopy, nbdfuse, fio,
# e2fsprogs, fsfreeze).
set -euo pipefail
need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for c in cmake g++ make pkg-config; do have_cmd "$c" || need+=("$c"); done
# nbdfuse comes with libnbd-bin (a package of that name is only a virtual one, never "installed").
for p in googletest libcli11-dev nlohmann-json3-dev nbdkit nbdkit-plugin-dev libnbd-dev libnbd-bin \
         fuse3 qemu-utils qemu-system-common fio e2fsprogs util-linux; do
  have_pkg "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: install these packages first: ${need[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
