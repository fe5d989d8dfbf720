// One board for several processes, as one machine's gpiolib serves every
// process on it.
//
// A shared board is a mapping that its processes have in common: the board
// lock (a process-shared, robust mutex: uncontended it costs no system call,
// so a register access costs what it did; a process that dies holding it
// leaves it to the next taker, who releases what the dead one held), a slot
// per process, and the parts of the board that all of them see: the lines
// (gpio_lines.cpp), the chip (sx1276.cpp), the radio (air_radio.cpp), the
// chip's clock and who keeps it (host.cpp), the trace and the counts.
//
// Which processes share one:
//   - those started under one runner (VOSTEL_SIM_SHARE=1): the first board
//     of the family makes a memfd at load; each process keeps a descriptor
//     of it open across exec, under one number the family inherits, and
//     names its own in the environment by its path under /proc
//     (VOSTEL_SIM_BOARD_SEGMENT); forks keep the mapping, and a program
//     executed in a process's place, or started by it, maps it again at
//     load through that descriptor;
//   - those that name one (VOSTEL_SIM_BOARD=NAME): the file NAME in the
//     directory boards/ of the air, made by the first, mode 0600 (0660 on an
//     air shared with a group), trusted as the air is: this user's file, or
//     on a shared air one that others cannot write.
//
// A process's slot holds its pid and start time (a reused pid is another
// process), and a ring of notes with a futex doorbell: a change to a line
// that another process holds (an edge for its request, a level its value
// file's pollers wait for, a line-info change its watch queues) is noted
// there under the lock, and that process's notifier thread delivers it to
// its own descriptors. A process releases its line requests as it exits,
// as the kernel does when its descriptors close; one that dies without
// exiting (SIGKILL) is found dead where its holdings are looked at (a
// request or export that meets them, line info, a ring it no longer
// empties, a lock it died holding, a line-info watcher's look every half
// second).
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "libc.h"
#include "lock.h"
#include "settings.h"
#include "share.h"

namespace vsim {

namespace {

const char kShareEnv[] = "VOSTEL_SIM_SHARE";            // 1: the runner's processes share a board
const char kNameEnv[] = "VOSTEL_SIM_BOARD";             // a board joined by name
const char kSegmentEnv[] = "VOSTEL_SIM_BOARD_SEGMENT";  // /proc/<pid>/fd/<n> of the family's board
const char kSegmentName[] = "vostel-board";
const char kSegmentLink[] = "/memfd:vostel-board";  // what /proc shows of its descriptor
const int kKeeperFrom = 100;  // the family's descriptor of its board: out of the way of a program's
const char kBoardsDir[] = "boards";
const size_t kNameMax = 64;
const uint64_t kMagic = 0x766f7374656c4232ull;  // layout 2
const int kRing = 256;                          // notes a process has not yet taken
// Room for each part (ShareArea order): a board's 4096 lines; the chip; the
// radio's heard packets and outbox; the clock; a trace of 65536 events; the
// counts of 256 processes; the spidev devices.
constexpr size_t kAreaBytes[AREA_KINDS] = {512 * 1024, 16 * 1024, 64 * 1024, 4 * 1024, 9 * 1024 * 1024, 64 * 1024,
                                           16 * 1024};
constexpr size_t area_offset(int area) { return area == 0 ? 0 : area_offset(area - 1) + kAreaBytes[area - 1]; }
const int kClaiming = -1;  // pid of a slot being made ready for its process
const int kGone = -2;      // pid of a slot whose program executed another: its holdings to release

struct Slot {
  std::atomic<int> pid;  // 0: free
  uint64_t start;        // its start time (clock ticks after boot)
  std::atomic<uint32_t> bell;
  std::atomic<int> sleeping;  // its notifier waits on the bell
  std::atomic<int> info;      // it hears every line-info change
  uint32_t head, tail;        // the ring, under the lock
  Note notes[kRing];
};

struct Segment {
  std::atomic<uint64_t> magic;  // set last by its maker
  uint64_t size;
  pthread_mutex_t mutex;
  int set_up;  // the shared parts were set up (under the lock)
  Slot slots[kShareProcesses];
  alignas(64) unsigned char areas[area_offset(AREA_KINDS)];
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "a board shared by processes needs lock-free atomics");

Segment *g_seg;  // nullptr: a private board
int g_me;        // this process's slot
bool g_notifier;  // this process's notifier thread runs
void (*g_release)(int slot);
void (*g_deliver[NOTE_KINDS])(const Note &n);
void (*g_leave)();

// The state and start time of `pid` from /proc/<pid>/stat (fields 3 and
// 22, after the command's closing parenthesis); false when there is none.
// Read relative to /proc, the same way for this process as for the others:
// an emulator (qemu-user) answers /proc/self/stat and /proc/<own pid>/stat
// with a start time of its own.
bool process_stat(int pid, char *state, uint64_t *start) {
  char name[32], buf[1024];
  snprintf(name, sizeof name, "%d/stat", pid);
  int proc = static_cast<int>(real().syscall(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc < 0) return false;
  int fd = static_cast<int>(real().syscall(SYS_openat, proc, name, O_RDONLY | O_CLOEXEC));
  real().close(proc);
  if (fd < 0) return false;
  ssize_t n = real().read(fd, buf, sizeof buf - 1);
  real().close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char *p = strrchr(buf, ')');
  if (!p || !p[1]) return false;
  *state = p[2];
  p += 2;
  for (int field = 3; field < 22 && p; field++) {
    p = strchr(p, ' ');
    if (p) p++;
  }
  if (!p) return false;
  *start = strtoull(p, nullptr, 10);
  return true;
}

uint64_t own_start() {
  char state;
  uint64_t start = 0;
  return process_stat(static_cast<int>(getpid()), &state, &start) ? start : 0;
}

void init_segment(Segment *s) {
  new (s) Segment;  // the file is new and reads as zeros: its pages are not touched here
  s->size = sizeof(Segment);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&s->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  s->magic.store(kMagic);
}

// What the kernel tells of descriptor `fd` (statx: fstat is the wrapped one).
bool describe_fd(int fd, struct statx *st) {
  return real().syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, st) == 0;
}

Segment *map_fd(int fd) {
  struct statx st;
  if (!describe_fd(fd, &st) || st.stx_size != sizeof(Segment)) return nullptr;
  void *p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  Segment *s = static_cast<Segment *>(p);
  if (s->magic.load() != kMagic || s->size != sizeof(Segment)) {
    munmap(p, sizeof(Segment));
    return nullptr;
  }
  return s;
}

// A new mapping on `fd`, made ready; nullptr when it cannot be.
Segment *make_on(int fd) {
  if (ftruncate(fd, static_cast<off_t>(sizeof(Segment))) != 0) return nullptr;
  void *p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  Segment *s = static_cast<Segment *>(p);
  init_segment(s);
  return s;
}

// ---- the family's board (processes under one runner) -------------------------

// A descriptor of the family's board by the descriptor path `path`; -1
// unless it names one (a memfd of the board's name).
int open_family_board(const char *path) {
  int fd = real().open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  char self[64], target[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  long n = real().syscall(SYS_readlinkat, AT_FDCWD, self, target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  if (strncmp(target, kSegmentLink, sizeof kSegmentLink - 1) == 0) return fd;
  real().close(fd);
  return -1;
}

// This process's own descriptor of the family's board: not close-on-exec,
// so that a program executed in its place (a shell's last command) still
// has it, and each process the family starts inherits it under the same
// number; named in the environment by this process's /proc.
void keep(int fd) {
  int keeper = real().fcntl(fd, F_DUPFD, kKeeperFrom);
  if (keeper < 0) return;  // the board stays reachable by the name given, while its process runs
  char named[64];
  snprintf(named, sizeof named, "/proc/%d/fd/%d", (int)getpid(), keeper);
  setenv(kSegmentEnv, named, 1);
}

Segment *family_board() {
  if (const char *path = env_text(kSegmentEnv)) {
    // The descriptor this process inherited, under the number the family
    // keeps it by; else the one of the process that named it.
    const char *number = strrchr(path, '/');
    char own[64];
    snprintf(own, sizeof own, "/proc/self/fd/%s", number ? number + 1 : "");
    int fd = open_family_board(own);
    const bool inherited = fd >= 0;
    if (!inherited) fd = open_family_board(path);
    if (fd >= 0) {
      Segment *s = map_fd(fd);
      if (s && !inherited) keep(fd);
      real().close(fd);
      if (s) return s;
    }
  }
  // None yet, or every process that held it is gone: this process makes it.
  int fd = static_cast<int>(real().syscall(SYS_memfd_create, kSegmentName, MFD_CLOEXEC));
  if (fd < 0) return nullptr;
  Segment *s = make_on(fd);
  if (s) keep(fd);
  real().close(fd);
  return s;
}

// ---- a board by name ------------------------------------------------------------

bool good_name(const char *name) {
  size_t n = strlen(name);
  if (n == 0 || n > kNameMax || name[0] == '.') return false;
  for (const char *p = name; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' ||
          *p == '_' || *p == '.'))
      return false;
  return true;
}

bool air_is_shared() { return env_long("VOSTEL_AIR_SHARED", 0) != 0; }

// A file or directory of the board's that may be trusted: this user's, and
// not writable by others (nor by the group, on a private air).
bool trusted(int fd, bool dir) {
  struct statx st;
  if (!describe_fd(fd, &st)) return false;
  if (dir ? !S_ISDIR(st.stx_mode) : !S_ISREG(st.stx_mode)) return false;
  if (st.stx_mode & S_IWOTH) return false;
  if (air_is_shared()) return true;  // its group's, as the air is
  return st.stx_uid == geteuid() && !(st.stx_mode & S_IWGRP);
}

void say(const char *what, const char *name) {
  char msg[512];
  int n = snprintf(msg, sizeof msg, "libvostelsim: the board %s cannot be joined: %s; this process has a board of its own\n",
                   name, what);
  if (n > 0) {
    ssize_t r = real().write(2, msg, strnlen(msg, sizeof msg));
    (void)r;  // nowhere else to report it
  }
}

int open_boards_dir(int air_fd) {
  const bool group = air_is_shared();
  if (real().syscall(SYS_mkdirat, air_fd, kBoardsDir, group ? 02770 : 0700) != 0 && errno != EEXIST) return -1;
  int fd = static_cast<int>(
      real().syscall(SYS_openat, air_fd, kBoardsDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd >= 0 && !trusted(fd, true)) {
    real().close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The board file `name` in `dir`, made whole under a name of its own and
// then put in place, so that a joiner never maps one half made.
Segment *named_board(int dir, const char *name) {
  const int mode = air_is_shared() ? 0660 : 0600;
  for (int tries = 0; tries < 3; tries++) {
    int fd = static_cast<int>(real().syscall(SYS_openat, dir, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd >= 0) {
      Segment *s = trusted(fd, false) ? map_fd(fd) : nullptr;
      real().close(fd);
      if (!s) errno = EPERM;
      return s;
    }
    if (errno != ENOENT) return nullptr;
    char temp[kNameMax + 32];
    snprintf(temp, sizeof temp, ".%s.%d", name, (int)getpid());
    fd = static_cast<int>(
        real().syscall(SYS_openat, dir, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd < 0) return nullptr;
    Segment *s = make_on(fd);
    real().close(fd);
    long placed = s ? real().syscall(SYS_renameat2, dir, temp, dir, name, 1 /* RENAME_NOREPLACE */) : -1;
    if (placed != 0) {
      real().syscall(SYS_unlinkat, dir, temp, 0);
      if (s) munmap(s, sizeof(Segment));
      if (!s) return nullptr;
      continue;  // another process put its own in place first: join that one
    }
    return s;
  }
  return nullptr;
}

// ---- slots ------------------------------------------------------------------

bool slot_alive(const Slot &s) {
  int pid = s.pid.load();
  if (pid == kClaiming) return true;
  if (pid == kGone) return false;
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char state;
  uint64_t start;
  if (!process_stat(pid, &state, &start)) return false;
  return start == s.start && state != 'Z' && state != 'X';
}

// A process's holdings are let go and its slot freed (under the lock).
void free_slot(int slot) {
  if (g_release) g_release(slot);
  Slot &s = g_seg->slots[slot];
  s.head = s.tail = 0;
  s.info.store(0);
  s.sleeping.store(0);
  s.pid.store(0);
}

void reap_all() {
  for (int i = 0; i < kShareProcesses; i++)
    if (i != g_me && g_seg->slots[i].pid.load() != 0 && !slot_alive(g_seg->slots[i])) free_slot(i);
}

// The board lock taken directly: at load and in a fork's child the board
// may not be built yet (in the child, the parent holds the lock until fork
// returns there, and lets it go then).
void lock_segment() {
  if (pthread_mutex_lock(&g_seg->mutex) == EOWNERDEAD) {
    pthread_mutex_consistent(&g_seg->mutex);
    reap_all();
  }
}

// A slot for this process, a free one; with every slot taken, those of
// dead processes are reaped. The slot this process had before it executed
// its program is left gone: the old program's requests went with its
// descriptors (close-on-exec), and they are released where they are met,
// as a dead process's are (the new program has no line model yet).
int claim_slot(uint64_t start) {
  const int pid = static_cast<int>(getpid());
  for (int i = 0; i < kShareProcesses; i++) {
    Slot &s = g_seg->slots[i];
    int same = pid;
    if (s.start == start) s.pid.compare_exchange_strong(same, kGone);
  }
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < kShareProcesses; i++) {
      Slot &s = g_seg->slots[i];
      int free_pid = 0;
      if (!s.pid.compare_exchange_strong(free_pid, kClaiming)) continue;
      s.start = start;
      s.head = s.tail = 0;
      s.bell.store(0);
      s.sleeping.store(0);
      s.info.store(0);
      s.pid.store(pid);
      return i;
    }
    g_me = -1;
    lock_segment();
    reap_all();
    pthread_mutex_unlock(&g_seg->mutex);
  }
  return -1;
}

// Takes this process onto `s`; false (and the board stays private) when it
// has no slot to give.
bool attach(Segment *s) {
  g_seg = s;
  int slot = claim_slot(own_start());
  if (slot < 0) {
    g_seg = nullptr;
    say("every process slot is taken", "of this family");
    return false;
  }
  g_me = slot;
  lock_share(&s->mutex, reap_all);
  return true;
}

// ---- the notifier ------------------------------------------------------------

// A process that watches line info hears of a death without anyone looking:
// its notifier looks this often whether the holders still run.
const struct timespec kDeathLook = {0, 500 * 1000 * 1000};

void *notifier_main(void *) {
  bool look = false;
  for (;;) {
    Slot &me = g_seg->slots[g_me];
    uint32_t seen = me.bell.load();
    lock();
    if (look) reap_all();
    while (me.head != me.tail) {
      Note n = me.notes[me.head % kRing];
      me.head++;
      if (n.kind >= 0 && n.kind < NOTE_KINDS && g_deliver[n.kind]) g_deliver[n.kind](n);
    }
    unlock();
    me.sleeping.store(1);
    look = false;
    if (me.bell.load() == seen) {
      const bool watches = me.info.load() != 0;
      long r = share_futex(&me.bell, FUTEX_WAIT, seen, watches ? &kDeathLook : nullptr);
      look = watches && r < 0 && errno == ETIMEDOUT;
    }
    me.sleeping.store(0);
  }
  return nullptr;
}

// At exit the kernel closes the process's descriptors, releasing its
// requests: so here, unless a board thread holds the lock right now (the
// others then find the requests released when they look, as a dead
// process's).
__attribute__((destructor)) void share_unload() {
  if (!g_seg) return;
  int saved = errno;
  int rc = pthread_mutex_trylock(&g_seg->mutex);
  if (rc == 0 || rc == EOWNERDEAD) {
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&g_seg->mutex);
    if (g_leave) g_leave();
    if (g_release) g_release(g_me);
    pthread_mutex_unlock(&g_seg->mutex);
  }
  errno = saved;
}

// At load, before the program runs: the family's board exists before its
// first fork or exec.
__attribute__((constructor)) void share_load() {
  int saved = errno;
  if (env_long(kShareEnv, 0) != 0 && !env_text(kNameEnv))
    if (Segment *s = family_board()) attach(s);
  errno = saved;
}

}  // namespace

bool shared() { return g_seg != nullptr; }

long share_futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *timeout) {
  return real().syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, timeout, nullptr, 0);
}

int share_me() { return g_seg ? g_me : 0; }

uint64_t share_start() { return g_seg ? g_seg->slots[g_me].start : 0; }

bool share_named() { return env_text(kNameEnv) != nullptr; }

void share_join(int dir_fd) {
  const char *name = env_text(kNameEnv);
  if (!name || g_seg) return;
  if (!good_name(name)) {
    say("a name is letters, digits, '-', '_' and '.', not starting with '.', at most 64", name);
    return;
  }
  if (dir_fd < 0) {
    say("the air's directory cannot be used", name);
    return;
  }
  int dir = open_boards_dir(dir_fd);
  Segment *s = dir >= 0 ? named_board(dir, name) : nullptr;
  int err = errno;
  if (dir >= 0) real().close(dir);
  if (!s) {
    say(strerror(err), name);
    return;
  }
  attach(s);
}

void *share_area(ShareArea area, size_t *bytes) {
  const bool have = g_seg && area >= 0 && area < AREA_KINDS;
  *bytes = have ? kAreaBytes[area] : 0;
  return have ? g_seg->areas + area_offset(area) : nullptr;
}

bool share_first_setup() {
  if (!g_seg) return true;
  if (g_seg->set_up) return false;
  g_seg->set_up = 1;
  return true;
}

bool share_alive(int slot) {
  if (!g_seg || slot == g_me) return true;
  if (slot < 0 || slot >= kShareProcesses) return false;
  return slot_alive(g_seg->slots[slot]);
}

void share_on_death(void (*release)(int slot)) { g_release = release; }

bool share_reap(int slot) {
  if (share_alive(slot)) return false;
  free_slot(slot);
  return true;
}

void share_send(uint64_t mask, const Note &n) {
  if (!g_seg) return;
  mask &= ~share_bit(g_me);
  for (int i = 0; mask && i < kShareProcesses; i++) {
    if (!(mask & share_bit(i))) continue;
    mask &= ~share_bit(i);
    Slot &s = g_seg->slots[i];
    if (s.pid.load() <= 0) continue;
    if (s.tail - s.head >= static_cast<uint32_t>(kRing)) {
      // A ring nobody empties: its process may be gone (and is reaped);
      // else the note is dropped, as a full queue of the kernel's drops.
      share_reap(i);
      continue;
    }
    s.notes[s.tail % kRing] = n;
    s.tail++;
    s.bell.fetch_add(1);
    if (s.sleeping.load()) share_futex(&s.bell, FUTEX_WAKE, 1, nullptr);
  }
}

void share_on_note(NoteKind kind, void (*deliver)(const Note &n)) {
  if (kind >= 0 && kind < NOTE_KINDS) g_deliver[kind] = deliver;
}

void share_on_exit(void (*leave)()) { g_leave = leave; }

uint64_t share_info_listeners() {
  if (!g_seg) return 0;
  uint64_t mask = 0;
  for (int i = 0; i < kShareProcesses; i++)
    if (g_seg->slots[i].info.load() && g_seg->slots[i].pid.load() > 0) mask |= share_bit(i);
  return mask;
}

void share_listen(bool info) {
  if (!g_seg) return;
  if (info) g_seg->slots[g_me].info.store(1);
  if (!g_notifier) g_notifier = start_thread(notifier_main);
}

int share_after_fork_child() {
  g_notifier = false;
  if (!g_seg) return 0;
  const int parent = g_me;
  int slot = claim_slot(own_start());
  if (slot < 0) {
    say("every process slot is taken", "of this family");
    _exit(127);  // a process on the board that the board could not tell apart
  }
  g_me = slot;
  return parent;
}

}  // namespace vsim
