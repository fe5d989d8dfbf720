// The air's transport: packets between the boards of one machine.
//
// Each board binds one Unix datagram socket in the air's directory the first
// time it listens or transmits. A socket address holds 108 bytes and the
// air's path may be longer (a clone at a deep path), so the board keeps the
// directory open and names its sockets through /proc/self/fd/N/ when the
// plain path would not fit. A relative path names a directory under the
// working directory the program had when the board loaded, whatever it
// changes to later. A board that cannot join its air says so once on
// standard error, with the reason, and works alone; a datagram that cannot
// be sent (other than to a board that is gone) is counted and said once too;
// so is one that finds the other board's queue full (it reads too slowly),
// which that board never hears. A board whose air directory is removed (or
// removed and made again) while it runs joins the directory named anew,
// with a new socket, at its next transmission or reception (making it
// again, as at first use), or within a second while it listens if another
// board has made it again; until then it says once that it is cut off.
// A transmission is one datagram to every
// other socket there (a Frame: start and end, the sender's modem settings
// and the payload). A reader thread per board takes the datagrams in and
// hands each well-formed one to the client attached above (the radio
// rules).
//
// Monitors are sockets of the air's directory named *.monitor, which are no
// boards: no frame goes to them. A board learns of them when it joins (it
// lists the directory), from a monitor's hello, and at every transmission
// (it lists the directory anyway); it forgets one whose socket is gone.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "air_report.h"
#include "air_transport.h"
#include "counters.h"
#include "libc.h"
#include "lock.h"
#include "settings.h"

namespace vsim {

namespace {

const char kAirEnv[] = "VOSTEL_AIR";
const char kSharedEnv[] = "VOSTEL_AIR_SHARED";
// The modes of what the board makes in its air: a private air and its
// sockets are the user's alone; a shared one's sockets are its group's too.
const mode_t kPrivateDirMode = 0700;
const mode_t kPrivateSocketMode = 0600;
const mode_t kSharedSocketMode = 0660;
const char kSocketSuffix[] = ".sock";
const size_t kSunPath = sizeof(((struct sockaddr_un *)0)->sun_path);
const size_t kPathMax = PATH_MAX;
// "<pid>-<8 hex digits>.sock", "<pid>-<8 hex digits>.monitor"
const size_t kNameMax = 32;
const int kRetiredSlots = 8;
const int kMonitorSlots = 8;
const size_t kProgramMax = 160;
// How often a board that only listens looks whether its air directory is
// still there.
const int kAirCheckMs = 1000;

// Process-wide, never destroyed: the reader thread may run while the
// process exits. Guarded by the board lock, but for what the reader reads
// at each turn under it.
struct Transport {
  char dir[kPathMax];
  bool shared;               // the air is shared with a group on purpose
  char via[kSunPath];        // what socket addresses start with: dir, or /proc/self/fd/N
  int dir_fd;                // the directory, open and checked while this board is on it
  uint64_t dir_dev, dir_ino; // what it is, to find it again through a path
  char sock_name[kNameMax];  // empty while this board has no socket
  char complained[kPathMax]; // the air this board last said it cannot join
  bool send_complained;      // a failed send was said
  bool full_complained;      // a send to a full queue was said
  bool gone_said;            // the removal of the air's directory was said
  int fd;                    // the bound socket, -1 before first use
  int wake_fd;               // eventfd that wakes the reader thread
  bool reader_running;
  pid_t owner;               // the process that made fd and the reader
  int retired[kRetiredSlots];  // sockets of an old air, closed by the reader
  int n_retired;
  bool exit_hook;
  const TransportClient *client;
  char board[kBoardNameMax];     // sock_name without its suffix
  char program[kProgramMax];     // this process's command line, read at join
  char monitors[kMonitorSlots][kNameMax];
  int n_monitors;
};

void env_dir(char *out);

Transport &air() {
  static Transport *a = [] {
    Transport *s = new Transport();
    s->fd = -1;
    s->wake_fd = -1;
    s->dir_fd = -1;
    env_dir(s->dir);
    s->shared = env_long(kSharedEnv, 0) != 0;
    return s;
  }();
  return *a;
}

void close_fd(int *fd) {
  if (*fd >= 0) real().close(*fd);
  *fd = -1;
}

// ---- the air's directory, from the environment ----------------------------

// The working directory at load, against which a relative air is taken.
char g_start_dir[kPathMax];

__attribute__((constructor)) void air_load() {
  int saved = errno;
  // The system call: getcwd is wrapped (a chdir into the board's tree).
  if (real().syscall(SYS_getcwd, g_start_dir, sizeof g_start_dir) < 0) g_start_dir[0] = 0;  // left relative then
  errno = saved;
}

void env_dir(char *out) {
  const char *s = env_text(kAirEnv);
  if (s && *s != '/' && g_start_dir[0]) {
    int n = snprintf(out, kPathMax, "%s/%s", g_start_dir, s);
    if (n < 0 || (size_t)n >= kPathMax) snprintf(out, kPathMax, "%s", s);  // too long: as given
  } else if (s)
    snprintf(out, kPathMax, "%s", s);
  else
    snprintf(out, kPathMax, "/tmp/vostel-air-%u", (unsigned)getuid());
}

// ---- this board's socket ---------------------------------------------------

void unlink_own_socket() {
  Transport &a = air();
  if (a.sock_name[0] && a.dir_fd >= 0 && a.owner == getpid()) unlinkat(a.dir_fd, a.sock_name, 0);
}

void at_exit() {
  Guard g;  // the reader may be joining the air anew
  unlink_own_socket();
}

// Makes the air's directory and any missing parent, each 0700 (what exists
// is left as it is, and checked when it is opened). A name that is taken by
// something else than a directory shows when it is opened.
// With `last` false, only the parents.
bool make_dir(const char *dir, bool last) {
  char path[kPathMax];
  snprintf(path, sizeof path, "%s", dir);
  for (char *p = path + 1;; p++) {
    if (*p != '/' && *p) continue;
    char c = *p;
    *p = 0;
    if ((c || last) && mkdir(path, kPrivateDirMode) != 0 && errno != EEXIST) return false;
    *p = c;
    if (!c) return true;
  }
}

// A name part of its own, drawn apart from the link's seeded sequence.
unsigned name_nonce() {
  static uint64_t counter;
  uint64_t z = now_us() ^ (uint64_t)getpid() << 40 ^ ++counter * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  return (unsigned)(z >> 32);
}

// The address of socket `name` on the air; false when it does not fit.
bool socket_address(const char *name, struct sockaddr_un *addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  int n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%s", air().via, name);
  return n > 0 && (size_t)n < sizeof addr->sun_path;
}

// Whether `path` leads to the directory this board opened and checked.
bool leads_to_air(const char *path) {
  const Transport &a = air();
  struct statx st;
  if (real().syscall(SYS_statx, AT_FDCWD, path, 0, STATX_INO, &st) != 0) return false;
  return makedev(st.stx_dev_major, st.stx_dev_minor) == a.dir_dev && st.stx_ino == a.dir_ino;
}

// How socket addresses reach the directory: through the descriptor that was
// checked (/proc/self/fd/N), so that nothing put in the path's place since
// is used; without /proc, through the path, while it fits and still leads
// there. False when neither does.
bool choose_via(Transport &a) {
  snprintf(a.via, sizeof a.via, "/proc/self/fd/%d", a.dir_fd);
  if (leads_to_air(a.via)) return true;
  const size_t n = strlen(a.dir);
  if (n + 1 + kNameMax < kSunPath) {
    memcpy(a.via, a.dir, n + 1);
    if (leads_to_air(a.via)) return true;
  }
  errno = ENAMETOOLONG;
  return false;
}

// Binds a socket under a name no other board uses: <pid>-<random>.sock.
// -1 with errno set when none can be bound.
int bind_socket(char *name_out) {
  const Transport &a = air();
  const mode_t mode = a.shared ? kSharedSocketMode : kPrivateSocketMode;
  int fd = real().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // bind gives the socket file the socket's own mode less the umask: the
  // mode is narrowed before, so that the file is never wider than it, and
  // set exactly after, whatever the umask took away.
  if (real().syscall(SYS_fchmod, fd, mode) != 0) {
    int err = errno;
    real().close(fd);
    errno = err;
    return -1;
  }
  struct sockaddr_un addr;
  char name[kNameMax];
  for (int tries = 0; tries < 16; tries++) {
    snprintf(name, sizeof name, "%d-%08x%s", (int)getpid(), name_nonce(), kSocketSuffix);
    if (!socket_address(name, &addr)) {
      errno = ENAMETOOLONG;
      break;
    }
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0) {
      if (real().syscall(SYS_fchmodat, a.dir_fd, name, mode) != 0) {
        int err = errno;
        unlinkat(a.dir_fd, name, 0);
        errno = err;
        break;
      }
      memcpy(name_out, name, sizeof name);
      return fd;
    }
    if (errno != EADDRINUSE) break;
  }
  int err = errno;
  real().close(fd);
  errno = err;
  return -1;
}

// Once per air: why this board cannot join it. Written straight to the
// descriptor, so that it shows even in a program that has buffered stderr.
void say(const char *msg, int n) {
  if (n <= 0) return;
  ssize_t r = real().write(2, msg, strnlen(msg, (size_t)n));
  (void)r;  // nowhere else to report it
}

// Whether this air was spoken of already; from now on it has been.
bool said_before() {
  Transport &a = air();
  if (strcmp(a.complained, a.dir) == 0) return true;
  snprintf(a.complained, sizeof a.complained, "%s", a.dir);
  return false;
}

void complain(const char *what, int err) {
  if (said_before()) return;
  char msg[kPathMax + 256];
  say(msg, snprintf(msg, sizeof msg,
                    "libvostelsim: this board cannot join the air %s: %s: %s; no other board hears it or is heard\n",
                    air().dir, what, strerror(err)));
}

// A datagram for board `name` that could not be sent: counted, and said
// once for each kind, a full queue or another failure (a program's output
// buffering is bypassed, as above).
void send_failed(const char *name, int err) {
  count(VBOARD_CNT_AIR_SEND_FAILURES);
  Transport &a = air();
  const bool full = err == EAGAIN || err == EWOULDBLOCK;
  bool &said = full ? a.full_complained : a.send_complained;
  if (said) return;
  said = true;
  char msg[kPathMax + 256];
  int n = full ? snprintf(msg, sizeof msg,
                          "libvostelsim: a packet did not reach the board %s on the air %s: its queue is "
                          "full (it takes packets in too slowly), so it never hears it; further losses "
                          "are counted, not said\n",
                          name, a.dir)
               : snprintf(msg, sizeof msg,
                          "libvostelsim: a packet could not be sent to the board %s on the air %s: %s; "
                          "further failures are counted, not said\n",
                          name, a.dir, strerror(err));
  say(msg, n);
}

void *reader_main(void *);

bool start_reader() {
  Transport &a = air();
  a.wake_fd = real().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (a.wake_fd < 0) return false;
  if (!start_thread(reader_main)) {
    close_fd(&a.wake_fd);
    return false;
  }
  a.reader_running = true;
  return true;
}

void wake_reader() {
  Transport &a = air();
  if (a.wake_fd < 0) return;
  uint64_t one = 1;
  // A full counter already means "wake up"; the result is not examined.
  ssize_t r = real().write(a.wake_fd, &one, sizeof one);
  (void)r;
}

// ---- whom the air admits ----------------------------------------------------
// Trust nothing in /tmp that the user did not make. A private air (the
// default) is a directory owned by the board's user that neither its group
// nor others can write: no one else can place, remove or reach a socket in
// it. A shared air (--air-shared, VOSTEL_AIR_SHARED=1) is a directory of a
// group the user is in, with the setgid bit (its sockets get the group) and
// full access for the group, that others cannot write (mode 2770): its
// members hear each other. (A user other than root can give a directory
// only a group the user is in, so its owner is root or a member.) Either is
// checked on the opened directory, never following a symbolic link in its
// last component.

bool in_group(gid_t gid) {
  if (gid == getegid()) return true;
  gid_t groups[256];
  int n = getgroups(256, groups);
  for (int i = 0; i < n; i++)
    if (groups[i] == gid) return true;
  return false;
}

// Why the directory described by `st` is not to be trusted; nullptr when it
// is.
const char *distrust(const struct statx &st, bool shared) {
  const unsigned mode = st.stx_mode;
  if (!S_ISDIR(mode)) return "it is not a directory";
  if (!shared) {
    if (st.stx_uid != geteuid()) return "it belongs to another user";
    if (mode & (S_IWGRP | S_IWOTH)) return "others can write to it";
    return nullptr;
  }
  if (mode & S_IWOTH) return "users outside its group can write to it";
  if (!in_group(st.stx_gid)) return "this user is not in its group";
  if (!(mode & S_ISGID) || (mode & S_IRWXG) != S_IRWXG) return "it is not set up for its group (mode 2770)";
  return nullptr;
}

// One line, once per air: the directory, why, its owner and mode, and what
// to do.
void refuse(const char *why, const struct statx &st) {
  if (said_before()) return;
  const Transport &a = air();
  const char *todo = a.shared
                         ? "share a directory of a group you are in: mkdir DIR; chgrp GROUP DIR; chmod 2770 DIR"
                         : "remove it, or name a directory of your own that only you can write with --air "
                           "(VOSTEL_AIR); to share an air with other users on purpose, see --air-shared";
  char msg[kPathMax + 512];
  say(msg, snprintf(msg, sizeof msg,
                    "libvostelsim: the air %s is not used: %s (owner uid %u, group gid %u, mode %04o; this board "
                    "runs as uid %u); %s; no other board hears this one or is heard\n",
                    a.dir, why, (unsigned)st.stx_uid, (unsigned)st.stx_gid, (unsigned)(st.stx_mode & 07777),
                    (unsigned)geteuid(), todo));
}

// Opens the air's directory and checks it; false when it cannot be opened
// or is not trusted (said once).
bool open_air(Transport *a) {
  int fd = static_cast<int>(
      real().syscall(SYS_openat, AT_FDCWD, a->dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct statx st;
  if (fd < 0) {
    int err = errno;
    // A symbolic link, or something else than a directory, in its place.
    if ((err == ELOOP || err == ENOTDIR) &&
        real().syscall(SYS_statx, AT_FDCWD, a->dir, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0) {
      refuse(S_ISLNK(st.stx_mode) ? "it is a symbolic link" : "it is not a directory", st);
    } else if (a->shared && err == ENOENT) {
      struct statx none = {};
      refuse("it does not exist", none);
    } else {
      complain("its directory cannot be opened", err);
    }
    return false;
  }
  const char *why = real().syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) == 0
                        ? distrust(st, a->shared)
                        : "it cannot be examined";
  if (why) {
    refuse(why, st);
    real().close(fd);
    return false;
  }
  a->dir_fd = fd;
  a->dir_dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  a->dir_ino = st.stx_ino;
  return true;
}

void find_monitors();
void read_program(char *out, size_t n);

// Puts this board on the air if it is not yet: false when it cannot be (no
// directory, no socket); the board then works alone, and has said why.
bool join() {
  Transport &a = air();
  if (a.fd >= 0) return true;
  // A shared air is made on purpose by whoever shares it; a private one, and
  // the parents of either, the board makes.
  if (!make_dir(a.dir, !a.shared)) {
    complain("its directory cannot be made", errno);
    return false;
  }
  if (a.dir_fd < 0 && !open_air(&a)) return false;
  if (!choose_via(a)) {
    complain("no path reaches its directory", errno);
    return false;
  }
  char name[kNameMax];
  int fd = bind_socket(name);
  if (fd < 0) {
    complain("no socket can be bound in it", errno);
    return false;
  }
  if (!a.reader_running && !start_reader()) {
    int err = errno;
    unlinkat(a.dir_fd, name, 0);
    real().close(fd);
    complain("the board's reader thread cannot start", err);
    return false;
  }
  a.fd = fd;
  memcpy(a.sock_name, name, sizeof name);
  snprintf(a.board, sizeof a.board, "%.*s", (int)(strlen(name) - (sizeof kSocketSuffix - 1)), name);
  read_program(a.program, sizeof a.program);
  find_monitors();
  a.owner = getpid();
  if (!a.exit_hook) a.exit_hook = atexit(at_exit) == 0;
  wake_reader();  // it polls the new socket from now on
  return true;
}

// Leaves the current air: nobody can send to the socket any more, and the
// reader closes it (it may be polling it right now).
void leave_air() {
  Transport &a = air();
  if (a.fd < 0) return;
  unlink_own_socket();
  a.sock_name[0] = 0;
  a.n_monitors = 0;
  if (a.n_retired < kRetiredSlots)
    a.retired[a.n_retired++] = a.fd;
  else
    real().close(a.fd);  // never happens in practice: the reader keeps up
  a.fd = -1;
  wake_reader();
}

// ---- an air whose directory went away --------------------------------------

// The air's directory as it stands now: 1 when it is the one this board's
// socket is in, 0 when it was removed and made again (by another board), -1
// when it is gone.
int air_dir_state() {
  const Transport &a = air();
  if (a.fd < 0 || a.dir_fd < 0) return 1;
  struct statx named;
  if (real().syscall(SYS_statx, AT_FDCWD, a.dir, 0, STATX_INO, &named) != 0) return -1;
  return leads_to_air(a.dir) ? 1 : 0;
}

// Once per removal: a board that only listens does not make its air again
// by itself (a program that removes the directory at its end would find it
// back); it hears nobody until it transmits or enters receive mode anew.
void say_air_gone() {
  Transport &a = air();
  if (a.gone_said) return;
  a.gone_said = true;
  char msg[kPathMax + 256];
  say(msg, snprintf(msg, sizeof msg,
                    "libvostelsim: the air %s was removed: this board hears nobody and is heard by "
                    "nobody until it transmits or enters receive mode again, which makes it anew\n",
                    a.dir));
}

// Joins the air's directory anew when the one this board was in went away,
// with a new socket; with `make`, makes the directory again if need be (a
// transmission or a reception, as at first use), else says once that the
// board is cut off. One that cannot be joined is said once (complain).
void rejoin_if_replaced(bool make) {
  const int state = air_dir_state();
  if (state == 1) return;
  if (state < 0 && !make) {
    say_air_gone();
    return;
  }
  Transport &a = air();
  leave_air();
  close_fd(&a.dir_fd);
  if (join()) a.gone_said = false;
}

// ---- the air's directory: boards and monitors -------------------------------

bool has_suffix(const char *name, const char *suffix, size_t suffix_len) {
  size_t n = strlen(name);
  return n > suffix_len && strcmp(name + n - suffix_len, suffix) == 0;
}

bool is_socket_name(const char *name) { return has_suffix(name, kSocketSuffix, sizeof kSocketSuffix - 1); }
bool is_monitor_name(const char *name) {
  return strlen(name) < kNameMax && has_suffix(name, kMonitorSuffix, sizeof kMonitorSuffix - 1);
}

// Calls fn(name) for every entry of the air's directory.
template <typename Fn> void each_entry(Fn fn) {
  Transport &a = air();
  int list_fd = static_cast<int>(real().syscall(SYS_openat, a.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (list_fd < 0) return;
  // The kernel's 64-bit records (the directory functions are the board's
  // own wrappers; on 32-bit targets plain readdir would also fail with
  // EOVERFLOW on 64-bit inode numbers, as ext4 gives under qemu-arm).
  alignas(8) char buf[4096];
  long n;
  while ((n = real().syscall(SYS_getdents64, list_fd, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(buf + at);
      at += e->d_reclen;
      fn(e->d_name);
    }
  }
  real().close(list_fd);
}

void add_monitor(const char *name) {
  Transport &a = air();
  for (int i = 0; i < a.n_monitors; i++)
    if (strcmp(a.monitors[i], name) == 0) return;
  if (a.n_monitors < kMonitorSlots) snprintf(a.monitors[a.n_monitors++], kNameMax, "%s", name);
}

void forget_monitor(int i) {
  Transport &a = air();
  memmove(a.monitors[i], a.monitors[i + 1], sizeof a.monitors[0] * (size_t)(a.n_monitors - i - 1));
  a.n_monitors--;
}

// The monitors on the air now, from a listing of its directory.
void find_monitors() {
  air().n_monitors = 0;
  each_entry([](const char *name) {
    if (is_monitor_name(name)) add_monitor(name);
  });
}

// This process's command line, its arguments separated by spaces, each
// path by its last part (a script deep in a long checkout would not fit
// otherwise, and its name is what tells the programs apart).
void read_program(char *out, size_t n) {
  out[0] = 0;
  char raw[4096];
  int fd = real().open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = real().read(fd, raw, sizeof raw - 1);
  real().close(fd);
  if (got <= 0) return;
  raw[got] = 0;
  size_t used = 0;
  for (ssize_t at = 0; at < got;) {
    const char *arg = raw + at;
    at += (ssize_t)strlen(arg) + 1;
    const char *slash = strrchr(arg, '/');
    const char *name = slash && slash[1] ? slash + 1 : arg;
    int k = snprintf(out + used, n - used, "%s%s", used ? " " : "", name);
    if (k < 0 || used + (size_t)k >= n) break;  // what fits
    used += (size_t)k;
  }
  for (size_t i = 0; i < used; i++)
    if (out[i] == '\n') out[i] = ' ';
}

// ---- sending ---------------------------------------------------------------

// Appends "name:status," to the list of where a frame went.
void note_sent(char *to, size_t n, size_t *used, const char *name, const char *status) {
  size_t base = strlen(name) - (sizeof kSocketSuffix - 1);
  int k = snprintf(to + *used, n - *used, "%s%.*s:%s", *used ? "," : "", (int)base, name, status);
  if (k > 0 && *used + (size_t)k < n) *used += (size_t)k;
  else to[*used] = 0;  // no room: the list ends before this board
}

// One datagram to every other board on the air. A socket whose process is
// gone refuses it and is cleared away; a board whose queue is full misses
// it, which is counted and said, as any other failure. The monitors found on
// the way are the ones this board knows from now on.
void broadcast(const Frame &f, char *to_list, size_t n) {
  Transport &a = air();
  const size_t size = kFrameHeader + (size_t)f.len;
  size_t used = 0;
  if (n) to_list[0] = 0;
  a.n_monitors = 0;
  each_entry([&](const char *name) {
    if (is_monitor_name(name)) {
      add_monitor(name);
      return;
    }
    if (!is_socket_name(name) || strcmp(name, a.sock_name) == 0) return;
    struct sockaddr_un to;
    if (!socket_address(name, &to)) return;
    const char *status = "sent";
    if (sendto(a.fd, &f, size, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to) < 0) {
      if (errno == ECONNREFUSED) {
        unlinkat(a.dir_fd, name, 0);
        status = "gone";
      } else {
        status = errno == EAGAIN || errno == EWOULDBLOCK ? "full" : "failed";
        send_failed(name, errno);
      }
    }
    if (n) note_sent(to_list, n, &used, name, status);
  });
}

// One report to every monitor this board knows.
void report(const char *text, size_t len) {
  Transport &a = air();
  if (a.fd < 0) return;
  for (int i = 0; i < a.n_monitors;) {
    struct sockaddr_un to;
    if (socket_address(a.monitors[i], &to) &&
        sendto(a.fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to) < 0 &&
        (errno == ECONNREFUSED || errno == ENOENT)) {
      if (errno == ECONNREFUSED) unlinkat(a.dir_fd, a.monitors[i], 0);  // its process is gone
      forget_monitor(i);
      continue;
    }
    i++;
  }
}

// ---- receiving (reader thread) ---------------------------------------------

// A datagram of `n` bytes (its whole length, however much of it was read)
// that is a well-formed frame of this version, whose every field is in the
// range the modem has: nothing it says can reach outside a buffer, a table
// or a shift.
bool valid_frame(const Frame &f, ssize_t n) {
  if (n < (ssize_t)kFrameHeader || f.magic != kFrameMagic || f.version != kFrameVersion) return false;
  if (f.len < 0 || f.len > kMaxPayload || n != (ssize_t)(kFrameHeader + (size_t)f.len)) return false;
  return f.end_us >= f.start_us && f.frf < (1u << 24) && f.sf >= 6 && f.sf <= 12 && f.bw_index >= 0 &&
         f.bw_index <= 9 && f.cr >= 1 && f.cr <= 4 && f.preamble >= 0 && f.preamble <= 0xFFFF && f.sync_word >= 0 &&
         f.sync_word <= 0xFF && f.implicit_len >= 0 && f.implicit_len <= 0xFF && f.implicit_header <= 1 &&
         f.crc_on <= 1 && f.ldro <= 1 && f.iq_inverted <= 1 && f.cut <= 1;
}

// The name of the socket that sent from `addr`, without its directory:
// empty when it has none, or characters outside letters, digits, '.', '_'
// and '-'.
void sender_socket(const struct sockaddr_un &addr, socklen_t len, char *out, size_t n) {
  out[0] = 0;
  size_t path_len = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
  path_len = strnlen(addr.sun_path, path_len < sizeof addr.sun_path ? path_len : sizeof addr.sun_path);
  const char *path = addr.sun_path;
  const char *base = (const char *)memrchr(path, '/', path_len);
  base = base ? base + 1 : path;
  const size_t k = path_len - (size_t)(base - path);
  if (k >= n) return;
  memcpy(out, base, k);
  out[k] = 0;
  for (size_t i = 0; i < k; i++)
    if (!isalnum((unsigned char)out[i]) && !strchr("._-", out[i])) out[0] = 0;  // nothing a report could not carry
}

// The board a socket of name `sock` (changed in place) is: its name without
// the suffix; "?" for a socket that is no board's.
const char *board_name(char *sock) {
  if (!is_socket_name(sock)) return "?";
  sock[strlen(sock) - (sizeof kSocketSuffix - 1)] = 0;
  return sock;
}

// A monitor's hello from socket `sender`: it is known from now on. False
// when it is no hello, or names another monitor than the one it came from.
bool hello_from(const char *data, size_t len, const char *sender) {
  char name[kNameMax];
  if (!monitor_hello(data, len, name, sizeof name) || strcmp(name, sender) != 0) return false;
  add_monitor(name);
  return true;
}

// Hands the frames queued on `fd` to the client; `locked`: the caller holds
// the board lock, else it is taken for each one. A monitor's hello is taken
// note of; any other datagram that is no frame of this board's (a stray or
// hostile sender, another version) is dropped and counted.
void drain(int fd, bool locked) {
  Frame f;
  for (;;) {
    struct sockaddr_un from;
    socklen_t from_len = sizeof from;
    // MSG_TRUNC: n is the datagram's length, also when it is longer than f.
    ssize_t n = recvfrom(fd, &f, sizeof f, MSG_DONTWAIT | MSG_TRUNC, (struct sockaddr *)&from, &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char sender[kNameMax];
    sender_socket(from, from_len, sender, sizeof sender);
    const bool frame = valid_frame(f, n);
    if (!frame && !(is_monitor_name(sender) && (size_t)n <= sizeof f)) {
      count(VBOARD_CNT_AIR_BAD_FRAMES);
      continue;
    }
    if (!locked) lock();
    const Transport &a = air();
    if (fd == a.fd) {  // not from an air this board has left
      if (!frame) {
        if (!hello_from(reinterpret_cast<const char *>(&f), (size_t)n, sender)) count(VBOARD_CNT_AIR_BAD_FRAMES);
      } else if (a.client) {
        a.client->frame(f, board_name(sender));
      }
    }
    if (!locked) unlock();
  }
}

void *reader_main(void *) {
  for (;;) {
    int fd, wake, timeout;
    {
      Guard g;
      Transport &a = air();
      while (a.n_retired > 0) real().close(a.retired[--a.n_retired]);
      rejoin_if_replaced(false);
      fd = a.fd;
      wake = a.wake_fd;
      timeout = a.client ? a.client->wait_ms() : -1;
      if (timeout < 0 || timeout > kAirCheckMs) timeout = kAirCheckMs;
    }
    struct pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = real().poll(p, fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) {
      usleep(1000);  // nothing sensible to do but not spin
      continue;
    }
    if (p[0].revents & POLLIN) {
      uint64_t count;
      ssize_t r = real().read(wake, &count, sizeof count);
      (void)r;  // only the wake-up matters
    }
    if (fd >= 0 && (p[1].revents & POLLIN)) drain(fd, false);
    Guard g;
    const Transport &a = air();
    if (a.client) a.client->tick();
  }
  return nullptr;
}

}  // namespace

Frame frame_of(const ModemSettings &m, const uint8_t *payload, int len, uint64_t start, uint64_t end) {
  Frame f;
  memset(&f, 0, kFrameHeader);
  f.magic = kFrameMagic;
  f.version = kFrameVersion;
  f.start_us = start;
  f.end_us = end;
  f.frf = m.frf;
  f.sf = m.sf;
  f.bw_index = m.bw_index;
  f.cr = m.cr;
  f.preamble = m.preamble;
  f.sync_word = m.sync_word;
  f.implicit_len = m.implicit_len;
  f.implicit_header = m.implicit_header;
  f.crc_on = m.crc_on;
  f.ldro = m.ldro;
  f.iq_inverted = m.iq_tx_inverted;
  f.len = len < 0 ? 0 : (len > kMaxPayload ? kMaxPayload : len);
  if (f.len) memcpy(f.payload, payload, (size_t)f.len);
  return f;
}

ModemSettings settings_of(const Frame &f) {
  ModemSettings m;
  memset(&m, 0, sizeof m);
  m.frf = f.frf;
  m.sf = f.sf;
  m.bw_index = f.bw_index;
  m.cr = f.cr;
  m.preamble = f.preamble;
  m.sync_word = f.sync_word;
  m.implicit_header = f.implicit_header;
  m.implicit_len = f.implicit_len;
  m.crc_on = f.crc_on;
  m.ldro = f.ldro;
  m.iq_tx_inverted = f.iq_inverted;
  return m;
}

void transport_attach(const TransportClient *c) { air().client = c; }

bool transport_join() {
  rejoin_if_replaced(true);
  return join();
}

void transport_send(const Frame &f, char *to, size_t n) {
  if (n) to[0] = 0;
  if (transport_join()) broadcast(f, to, n);
}

bool transport_monitored() { return air().n_monitors > 0; }

const char *transport_board_name() { return air().board; }

const char *transport_program() { return air().program; }

void transport_report(const char *text, size_t len) { report(text, len); }

void transport_wake() { wake_reader(); }

void transport_catch_up() {
  const Transport &a = air();
  if (a.fd >= 0) drain(a.fd, true);
}

int transport_dir_fd() {
  Transport &a = air();
  if (!make_dir(a.dir, !a.shared)) {
    complain("its directory cannot be made", errno);
    return -1;
  }
  if (a.dir_fd < 0 && !open_air(&a)) return -1;
  return real().fcntl(a.dir_fd, F_DUPFD_CLOEXEC, 0);
}

void transport_reset() {
  Transport &a = air();
  char old_dir[kPathMax];
  memcpy(old_dir, a.dir, sizeof old_dir);
  const bool was_shared = a.shared;
  env_dir(a.dir);
  a.shared = env_long(kSharedEnv, 0) != 0;
  if (strcmp(old_dir, a.dir) != 0 || a.shared != was_shared) {
    leave_air();
    close_fd(&a.dir_fd);
  }
  a.send_complained = a.full_complained = a.gone_said = false;  // a fresh board says it again
}

void transport_after_fork() {
  Transport &a = air();
  close_fd(&a.fd);
  close_fd(&a.wake_fd);
  while (a.n_retired > 0) real().close(a.retired[--a.n_retired]);
  a.sock_name[0] = 0;  // the parent's name: the child must not remove it
  a.n_monitors = 0;
  a.reader_running = false;
  a.owner = getpid();
}

}  // namespace vsim
