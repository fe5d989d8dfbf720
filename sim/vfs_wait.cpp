// The dispatch of waits on virtual descriptors: poll, select and epoll. A
// virtual file's readiness is the kernel's for its kind (kernfs attributes
// are always readable and writable and a notified value file adds
// POLLPRI|POLLERR; a line request is readable while events are queued, a
// chip descriptor while line-info changes are); the wait itself is the real
// one on the files' eventfds, which the board signals.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "lock.h"
#include "vfs.h"
#include "vfs_shared.h"

namespace vsim {

using vfs::ErrnoKeeper;
using vfs::count_call;

namespace {

// kernfs: every sysfs file is always readable and writable as far as poll
// goes; a value file also reports POLLPRI|POLLERR once notified.
const short kAlwaysReady = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;

// A request's or chip descriptor's notifier fired: events queued, or a
// reset made it stale.
short request_woke(VFile *vf, short asked) {
  Guard guard;
  if (vfile_stale(vf)) return POLLERR | POLLHUP;
  return static_cast<short>(asked & (POLLIN | POLLRDNORM));
}

// How a wait sleeps: poll's milliseconds, or ppoll's time and signal mask
// (applied by the kernel for the time of the wait only).
struct Wait {
  bool masked;
  int ms;
  const struct timespec *ts;
  const sigset_t *mask;
};

int sleep_real(struct pollfd *fds, nfds_t n, bool ready_now, const Wait &w) {
  if (!w.masked) return real().poll(fds, n, ready_now ? 0 : w.ms);
  const struct timespec zero = {0, 0};
  return real().ppoll(fds, n, ready_now ? &zero : w.ts, w.mask);
}

int poll_board(struct pollfd *fds, nfds_t n, const Wait &wait);

}  // namespace

int vfs_poll(struct pollfd *fds, nfds_t n, int timeout) { return poll_board(fds, n, Wait{false, timeout, nullptr, nullptr}); }

int vfs_ppoll(struct pollfd *fds, nfds_t n, int64_t timeout_ns, const sigset_t *mask) {
  struct timespec ts;
  const int64_t kMaxSec = INT32_MAX;  // what every time_t holds; longer is for ever enough
  int64_t sec = timeout_ns / 1000000000;
  ts.tv_sec = static_cast<time_t>(sec > kMaxSec ? kMaxSec : sec);
  ts.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  return poll_board(fds, n, Wait{true, -1, timeout_ns < 0 ? nullptr : &ts, mask});
}

namespace {

int poll_board(struct pollfd *fds, nfds_t n, const Wait &wait) {
  ErrnoKeeper keep;
  // A set holds a descriptor or two: its masks stay on the stack, so that a
  // child forked while a thread polls finds nothing of that thread's on its
  // heap (the thread is gone there, its allocations would be leaks).
  const nfds_t kOnStack = 8;
  short masks_here[2 * kOnStack];
  std::vector<short> masks_heap(n > kOnStack ? 2 * n : 0);
  short *asked = n > kOnStack ? masks_heap.data() : masks_here;
  short *ready = asked + n;
  for (nfds_t i = 0; i < n; i++) ready[i] = 0;
  bool any_ready = false;
  {
    Guard guard;
    count_call(VBOARD_CNT_POLL);
    for (nfds_t i = 0; i < n; i++) {
      asked[i] = fds[i].events;
      VFile *vf = vfile(fds[i].fd);
      if (!vf) continue;
      if (is_cdev_file(vf->kind)) {
        // A request's queued events (a chip descriptor's line-info
        // changes) show on its notifier, which is readable exactly while
        // one is queued; only a file that a reset took is ready now.
        if (vfile_stale(vf)) ready[i] = static_cast<short>(POLLERR | POLLHUP);
      } else {
        ready[i] = static_cast<short>(fds[i].events & kAlwaysReady);
        if (vfile_stale(vf)) ready[i] = static_cast<short>(ready[i] | POLLERR | (fds[i].events & POLLPRI));
      }
      if (ready[i]) any_ready = true;
      // The notifier: edges of a value file, queued events of a request
      // or line-info changes of a chip descriptor.
      fds[i].events = (vf->kind == FILE_GPIO_VALUE || is_cdev_file(vf->kind)) ? POLLIN : 0;
    }
  }
  int r = sleep_real(fds, n, any_ready, wait);
  int err = errno;
  int result = 0;
  bool woke = false;
  for (nfds_t i = 0; i < n; i++) {
    VFile *vf = vfile(fds[i].fd);
    if (vf && r >= 0) {
      short got = ready[i];
      if ((fds[i].revents & POLLIN) && is_cdev_file(vf->kind))
        got = static_cast<short>(got | request_woke(vf, asked[i]));
      else if (fds[i].revents & POLLIN)
        got = static_cast<short>(got | POLLERR | (asked[i] & POLLPRI));
      if (fds[i].revents & POLLNVAL) got = static_cast<short>(got | POLLNVAL);
      fds[i].revents = got;
      if (got) woke = true;
    }
    fds[i].events = asked[i];
    if (r >= 0 && fds[i].revents) result++;
  }
  if (r < 0) {
    errno = err;
    return r;
  }
  if (woke) count(VBOARD_CNT_POLL_WAKEUPS);
  return keep.done(result);
}

}  // namespace

// ---- epoll -------------------------------------------------------------------------

namespace {

struct EpollReg {
  int epfd;   // -1 while free
  int fd;
  bool request;  // a line request or chip descriptor: its notifier is readable while events are queued
  uint32_t asked;
  epoll_data_t user;
};
std::vector<EpollReg *> *g_epoll;  // never freed: a wait may still hold a record
std::atomic<int> g_epoll_live;

EpollReg *epoll_find(int epfd, int fd) {
  if (!g_epoll) return nullptr;
  for (EpollReg *r : *g_epoll)
    if (r->epfd == epfd && r->fd == fd) return r;
  return nullptr;
}

EpollReg *epoll_new() {
  if (!g_epoll) g_epoll = new std::vector<EpollReg *>();
  for (EpollReg *r : *g_epoll)
    if (r->epfd < 0) return r;
  EpollReg *r = new EpollReg();
  g_epoll->push_back(r);
  return r;
}

void epoll_free(EpollReg *r) {
  r->epfd = -1;
  g_epoll_live.fetch_sub(1);
}

const uint32_t kEpollFlags = EPOLLET | EPOLLONESHOT | EPOLLWAKEUP | EPOLLEXCLUSIVE;
const uint32_t kEpollReadyAlways = EPOLLIN | EPOLLRDNORM | EPOLLOUT | EPOLLWRNORM;

uint32_t epoll_on_eventfd(uint32_t asked, bool request) {
  uint32_t t = asked & kEpollFlags;
  if (request) return t | ((asked & (EPOLLIN | EPOLLRDNORM)) ? static_cast<uint32_t>(EPOLLIN) : 0u);
  if (asked & EPOLLPRI) t |= EPOLLIN;
  if (asked & kEpollReadyAlways) t |= EPOLLOUT;
  return t;
}

}  // namespace

namespace vfs {

void epoll_forget_set(int epfd) {
  if (!g_epoll) return;
  for (EpollReg *r : *g_epoll)
    if (r->epfd == epfd) epoll_free(r);
}

void epoll_forget(int fd) {
  if (!g_epoll) return;
  for (EpollReg *r : *g_epoll)
    if (r->epfd >= 0 && r->fd == fd) epoll_free(r);
}

}  // namespace vfs

bool epoll_has_virtual() { return g_epoll_live.load(std::memory_order_relaxed) > 0; }

bool vfs_epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev, int *result) {
  VFile *vf = vfile(fd);
  if (!vf) return false;
  ErrnoKeeper keep;
  Guard guard;
  EpollReg *r = epoll_find(epfd, fd);
  struct epoll_event mine;
  memset(&mine, 0, sizeof mine);
  if (op == EPOLL_CTL_DEL) {
    *result = keep.done(real().epoll_ctl(epfd, op, fd, &mine));
    if (*result == 0 && r) epoll_free(r);
    return true;
  }
  if (!ev) {
    *result = fail(EFAULT);
    return true;
  }
  bool fresh = !r;
  if (fresh) r = epoll_new();
  bool request = is_cdev_file(vf->kind);
  mine.events = epoll_on_eventfd(ev->events, request);
  mine.data.ptr = r;
  int rc = real().epoll_ctl(epfd, op, fd, &mine);
  if (rc == 0) {
    if (fresh) g_epoll_live.fetch_add(1);
    r->epfd = epfd;
    r->fd = fd;
    r->request = request;
    r->asked = ev->events;
    r->user = ev->data;
  } else if (fresh) {
    r->epfd = -1;  // never used
  }
  *result = keep.done(rc);
  return true;
}

void vfs_epoll_translate(int epfd, struct epoll_event *evs, int n) {
  Guard guard;
  if (!g_epoll) return;
  for (int i = 0; i < n; i++) {
    for (EpollReg *r : *g_epoll) {
      if (r->epfd != epfd || evs[i].data.ptr != r) continue;
      uint32_t got = evs[i].events & (EPOLLERR | EPOLLHUP);
      if (r->request) {
        VFile *vf = vfile(r->fd);
        if ((evs[i].events & EPOLLIN) && vf && vfile_stale(vf)) got |= EPOLLERR | EPOLLHUP;
        else if (evs[i].events & EPOLLIN) got |= r->asked & (EPOLLIN | EPOLLRDNORM);
      } else if (evs[i].events & EPOLLIN) {
        got |= EPOLLERR | (r->asked & EPOLLPRI);
      }
      if (!r->request && (evs[i].events & EPOLLOUT)) got |= r->asked & kEpollReadyAlways;
      evs[i].events = got;
      evs[i].data = r->user;
      if (r->asked & EPOLLONESHOT) r->asked &= kEpollFlags;  // disarmed until MOD
      break;
    }
  }
}

bool select_has_virtual(int nfds, const fd_set *rd, const fd_set *wr, const fd_set *ex) {
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++)
    if (((rd && FD_ISSET(fd, rd)) || (wr && FD_ISSET(fd, wr)) || (ex && FD_ISSET(fd, ex))) && vfile_checked(fd))
      return true;
  return false;
}

// The kernel's select is poll with these masks: readable includes hang-up
// and error, writable includes error, exceptional is POLLPRI.
int vfs_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, int64_t *timeout_us, const sigset_t *mask) {
  const short in_set = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
  const short out_set = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
  if (nfds > FD_SETSIZE) nfds = FD_SETSIZE;
  std::vector<struct pollfd> p;
  for (int fd = 0; fd < nfds; fd++) {
    short ev = 0;
    if (rd && FD_ISSET(fd, rd)) ev |= POLLIN;
    if (wr && FD_ISSET(fd, wr)) ev |= POLLOUT;
    if (ex && FD_ISSET(fd, ex)) ev |= POLLPRI;
    if (ev) p.push_back(pollfd{fd, ev, 0});
  }
  int ms = -1;
  uint64_t deadline = 0;
  if (timeout_us) {
    if (*timeout_us < 0) {
      errno = EINVAL;
      return -1;
    }
    uint64_t us = static_cast<uint64_t>(*timeout_us);
    ms = static_cast<int>((us + 999) / 1000);
    deadline = now_us() + us;
  }
  int r = mask ? vfs_ppoll(p.data(), p.size(), timeout_us ? *timeout_us * 1000 : -1, mask)
               : vfs_poll(p.data(), p.size(), ms);
  if (r < 0) return r;
  if (rd) FD_ZERO(rd);
  if (wr) FD_ZERO(wr);
  if (ex) FD_ZERO(ex);
  int n = 0;
  for (const struct pollfd &q : p) {
    if (q.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    if (rd && (q.events & POLLIN) && (q.revents & in_set)) FD_SET(q.fd, rd), n++;
    if (wr && (q.events & POLLOUT) && (q.revents & out_set)) FD_SET(q.fd, wr), n++;
    if (ex && (q.events & POLLPRI) && (q.revents & POLLPRI)) FD_SET(q.fd, ex), n++;
  }
  if (timeout_us) {  // Linux leaves the time not slept
    uint64_t now = now_us();
    *timeout_us = now < deadline ? static_cast<int64_t>(deadline - now) : 0;
  }
  return n;
}

}  // namespace vsim
