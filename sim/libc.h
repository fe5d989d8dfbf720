// The C library as the board's own code reaches it: the real entry points,
// past the board's wrappers (resolved in preload.cpp), and the shape of a
// failed call.
//
// Internal code never calls a wrapped libc function by its public name: it
// goes through real(), so the wrappers cannot recurse
// (tests/cpp/board_static_code.sh checks the object files).
#ifndef VOSTEL_SIM_LIBC_H
#define VOSTEL_SIM_LIBC_H

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/types.h>

namespace vsim {

struct RealLibc {
  int (*open)(const char *, int, ...);
  int (*close)(int);
  ssize_t (*read)(int, void *, size_t);
  ssize_t (*write)(int, const void *, size_t);
  int (*poll)(struct pollfd *, nfds_t, int);
  int (*ppoll)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
  int (*epoll_ctl)(int, int, int, struct epoll_event *);
  int (*eventfd)(unsigned int, int);
  int (*socket)(int, int, int);
  int (*dup3)(int, int, int);
  long (*syscall)(long, ...);  // the board's own raw calls: never its wrapper
};
const RealLibc &real();  // resolved once; aborts loudly if a symbol is missing

// A system call's failure as a device file gives it: errno `err`, -1.
inline int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace vsim

#endif
