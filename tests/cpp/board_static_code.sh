#!/bin/sh
# The board's own code never calls a function that the board wraps by its
# public name: such a call would re-enter the wrappers. Every call goes through
# the pointers that real() resolved. This looks for relocations against the
# wrapped names in the board's object files (given as arguments).
#
#   board_static_code.sh OBJECT...        the check above
#   board_static_code.sh --exports LIB    the library exports the wrappers and
#                                         the vboard_ API, nothing else
set -u
wrapped='open open64 __open_2 __open64_2 openat openat64 __openat_2 __openat64_2
close read __read_chk write pread pread64 __pread_chk __pread64_chk pwrite pwrite64
lseek lseek64 ioctl __ioctl_time64 poll __poll_chk access fopen fopen64 select
stat stat64 lstat lstat64 fstat fstat64 fstatat fstatat64 __xstat __xstat64
__lxstat __lxstat64 __fxstat __fxstat64 __fxstatat __fxstatat64
__stat64_time64 __lstat64_time64 __fstat64_time64 __fstatat64_time64 __select64
epoll_ctl epoll_wait epoll_pwait getdents64
creat creat64 socket socketpair accept accept4 pipe pipe2 dup dup2 dup3 eventfd
epoll_create epoll_create1 memfd_create timerfd_create signalfd inotify_init inotify_init1
statx readlink readlinkat realpath __realpath_chk canonicalize_file_name
ppoll __ppoll_chk __ppoll64 __ppoll64_chk pselect __pselect64 epoll_pwait2
opendir fdopendir readdir readdir64 readdir_r readdir64_r closedir rewinddir telldir seekdir dirfd
scandir scandir64 glob glob64
getxattr lgetxattr fgetxattr listxattr llistxattr flistxattr syscall
fcntl fcntl64 fflush fdopen faccessat eaccess euidaccess chdir fchdir getcwd __getcwd_chk
chmod fchmod fchmodat'
if [ "${1:-}" = "--exports" ]; then
  lib=${2:?library}
  extra=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sed 's/@.*//' | sort -u | while read -r sym; do
    case $sym in vboard_*) continue ;; esac
    printf '%s\n' $wrapped | grep -qx -- "$sym" || echo "$sym"
  done)
  [ -z "$extra" ] && { echo "exports: the wrappers and the vboard_ API only"; exit 0; }
  echo "exported but not part of the board's interface:" $extra >&2
  exit 1
fi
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
