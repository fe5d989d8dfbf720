// The medium between boards: every process on one machine that names the same
// air (a directory) is a radio on it.
//
// Each board binds one Unix datagram socket in the directory the first time
// it listens or transmits. A socket address holds 108 bytes and the air's
// path may be longer (a clone at a deep path), so the board keeps the
// directory open and names its sockets through /proc/self/fd/N/ when the
// plain path would not fit. A relative path names a directory under the
// working directory the program had when the board loaded, whatever it
// changes to later. A board that cannot join its air says so once on
// standard error, with the reason, and works alone; a datagram that cannot
// be sent (other than to a board that is gone, or one whose queue is full)
// is counted and said once too. A transmission is one datagram to every other
// socket there: start and end (CLOCK_MONOTONIC, shared by all processes), the
// sender's modem settings and the payload. A reader thread per board takes
// the datagrams in; a packet that the chip, in continuous RX when it starts,
// would demodulate (same spreading factor, bandwidth and sync word, carrier
// within a quarter of the bandwidth, and in implicit header mode the expected
// length and coding rate) is shown as incoming and handed to the chip when
// its last bit arrives, if the chip is still in the same RX session then.
// A chip that enters continuous RX while such a packet's preamble is under
// way locks onto it as well, as long as enough preamble symbols remain for
// the demodulator to detect it (airtime.cpp has the figure); the packets
// that began recently are kept for that.
//
// Link settings of the receiving board decide what arrives: the RSSI and SNR
// it reports, a loss rate and a corruption rate, drawn from a seeded
// generator so that a run can be repeated. Two packets that overlap in time
// on one channel (carrier within the tolerance, same spreading factor and
// bandwidth; other spreading factors are orthogonal) both fail at every
// receiver that hears them: neither is delivered.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "air.h"
#include "board_internal.h"

namespace vsim {

namespace {

// ---- settings --------------------------------------------------------------

const char kAirEnv[] = "VOSTEL_AIR";
const char kRssiEnv[] = "VOSTEL_SIM_RSSI";
const char kSnrEnv[] = "VOSTEL_SIM_SNR";
const char kLossEnv[] = "VOSTEL_SIM_LOSS";
const char kCorruptEnv[] = "VOSTEL_SIM_CORRUPT";
const char kSeedEnv[] = "VOSTEL_SIM_SEED";

const double kDefaultRssiDbm = -60.0;
const double kDefaultSnrDb = 9.0;

const double kFstepHz = 32e6 / 524288.0;  // carrier word step: Fxosc / 2^19
// A LoRa demodulator locks onto a carrier offset up to a quarter of its
// bandwidth; further off it sees nothing.
const double kCarrierToleranceOfBw = 0.25;

const int kMaxPayload = 255;
const char kSocketSuffix[] = ".sock";
const size_t kSunPath = sizeof(((struct sockaddr_un *)0)->sun_path);
const size_t kPathMax = PATH_MAX;
// "<pid>-<8 hex digits>.sock"
const size_t kNameMax = 32;

// ---- one packet on air, as it travels between processes ----------------

const uint32_t kFrameMagic = 0x52494156;  // "VAIR"
const uint32_t kFrameVersion = 1;

struct Frame {
  uint32_t magic;
  uint32_t version;
  uint64_t start_us;
  uint64_t end_us;
  uint32_t frf;
  int32_t sf;
  int32_t bw_index;
  int32_t cr;
  int32_t preamble;
  int32_t sync_word;
  int32_t implicit_len;
  uint8_t implicit_header;
  uint8_t crc_on;
  uint8_t ldro;
  uint8_t reserved;
  int32_t len;
  uint8_t payload[kMaxPayload];
};
const size_t kFrameHeader = offsetof(Frame, payload);

// ---- process-wide state (never destroyed: the reader thread may run while
// the process exits) ----------------------------------------------------------

struct Link {
  double rssi_dbm;
  double snr_db;
  double loss;
  double corrupt;
};

// A packet this board heard begin, kept until it ends: to find collisions,
// and for a receiver that starts listening while its preamble is on air.
struct Heard {
  bool used;
  bool clashed;  // it overlaps another packet on its channel
  Frame f;
};
const int kHeardSlots = 32;

const int kRetiredSlots = 8;

struct Air {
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
  Link link;
  uint64_t rng;
  // The packet the chip is demodulating, if any.
  bool rx_active;
  bool rx_spoiled;
  uint32_t rx_session;
  Frame rx;
  Heard heard[kHeardSlots];
};

void load_settings(Air *a);

Air &air() {
  static Air *a = [] {
    Air *s = new Air();
    s->fd = -1;
    s->wake_fd = -1;
    s->dir_fd = -1;
    load_settings(s);
    return s;
  }();
  return *a;
}

void close_fd(int *fd) {
  if (*fd >= 0) real().close(*fd);
  *fd = -1;
}

// ---- environment -----------------------------------------------------------

double env_double(const char *name, double fallback, double lo, double hi) {
  const char *s = getenv(name);
  if (!s || !*s) return fallback;
  char *end = nullptr;
  double v = strtod(s, &end);
  if (end == s || *end || !isfinite(v)) return fallback;
  return v < lo ? lo : (v > hi ? hi : v);
}

uint64_t env_seed() {
  const char *s = getenv(kSeedEnv);
  if (s && *s) {
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 0);
    if (end != s && !*end) return v;
  }
  // No seed named: a different run each time.
  return (uint64_t)getpid() << 32 ^ now_us();
}

// The working directory at load, against which a relative air is taken.
char g_start_dir[kPathMax];

__attribute__((constructor)) void air_load() {
  int saved = errno;
  // The system call: getcwd is wrapped (a chdir into the board's tree).
  if (real().syscall(SYS_getcwd, g_start_dir, sizeof g_start_dir) < 0) g_start_dir[0] = 0;  // left relative then
  errno = saved;
}

void env_dir(char *out) {
  const char *s = getenv(kAirEnv);
  if (s && *s && *s != '/' && g_start_dir[0]) {
    int n = snprintf(out, kPathMax, "%s/%s", g_start_dir, s);
    if (n < 0 || (size_t)n >= kPathMax) snprintf(out, kPathMax, "%s", s);  // too long: as given
  } else if (s && *s)
    snprintf(out, kPathMax, "%s", s);
  else
    snprintf(out, kPathMax, "/tmp/vostel-air-%u", (unsigned)getuid());
}

Link clamp_link(double rssi_dbm, double snr_db, double loss, double corrupt) {
  Link l;
  l.rssi_dbm = isfinite(rssi_dbm) ? rssi_dbm : kDefaultRssiDbm;
  l.snr_db = isfinite(snr_db) ? snr_db : kDefaultSnrDb;
  l.loss = loss > 0 ? (loss < 1 ? loss : 1) : 0;  // NaN counts as 0
  l.corrupt = corrupt > 0 ? (corrupt < 1 ? corrupt : 1) : 0;
  return l;
}

Link env_link() {
  return clamp_link(env_double(kRssiEnv, kDefaultRssiDbm, -200, 50),
                    env_double(kSnrEnv, kDefaultSnrDb, -40, 40),
                    env_double(kLossEnv, 0, 0, 1), env_double(kCorruptEnv, 0, 0, 1));
}

void load_settings(Air *a) {
  env_dir(a->dir);
  a->link = env_link();
  a->rng = env_seed();
}

// ---- the seeded generator (splitmix64) -------------------------------------

uint64_t next_random() {
  uint64_t z = (air().rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double random_unit() { return (next_random() >> 11) * (1.0 / 9007199254740992.0); }

// ---- channel rules ---------------------------------------------------------

bool carrier_within(uint32_t a, uint32_t b, int bw_index) {
  double off = fabs((double)a - (double)b) * kFstepHz;
  return off <= kCarrierToleranceOfBw * bandwidth_hz(bw_index);
}

bool same_channel(const Frame &h, const Frame &f) {
  return h.sf == f.sf && h.bw_index == f.bw_index && carrier_within(h.frf, f.frf, f.bw_index);
}

bool overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// Two packets on one channel at once: neither survives.
bool collide(const Frame &h, const Frame &f) {
  return same_channel(h, f) && overlap(h.start_us, h.end_us, f.start_us, f.end_us);
}

// Would a receiver with settings `rx` demodulate this packet?
bool demodulates(const Frame &f, const ModemSettings &rx) {
  if (f.sf != rx.sf || f.bw_index != rx.bw_index || f.sync_word != rx.sync_word) return false;
  if (!carrier_within(f.frf, rx.frf, rx.bw_index)) return false;
  if ((f.implicit_header != 0) != rx.implicit_header) return false;
  // Without a header the receiver relies on its own length and coding rate.
  if (rx.implicit_header && (f.len != rx.implicit_len || f.cr != rx.cr)) return false;
  return true;
}

// Notes a packet that began; true when it collides with one already heard.
bool note_heard(const Frame &f, uint64_t now) {
  Air &a = air();
  bool clash = false;
  int slot = -1;
  for (int i = 0; i < kHeardSlots; i++) {
    Heard &h = a.heard[i];
    if (h.used && h.f.end_us <= now) h.used = false;
    if (h.used && collide(h.f, f)) clash = h.clashed = true;
    if (!h.used && slot < 0) slot = i;
  }
  if (slot < 0) {  // all busy: the one ending first makes room
    slot = 0;
    for (int i = 1; i < kHeardSlots; i++)
      if (a.heard[i].f.end_us < a.heard[slot].f.end_us) slot = i;
  }
  Heard &h = a.heard[slot];
  h.used = true;
  h.clashed = clash;
  h.f = f;
  return clash;
}

// ---- this board's socket ---------------------------------------------------

void unlink_own_socket() {
  Air &a = air();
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
void choose_via(Air &a) {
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
  Air &a = air();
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
  Air &a = air();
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
  Air &a = air();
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
  Air &a = air();
  if (a.wake_fd < 0) return;
  uint64_t one = 1;
  // A full counter already means "wake up"; the result is not examined.
  ssize_t r = real().write(a.wake_fd, &one, sizeof one);
  (void)r;
}

// Puts this board on the air if it is not yet: false when it cannot be (no
// directory, no socket); the board then works alone, and has said why.
bool on_air() {
  Air &a = air();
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
  a.owner = getpid();
  if (!a.exit_hook) a.exit_hook = atexit(at_exit) == 0;
  wake_reader();  // it polls the new socket from now on
  return true;
}

// Leaves the current air: nobody can send to the socket any more, and the
// reader closes it (it may be polling it right now).
void leave_air() {
  Air &a = air();
  if (a.fd < 0) return;
  unlink_own_socket();
  a.sock_name[0] = 0;
  if (a.n_retired < kRetiredSlots)
    a.retired[a.n_retired++] = a.fd;
  else
    real().close(a.fd);  // never happens in practice: the reader keeps up
  a.fd = -1;
  wake_reader();
}

// ---- sending ---------------------------------------------------------------

bool is_socket_name(const char *name) {
  size_t n = strlen(name), s = sizeof kSocketSuffix - 1;
  return n > s && strcmp(name + n - s, kSocketSuffix) == 0;
}

// One datagram to every other board on the air. A socket whose process is
// gone refuses it and is cleared away; a board whose queue is full misses it;
// any other failure is counted and said.
void broadcast(const Frame &f) {
  Air &a = air();
  int list_fd = static_cast<int>(real().syscall(SYS_openat, a.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (list_fd < 0) return;
  const size_t size = kFrameHeader + (size_t)f.len;
  struct sockaddr_un to;
  // The kernel's 64-bit records (the directory functions are the board's
  // own wrappers; on 32-bit targets plain readdir would also fail with
  // EOVERFLOW on 64-bit inode numbers, as ext4 gives under qemu-arm).
  alignas(8) char buf[4096];
  long n;
  while ((n = real().syscall(SYS_getdents64, list_fd, buf, sizeof buf)) > 0) {
    for (long at = 0; at < n;) {
      const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(buf + at);
      at += e->d_reclen;
      if (!is_socket_name(e->d_name) || strcmp(e->d_name, a.sock_name) == 0) continue;
      if (!socket_address(e->d_name, &to)) continue;
      if (sendto(a.fd, &f, size, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to) >= 0) continue;
      if (errno == ECONNREFUSED)
        unlinkat(a.dir_fd, e->d_name, 0);
      else if (errno != EAGAIN && errno != EWOULDBLOCK)
        send_failed(e->d_name, errno);
    }
  }
  real().close(list_fd);
}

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

// ---- receiving (reader thread, board lock held) --------------------------

void packet_ends();

// The demodulator locks onto packet `f` in RX session `session`; it is
// handed over (or missed) when its last bit has arrived.
void lock_on(const Frame &f, bool spoiled, uint32_t session) {
  Air &a = air();
  a.rx_active = true;
  a.rx_spoiled = spoiled;
  a.rx_session = session;
  a.rx = f;
  chip_rx_start(settings_of(f), f.len);
}

void packet_begins(const Frame &f) {
  Air &a = air();
  const uint64_t now = now_us();
  const bool clash = note_heard(f, now);
  // One that has ended is handed over first, even when the reader takes in
  // the next packet before it has seen the end: the demodulator is free
  // again from the last bit on.
  if (a.rx_active && a.rx.end_us <= now) packet_ends();
  if (a.rx_active) {
    if (collide(a.rx, f)) a.rx_spoiled = true;
    return;  // the demodulator is busy with the first one
  }
  // A datagram taken in late (a loaded machine, a small time scale) still
  // counts as heard from its start: the chip's state now stands for its
  // state then, and the packet ends at once.
  ModemSettings mine{};
  if (!chip_listening(&mine) || !demodulates(f, mine)) return;
  lock_on(f, clash, mine.rx_session);
}

// The chip has just entered continuous RX: a packet that began before, and
// of whose preamble enough symbols remain for the demodulator to detect it,
// is received as if the chip had listened from its start. Later than that,
// the receiver sees only the rest of a packet it cannot lock onto. One the
// demodulator had taken in an earlier RX session was dropped when the chip
// left it; it is caught again like any other while still in its window.
void catch_packet_under_way() {
  Air &a = air();
  ModemSettings mine{};
  if (!chip_listening(&mine) || (a.rx_active && a.rx_session == mine.rx_session)) return;
  const uint64_t now = now_us();
  for (const Heard &h : a.heard) {
    if (!h.used || now < h.f.start_us || now >= h.f.end_us || !demodulates(h.f, mine)) continue;
    if ((double)(now - h.f.start_us) >= lock_window_us(settings_of(h.f)) * time_scale()) continue;
    lock_on(h.f, h.clashed, mine.rx_session);
    wake_reader();  // it waits for this packet's end from now on
    return;
  }
}

// Flips one to three bytes of a corrupted payload.
void corrupt_bytes(uint8_t *p, int len) {
  if (len <= 0) return;
  int flips = 1 + (int)(next_random() % 3);
  for (int i = 0; i < flips; i++) p[next_random() % (uint64_t)len] ^= (uint8_t)(1 + next_random() % 255);
}

void packet_ends() {
  Air &a = air();
  a.rx_active = false;
  // Both draws are made for every packet, so a seed gives the same sequence
  // whatever the rates are.
  const bool lost = random_unit() < a.link.loss;
  const bool corrupted = random_unit() < a.link.corrupt;
  ModemSettings mine{};
  if (!chip_listening(&mine) || mine.rx_session != a.rx_session || !demodulates(a.rx, mine) ||
      a.rx_spoiled || lost) {
    chip_rx_abort();
    return;
  }
  uint8_t payload[kMaxPayload];
  memcpy(payload, a.rx.payload, (size_t)a.rx.len);
  if (corrupted) corrupt_bytes(payload, a.rx.len);
  // The chip flags the broken CRC if the packet carries one (the header
  // says so, or in implicit header mode the receiver's own setting).
  chip_rx_done(payload, a.rx.len, corrupted, a.link.rssi_dbm, a.link.snr_db);
}

bool valid_frame(const Frame &f, ssize_t n) {
  return n >= (ssize_t)kFrameHeader && f.magic == kFrameMagic && f.version == kFrameVersion && f.len >= 0 &&
         f.len <= kMaxPayload && n == (ssize_t)(kFrameHeader + (size_t)f.len) && f.end_us >= f.start_us;
}

void drain(int fd) {
  Frame f;
  for (;;) {
    ssize_t n = recv(fd, &f, sizeof f, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!valid_frame(f, n)) continue;
    Guard g;
    if (fd == air().fd) packet_begins(f);  // not from an air this board has left
  }
}

// Milliseconds until the packet coming in has ended, -1 when none is.
int wait_ms() {
  Air &a = air();
  if (!a.rx_active) return -1;
  uint64_t now = now_us();
  if (a.rx.end_us <= now) return 0;
  uint64_t ms = (a.rx.end_us - now + 999) / 1000;
  return ms > 60000 ? 60000 : (int)ms;
}

void *reader_main(void *) {
  for (;;) {
    int fd, wake, timeout;
    {
      Guard g;
      Air &a = air();
      while (a.n_retired > 0) real().close(a.retired[--a.n_retired]);
      fd = a.fd;
      wake = a.wake_fd;
      timeout = wait_ms();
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
    Air &a = air();
    if (a.rx_active && a.rx.end_us <= now_us()) packet_ends();
  }
  return nullptr;
}

}  // namespace

// ---- the chip's side -------------------------------------------------------

void air_listen() {
  if (on_air()) catch_packet_under_way();
}

uint64_t air_transmit(const ModemSettings &m, const uint8_t *payload, int len) {
  const bool joined = on_air();  // binding and starting the reader is not airtime
  const uint64_t start = now_us();
  const double scaled = airtime_us(m, len) * time_scale();
  const uint64_t end = start + (uint64_t)llround(scaled > 0 ? scaled : 0);
  if (joined) broadcast(frame_of(m, payload, len, start, end));
  return end;
}

bool air_signal(const ModemSettings &rx, double *dbm) {
  Air &a = air();
  const uint64_t now = now_us();
  for (const Heard &h : a.heard) {
    if (!h.used || now < h.f.start_us || now >= h.f.end_us) continue;
    double off = fabs((double)h.f.frf - (double)rx.frf) * kFstepHz;
    if (off < (bandwidth_hz(h.f.bw_index) + bandwidth_hz(rx.bw_index)) / 2) {
      *dbm = a.link.rssi_dbm;
      return true;
    }
  }
  return false;
}

void air_set_link(double rssi_dbm, double snr_db, double loss, double corrupt) {
  air().link = clamp_link(rssi_dbm, snr_db, loss, corrupt);
}

void air_reset() {
  Air &a = air();
  char old_dir[kPathMax];
  memcpy(old_dir, a.dir, sizeof old_dir);
  load_settings(&a);
  if (strcmp(old_dir, a.dir) != 0) {
    leave_air();
    close_fd(&a.dir_fd);
  }
  a.rx_active = false;
  a.send_complained = false;  // a fresh board says it again
  memset(a.heard, 0, sizeof a.heard);
}

void air_after_fork() {
  Air &a = air();
  close_fd(&a.fd);
  close_fd(&a.wake_fd);
  while (a.n_retired > 0) real().close(a.retired[--a.n_retired]);
  a.sock_name[0] = 0;  // the parent's name: the child must not remove it
  a.reader_running = false;
  a.owner = getpid();
  a.rx_active = false;
  memset(a.heard, 0, sizeof a.heard);
}

}  // namespace vsim
