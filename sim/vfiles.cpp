// The table of virtual descriptors: every open file of the board, found by
// its number. Each is a real eventfd, so the number is unique in the process
// and poll and epoll can wait on it.
//
// Descriptors below kFlatFds are looked up lock-free in a flat table; larger
// ones, rare, in a list under its own lock. VFiles are never freed: one that
// another thread closes under a caller's feet stays a valid object, only
// marked free.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "libc.h"
#include "vfiles.h"

namespace vsim {

namespace {

const int kFlatFds = 4096;

std::vector<VFile *> *g_files;  // every VFile ever made; never freed
uint32_t g_epoch;               // advances at every reset
std::atomic<VFile *> g_flat[kFlatFds];
pthread_mutex_t g_big_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<VFile *> *g_big;  // files whose descriptor is >= kFlatFds
std::atomic<int> g_big_count;

void table_put(int fd, VFile *vf) {
  if (fd < kFlatFds) {
    g_flat[fd].store(vf, std::memory_order_release);
    return;
  }
  pthread_mutex_lock(&g_big_mutex);
  if (vf) {
    g_big->push_back(vf);
    g_big_count.fetch_add(1);
  } else {
    for (size_t i = 0; i < g_big->size(); i++)
      if ((*g_big)[i]->fd.load() == fd) {
        (*g_big)[i] = g_big->back();
        g_big->pop_back();
        g_big_count.fetch_sub(1);
        break;
      }
  }
  pthread_mutex_unlock(&g_big_mutex);
}

// What fstat shows of the board's eventfds: the kernel's one anonymous inode.
std::atomic<bool> g_have_identity;
uint64_t g_eventfd_dev, g_eventfd_ino;

bool identity_of(int fd, uint64_t *dev, uint64_t *ino) {
  struct statx st;
  if (real().syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, &st) != 0) return false;
  *dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  *ino = st.stx_ino;
  return true;
}


// The sysfs face's test of a file on a line: unexported since it opened
// (vfiles_line_check).
bool (*g_line_gone)(const VFile *vf);

}  // namespace

void vfiles_reset() {
  if (!g_files) {
    g_files = new std::vector<VFile *>();
    g_big = new std::vector<VFile *>();
  }
  g_epoch++;
}

// A descriptor inherited by a forked child shares its eventfd with the
// parent; the child's board is its own from now on, so each of its virtual
// files gets a notifier of its own under the same number.
void vfiles_after_fork() {
  pthread_mutex_init(&g_big_mutex, nullptr);
  if (!g_files) return;
  for (VFile *vf : *g_files) {
    int fd = vf->fd.load();
    if (fd < 0) continue;
    int fd_flags = fcntl(fd, F_GETFD);
    int status = fcntl(fd, F_GETFL);
    int fresh = real().eventfd(0, 0);
    if (fresh < 0) continue;  // no descriptor left: keep sharing
    real().dup3(fresh, fd, (fd_flags >= 0 && (fd_flags & FD_CLOEXEC)) ? O_CLOEXEC : 0);
    real().close(fresh);
    (void)fcntl(fd, F_SETFL, status >= 0 ? status & O_NONBLOCK : O_NONBLOCK);
  }
}

VFile *vfile(int fd) {
  if (fd < 0) return nullptr;
  if (fd < kFlatFds) return g_flat[fd].load(std::memory_order_acquire);
  if (g_big_count.load(std::memory_order_relaxed) == 0) return nullptr;
  VFile *found = nullptr;
  pthread_mutex_lock(&g_big_mutex);
  for (VFile *vf : *g_big)
    if (vf->fd.load() == fd) found = vf;
  pthread_mutex_unlock(&g_big_mutex);
  return found;
}

// One system call: whether `fd` is still an eventfd like the board's.
bool vfile_still_eventfd(int fd) {
  if (!g_have_identity.load(std::memory_order_acquire)) return true;
  int err = errno;
  uint64_t dev, ino;
  bool ours = identity_of(fd, &dev, &ino) && dev == g_eventfd_dev && ino == g_eventfd_ino;
  errno = err;
  return ours;
}

VFile *vfile_new(int kind, int index, int flags, const char *path) {
  // The eventfd's O_NONBLOCK is the one the program sees and sets.
  int efd = real().eventfd(0, ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0) | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
  if (efd < 0) return nullptr;
  if (!g_have_identity.load(std::memory_order_relaxed) && identity_of(efd, &g_eventfd_dev, &g_eventfd_ino))
    g_have_identity.store(true, std::memory_order_release);
  VFile *vf = nullptr;
  for (VFile *f : *g_files)
    if (f->fd.load() < 0) {
      vf = f;
      break;
    }
  if (!vf) {
    vf = new VFile();
    g_files->push_back(vf);
  }
  vf->kind = kind;
  vf->index = index;
  vf->accmode = flags & O_ACCMODE;
  vf->pos = 0;
  vf->epoch = g_epoch;
  vf->line_gen = 0;
  strncpy(vf->path, path, sizeof vf->path - 1);
  vf->path[sizeof vf->path - 1] = 0;
  vf->canon[0] = 0;
  vf->fd.store(efd);
  table_put(efd, vf);
  return vf;
}

void vfile_forget(VFile *vf) {
  table_put(vf->fd.load(), nullptr);
  vf->fd.store(-1);
}

int vfile_close(VFile *vf) {
  int fd = vf->fd.load();
  vfile_forget(vf);
  return real().close(fd);
}

void vfiles_line_check(bool (*gone)(const VFile *vf)) { g_line_gone = gone; }

bool vfile_stale(const VFile *vf) {
  if (vf->epoch != g_epoch) return true;
  return vf->kind != FILE_SPIDEV && vf->kind < FILE_GPIO_CHIPDIR && g_line_gone && g_line_gone(vf);
}

void vfile_for_each(void (*fn)(VFile *, void *), void *ctx) {
  if (!g_files) return;
  for (VFile *vf : *g_files)
    if (vf->fd.load() >= 0) fn(vf, ctx);
}

void vfile_notify(VFile *vf) {
  uint64_t one = 1;
  ssize_t r = real().write(vf->fd.load(), &one, sizeof one);
  (void)r;  // only fails when the counter is already huge: still notified
}

// The eventfd may be blocking (the program's O_NONBLOCK is its own): it is
// read only when readable. Every notify and drain happens under the board
// lock, so nothing takes the count in between.
void vfile_drain(VFile *vf) {
  struct pollfd p = {vf->fd.load(), POLLIN, 0};
  if (real().poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return;
  uint64_t n;
  ssize_t r = real().read(vf->fd.load(), &n, sizeof n);
  (void)r;
}

}  // namespace vsim
