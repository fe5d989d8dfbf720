// What the dispatch of file operations (vfs.cpp) and of waits (vfs_wait.cpp)
// share.
#ifndef VOSTEL_SIM_VFS_SHARED_H
#define VOSTEL_SIM_VFS_SHARED_H

#include <errno.h>

#include "counters.h"
#include "libc.h"

namespace vsim {
namespace vfs {

// errno as the caller had it, unless the operation failed.
struct ErrnoKeeper {
  int saved = errno;
  template <typename T> T done(T result) {
    if (result >= 0) errno = saved;
    return result;
  }
};

inline void count_call(int counter) {
  count(VBOARD_CNT_DEVICE_CALLS);
  count(counter);
}

// Registrations of a closed virtual file: the kernel dropped its eventfd
// from every epoll set.
void epoll_forget(int fd);
// A new epoll set under an old one's number: the old one's registrations
// went with it.
void epoll_forget_set(int epfd);

}  // namespace vfs
}  // namespace vsim

#endif
