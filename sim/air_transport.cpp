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
// be sent (other than to a board that is gone, or one whose queue is full)
// is counted and said once too. A transmission is one datagram to every
// other socket there (a Frame: start and end, the sender's modem settings
// and the payload). A reader thread per board takes the datagrams in and
// hands each well-formed one to the client attached above (the radio
// rules).
//
// Monitors are sockets of the air's directory named *.monitor, which are no
// boards: no frame goes to them. A board learns of them when it joins (it
// lists the directory), from a monitor's hello, and at every transmission
// (it lists the directory anyway); it forgets one whose socket is gone.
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
const char kSocketSuffix[] = ".sock";
const size_t kSunPath = sizeof(((struct sockaddr_un *)0)->sun_path);
const size_t kPathMax = PATH_MAX;
// "<pid>-<8 hex digits>.sock", "<pid>-<8 hex digits>.monitor"
const size_t kNameMax = 32;
const int kRetiredSlots = 8;
const int kMonitorSlots = 8;
const size_t kProgramMax = 160;

// Process-wide, never destroyed: the reader thread may run while the
// process exits. Guarded by the board lock, but for what the reader reads
// at each turn under it.
struct Transport {
  char dir[kPathMax];
  char via[kSunPath];        // what socket addresses start with: dir, or /proc/self/fd/N
  int dir_fd;                // the directory, open while this board is on it
  char sock_name[kNameMax];  // empty while this board has no socket
  char complained[kPathMax]; // the air this board last said it cannot join
  bool send_complained;      // a failed send was said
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
  if (!getcwd(g_start_dir, sizeof g_start_dir)) g_start_dir[0] = 0;  // left relative then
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

void at_exit() { unlink_own_socket(); }

// Makes the air's directory and any missing parent, each 0700. A name that
// is taken by something else than a directory shows when the bind fails.
bool make_dir(const char *dir) {
  char path[kPathMax];
  snprintf(path, sizeof path, "%s", dir);
  for (char *p = path + 1;; p++) {
    if (*p != '/' && *p) continue;
    char c = *p;
    *p = 0;
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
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

// How socket addresses reach the directory: its own path when the longest
// name fits after it, else the open descriptor through /proc.
void choose_via(Transport &a) {
  if (strlen(a.dir) + 1 + kNameMax < kSunPath)
    snprintf(a.via, sizeof a.via, "%s", a.dir);
  else
    snprintf(a.via, sizeof a.via, "/proc/self/fd/%d", a.dir_fd);
}

// Binds a socket under a name no other board uses: <pid>-<random>.sock.
// -1 with errno set when none can be bound.
int bind_socket(char *name_out) {
  int fd = real().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  char name[kNameMax];
  for (int tries = 0; tries < 16; tries++) {
    snprintf(name, sizeof name, "%d-%08x%s", (int)getpid(), name_nonce(), kSocketSuffix);
    if (!socket_address(name, &addr)) {
      errno = ENAMETOOLONG;
      break;
    }
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0) {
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
void complain(const char *what, int err) {
  Transport &a = air();
  if (strcmp(a.complained, a.dir) == 0) return;
  snprintf(a.complained, sizeof a.complained, "%s", a.dir);
  char msg[kPathMax + 256];
  int n = snprintf(msg, sizeof msg,
                   "libvostelsim: this board cannot join the air %s: %s: %s; no other board hears it or is heard\n",
                   a.dir, what, strerror(err));
  if (n <= 0) return;
  size_t len = (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1;
  ssize_t r = real().write(2, msg, len);
  (void)r;  // nowhere else to report it
}

// A datagram for board `name` that could not be sent: counted, and said
// once (a program's output buffering is bypassed, as above).
void send_failed(const char *name, int err) {
  count(VBOARD_CNT_AIR_SEND_FAILURES);
  Transport &a = air();
  if (a.send_complained) return;
  a.send_complained = true;
  char msg[kPathMax + 256];
  int n = snprintf(msg, sizeof msg,
                   "libvostelsim: a packet could not be sent to the board %s on the air %s: %s; "
                   "further failures are counted, not said\n",
                   name, a.dir, strerror(err));
  if (n <= 0) return;
  size_t len = (size_t)n < sizeof msg ? (size_t)n : sizeof msg - 1;
  ssize_t r = real().write(2, msg, len);
  (void)r;  // nowhere else to report it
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

void find_monitors();
void read_program(char *out, size_t n);

// Puts this board on the air if it is not yet: false when it cannot be (no
// directory, no socket); the board then works alone, and has said why.
bool join() {
  Transport &a = air();
  if (a.fd >= 0) return true;
  if (!make_dir(a.dir)) {
    complain("its directory cannot be made", errno);
    return false;
  }
  if (a.dir_fd < 0) {
    a.dir_fd = static_cast<int>(real().syscall(SYS_openat, AT_FDCWD, a.dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.dir_fd < 0) {
      complain("its directory cannot be opened", errno);
      return false;
    }
  }
  choose_via(a);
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

// This process's command line, its arguments separated by spaces.
void read_program(char *out, size_t n) {
  out[0] = 0;
  int fd = real().open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = real().read(fd, out, n - 1);
  real().close(fd);
  if (got <= 0) return;
  while (got > 0 && out[got - 1] == 0) got--;  // the last argument's terminator
  for (ssize_t i = 0; i < got; i++)
    if (out[i] == 0 || out[i] == '\n') out[i] = ' ';
  out[got] = 0;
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
// gone refuses it and is cleared away; a board whose queue is full misses it;
// any other failure is counted and said. The monitors found on the way are
// the ones this board knows from now on.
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
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        status = "full";
      } else {
        send_failed(name, errno);
        status = "failed";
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

bool valid_frame(const Frame &f, ssize_t n) {
  return n >= (ssize_t)kFrameHeader && f.magic == kFrameMagic && f.version == kFrameVersion && f.len >= 0 &&
         f.len <= kMaxPayload && n == (ssize_t)(kFrameHeader + (size_t)f.len) && f.end_us >= f.start_us;
}

// The name of the board that sent from `addr`, without the socket suffix.
void sender_name(const struct sockaddr_un &addr, socklen_t len, char *out, size_t n) {
  out[0] = 0;
  size_t path_len = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
  path_len = strnlen(addr.sun_path, path_len < sizeof addr.sun_path ? path_len : sizeof addr.sun_path);
  const char *path = addr.sun_path;
  const char *base = (const char *)memrchr(path, '/', path_len);
  base = base ? base + 1 : path;
  size_t k = path_len - (size_t)(base - path);
  if (k > sizeof kSocketSuffix - 1) k -= sizeof kSocketSuffix - 1;
  snprintf(out, n, "%.*s", (int)k, base);
}

void drain(int fd) {
  Frame f;
  for (;;) {
    struct sockaddr_un from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, &f, sizeof f, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char name[kNameMax];
    if (!valid_frame(f, n)) {
      if (n > 0 && monitor_hello(reinterpret_cast<const char *>(&f), (size_t)n, name, sizeof name)) {
        Guard g;
        if (fd == air().fd) add_monitor(name);
      }
      continue;
    }
    sender_name(from, from_len, name, sizeof name);
    Guard g;
    const Transport &a = air();
    if (fd == a.fd && a.client) a.client->frame(f, name);  // not from an air this board has left
  }
}

void *reader_main(void *) {
  for (;;) {
    int fd, wake, timeout;
    {
      Guard g;
      Transport &a = air();
      while (a.n_retired > 0) real().close(a.retired[--a.n_retired]);
      fd = a.fd;
      wake = a.wake_fd;
      timeout = a.client ? a.client->wait_ms() : -1;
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
    if (fd >= 0 && (p[1].revents & POLLIN)) drain(fd);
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
  return m;
}

void transport_attach(const TransportClient *c) { air().client = c; }

bool transport_join() { return join(); }

void transport_send(const Frame &f, char *to, size_t n) {
  if (n) to[0] = 0;
  if (join()) broadcast(f, to, n);
}

bool transport_monitored() { return air().n_monitors > 0; }

const char *transport_board_name() { return air().board; }

const char *transport_program() { return air().program; }

void transport_report(const char *text, size_t len) { report(text, len); }

void transport_wake() { wake_reader(); }

void transport_reset() {
  Transport &a = air();
  char old_dir[kPathMax];
  memcpy(old_dir, a.dir, sizeof old_dir);
  env_dir(a.dir);
  if (strcmp(old_dir, a.dir) != 0) {
    leave_air();
    close_fd(&a.dir_fd);
  }
  a.send_complained = false;  // a fresh board says it again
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
