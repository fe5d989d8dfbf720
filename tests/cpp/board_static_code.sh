#!/bin/sh
# The board's own code never calls a function that the board wraps by its
# public name: such a call would re-enter the wrappers. Every call goes through
# the pointers that real() resolved. This looks for relocations against the
# wrapped names in the board's object files (given as arguments).
set -u
wrapped='open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2
close read __read_chk write pread pread64 __pread_chk __pread64_chk pwrite pwrite64
lseek lseek64 ioctl __ioctl_time64 poll __poll_chk access fopen fopen64 select
stat stat64 lstat lstat64 fstat fstat64 fstatat fstatat64 __xstat __xstat64
__lxstat __lxstat64 __fxstat __fxstat64 __fxstatat __fxstatat64'
[ "$#" -gt 0 ] || { echo "no object files given" >&2; exit 2; }
status=0
for obj in "$@"; do
  [ -f "$obj" ] || { echo "missing object file: $obj" >&2; exit 2; }
  syms=$(readelf -rW "$obj" | awk 'NF >= 5 { sub(/@.*/, "", $5); print $5 }' | sort -u)
  for name in $wrapped; do
    if printf '%s\n' "$syms" | grep -qx -- "$name"; then
      echo "$(basename "$obj") calls the wrapped function $name directly" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "no internal calls of wrapped functions in $# object files"
exit "$status"
