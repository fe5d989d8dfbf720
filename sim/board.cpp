// The board as a whole: its lock, settings, faults, trace, counters, timer
// thread, the table of virtual descriptors, the dispatch of file operations to
// the device files, and the C API.
//
// Settings, read from the environment at start and at every vboard_reset:
//
//   VOSTEL_SIM_SPI_DEVICES  spidev devices that exist, separated by ':', each
//                           under /dev (default "/dev/spidev0.0:/dev/spidev0.1",
//                           at most 8); any other /dev/spidev* is missing
//   VOSTEL_SIM_SPIDEV       the device whose bus reaches the chip
//                           (default "/dev/spidev0.0")
//   VOSTEL_SIM_NSS          header pin (line offset on the header chip) wired
//                           to the chip's NSS pin (default 25), or "ce0",
//                           "ce1"...: the NSS pin is on the SPI controller's
//                           chip select N of VOSTEL_SIM_SPIDEV's bus, and
//                           spidevB.N's framing selects the chip
//   VOSTEL_SIM_RESET        header pin wired to the chip's RESET pin (default 17)
//   VOSTEL_SIM_DIO0         header pin wired to the chip's DIO0 pin (default 4);
//                           the lines' kernel numbers are the base plus these
//   VOSTEL_SIM_GPIO_BASE    kernel number of the header chip's first line
//                           (default 0; Raspberry Pi OS from 6.6: 512, Pi 5: 571)
//   VOSTEL_SIM_GPIO_LABEL   the header chip's label (default "pinctrl-bcm2835")
//   VOSTEL_SIM_GPIO_NGPIO   its lines (default 58 for pinctrl-bcm2711, else 54)
//   VOSTEL_SIM_GPIO_CHIPS   further chips, "label:base:ngpio" separated by ','
//                           (default none); /dev/gpiochip1, 2... in that order
//   VOSTEL_SIM_GPIO_SYSFS   0: a kernel without legacy sysfs GPIO: no export,
//                           no unexport, no gpiochipB entries; only the
//                           character devices (default 1)
//   VOSTEL_SIM_SPI_MAX_HZ   the spidev devices' maximum clock (default 125000000)
//   VOSTEL_SIM_SPI_BUFSIZ   spidev's buffer: the longest message (default 4096)
//   VOSTEL_SIM_GPIO_MAX     highest GPIO line number that exists (default 1023)
//   VOSTEL_SIM_TIME_SCALE   airtimes are multiplied by this (default 1)
//   VOSTEL_SIM_TRACE_MAX    events the trace keeps; older ones are dropped
//                           (default 65536; 0 keeps none)
//
// The air and the link (VOSTEL_AIR, VOSTEL_SIM_RSSI, VOSTEL_SIM_SNR,
// VOSTEL_SIM_LOSS, VOSTEL_SIM_CORRUPT, VOSTEL_SIM_SEED) are read by air.cpp.
//
// Nothing here has a destructor that runs at exit: threads may still use the
// board while the process ends, so its state lives in never-freed heap
// objects and trivially destructible statics.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "air.h"
#include "board_internal.h"

namespace vsim {

namespace {

// ---- defaults ----------------------------------------------------------------

const char kDefaultSpiDevices[] = "/dev/spidev0.0:/dev/spidev0.1";
const char kDefaultChipSpidev[] = "/dev/spidev0.0";
const int kDefaultNss = 25;
const int kDefaultReset = 17;
const int kDefaultDio0 = 4;
const long kDefaultSpiMaxHz = 125000000;
const long kDefaultSpiBufsiz = 4096;
const long kDefaultGpioMax = 1023;
const char kDefaultGpioLabel[] = "pinctrl-bcm2835";
const long kDefaultTraceMax = 65536;

const char kGpioRoot[] = "/sys/class/gpio";
const char kSpidevPrefix[] = "/dev/spidev";
const char kGpiochipPrefix[] = "/dev/gpiochip";
const char kDevPrefix[] = "/dev/";
const size_t kPathBuf = 256;

const int kCounterCount = 16;
const int kFaultCount = 11;

// Descriptors below this are looked up in a flat table; larger ones, rare,
// in a list under its own lock.
const int kFlatFds = 4096;

// ---- state -------------------------------------------------------------------

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

struct Timer {
  uint64_t when_us;
  TimerFn fn;
  uint64_t arg;
};

struct State {
  Wiring wiring;
  KernelSettings kernel;
  double time_scale;
  bool fault_on[kFaultCount];
  long fault_arg[kFaultCount];
  uint32_t epoch;
  size_t trace_max;
  std::vector<vboard_event> trace;  // a ring once full
  size_t trace_head;                // index of the oldest event once full
  vboard_event discarded;           // where events go when the trace keeps none
  std::vector<VFile *> files;       // every VFile ever made
  std::vector<Timer> timers;
  pthread_cond_t timer_cond;
  bool timer_thread;
};
State *g;  // made once, never freed

// Counters of this process. They live in its slot of the process table
// below, where a parent reads them after a forked child has exited; in the
// private array when the table has no slot for it.
std::atomic<uint64_t> g_private_counters[kCounterCount];
std::atomic<uint64_t> *g_counters = g_private_counters;
std::atomic<VFile *> g_flat[kFlatFds];
pthread_mutex_t g_big_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<VFile *> *g_big;  // files whose descriptor is >= kFlatFds
std::atomic<int> g_big_count;

__thread uint64_t t_tid __attribute__((tls_model("initial-exec")));

// ---- counts per process ----------------------------------------------------
//
// On hardware a process and its forked children drive one chip; here each
// has a copy of the board, so what a child does never shows in its parent's
// board. What it did on the board's files still shows: the table of counts is
// mapped shared when the board loads, so the loading process and every
// process forked from it, and from those, count in one table, a slot each.

const int kProcessSlots = 256;
const int kSlotClaiming = -1;  // pid of a slot being zeroed for a new owner

struct ProcessSlot {
  std::atomic<int> pid;  // 0 while free
  std::atomic<uint64_t> counters[kCounterCount];
};
// A slot must work from several processes at once: no lock behind the atomics.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the counts shared across fork need lock-free atomics");

ProcessSlot *g_slots;  // nullptr when the mapping failed

ProcessSlot *take_slot(ProcessSlot *s, int from, int pid) {
  if (!s->pid.compare_exchange_strong(from, kSlotClaiming)) return nullptr;
  for (int i = 0; i < kCounterCount; i++) s->counters[i].store(0);
  s->pid.store(pid);
  return s;
}

// A zeroed slot for `pid`: the one it had before (the pid was reused), else a
// free one, else one whose process is gone. nullptr when every slot is live.
ProcessSlot *claim_slot(int pid) {
  if (!g_slots) return nullptr;
  for (int i = 0; i < kProcessSlots; i++)
    if (g_slots[i].pid.load() == pid) return take_slot(&g_slots[i], pid, pid);
  for (int i = 0; i < kProcessSlots; i++)
    if (g_slots[i].pid.load() == 0)
      if (ProcessSlot *s = take_slot(&g_slots[i], 0, pid)) return s;
  for (int i = 0; i < kProcessSlots; i++) {
    int old = g_slots[i].pid.load();
    if (old > 0 && kill(old, 0) < 0 && errno == ESRCH)
      if (ProcessSlot *s = take_slot(&g_slots[i], old, pid)) return s;
  }
  return nullptr;
}

// Counts of this process from now on, starting at zero.
void count_here() {
  int saved = errno;
  ProcessSlot *s = claim_slot(static_cast<int>(getpid()));
  g_counters = s ? s->counters : g_private_counters;
  for (int i = 0; i < kCounterCount; i++) g_counters[i].store(0);
  errno = saved;
}

const ProcessSlot *find_slot(int pid) {
  if (!g_slots || pid <= 0) return nullptr;
  for (int i = 0; i < kProcessSlots; i++)
    if (g_slots[i].pid.load() == pid) return &g_slots[i];
  return nullptr;
}

// ---- settings from the environment -------------------------------------------

long env_long(const char *name, long dflt) {
  const char *s = getenv(name);
  if (!s || !*s) return dflt;
  char *end;
  long v = strtol(s, &end, 0);
  return *end ? dflt : v;
}

double env_double(const char *name, double dflt) {
  const char *s = getenv(name);
  if (!s || !*s) return dflt;
  char *end;
  double v = strtod(s, &end);
  return *end ? dflt : v;
}

std::string env_string(const char *name, const char *dflt) {
  const char *s = getenv(name);
  return (s && *s) ? s : dflt;
}

// The header chip, then the further ones. Bases and sizes are kept in the
// range a kernel could have.
void read_gpio_chips(KernelSettings *k) {
  const long kMaxBase = 1 << 16;
  GpioChip &h = k->gpio_chips[0];
  h.label = env_string("VOSTEL_SIM_GPIO_LABEL", kDefaultGpioLabel);
  long base = env_long("VOSTEL_SIM_GPIO_BASE", 0);
  h.base = static_cast<int>(base < 0 || base > kMaxBase ? 0 : base);
  long ngpio = env_long("VOSTEL_SIM_GPIO_NGPIO", h.label == "pinctrl-bcm2711" ? 58 : 54);
  h.ngpio = static_cast<int>(ngpio < 1 || ngpio > 1024 ? 54 : ngpio);
  k->gpio_chip_count = 1;
  k->gpio_sysfs = env_long("VOSTEL_SIM_GPIO_SYSFS", 1) != 0;
  std::string more = env_string("VOSTEL_SIM_GPIO_CHIPS", "");
  const int max_chips = static_cast<int>(sizeof k->gpio_chips / sizeof k->gpio_chips[0]);
  size_t start = 0;
  while (start < more.size() && k->gpio_chip_count < max_chips) {
    size_t comma = more.find(',', start);
    if (comma == std::string::npos) comma = more.size();
    std::string item = more.substr(start, comma - start);
    start = comma + 1;
    size_t c1 = item.find(':'), c2 = item.rfind(':');
    if (c1 == std::string::npos || c2 == c1) continue;
    long b = strtol(item.c_str() + c1 + 1, nullptr, 10), n = strtol(item.c_str() + c2 + 1, nullptr, 10);
    if (b < 0 || b > kMaxBase || n < 1 || n > 1024) continue;
    GpioChip &c = k->gpio_chips[k->gpio_chip_count++];
    c.label = item.substr(0, c1);
    c.base = static_cast<int>(b);
    c.ngpio = static_cast<int>(n);
  }
}

void read_settings() {
  Wiring &w = g->wiring;
  w.spidev = env_string("VOSTEL_SIM_SPIDEV", kDefaultChipSpidev);
  KernelSettings &k = g->kernel;
  read_gpio_chips(&k);
  int base = k.gpio_chips[0].base;
  w.nss = base + static_cast<int>(env_long("VOSTEL_SIM_NSS", kDefaultNss));
  w.nss_ce = -1;
  w.ce_device.clear();
  const char *nss = getenv("VOSTEL_SIM_NSS");
  if (nss && (nss[0] == 'c' || nss[0] == 'C') && (nss[1] == 'e' || nss[1] == 'E') && nss[2]) {
    char *end;
    long ce = strtol(nss + 2, &end, 10);
    if (!*end && ce >= 0 && ce < 256 && nss[2] >= '0' && nss[2] <= '9') {
      w.nss = -1;
      w.nss_ce = static_cast<int>(ce);
      // spidevB.C: the device of chip select N on bus B.
      size_t dot = w.spidev.rfind('.');
      char number[8];
      snprintf(number, sizeof number, "%ld", ce);
      w.ce_device = dot == std::string::npos ? w.spidev : w.spidev.substr(0, dot + 1) + number;
    }
  }
  w.reset = base + static_cast<int>(env_long("VOSTEL_SIM_RESET", kDefaultReset));
  w.dio0 = base + static_cast<int>(env_long("VOSTEL_SIM_DIO0", kDefaultDio0));

  std::string devices = env_string("VOSTEL_SIM_SPI_DEVICES", kDefaultSpiDevices);
  k.spi_count = 0;
  size_t start = 0;
  const int max_devices = static_cast<int>(sizeof k.spi_paths / sizeof k.spi_paths[0]);
  while (start <= devices.size() && k.spi_count < max_devices) {
    size_t colon = devices.find(':', start);
    if (colon == std::string::npos) colon = devices.size();
    if (colon > start) k.spi_paths[k.spi_count++] = devices.substr(start, colon - start);
    start = colon + 1;
  }
  k.spi_max_speed_hz = static_cast<uint32_t>(env_long("VOSTEL_SIM_SPI_MAX_HZ", kDefaultSpiMaxHz));
  k.spi_bufsiz = static_cast<uint32_t>(env_long("VOSTEL_SIM_SPI_BUFSIZ", kDefaultSpiBufsiz));
  k.gpio_max = static_cast<int>(env_long("VOSTEL_SIM_GPIO_MAX", kDefaultGpioMax));
  if (k.gpio_max < 0) k.gpio_max = 0;
  for (int i = 0; i < k.gpio_chip_count; i++)  // every chip's lines exist
    if (k.gpio_chips[i].base + k.gpio_chips[i].ngpio - 1 > k.gpio_max)
      k.gpio_max = k.gpio_chips[i].base + k.gpio_chips[i].ngpio - 1;

  g->time_scale = env_double("VOSTEL_SIM_TIME_SCALE", 1.0);
  long trace_max = env_long("VOSTEL_SIM_TRACE_MAX", kDefaultTraceMax);
  g->trace_max = trace_max > 0 ? static_cast<size_t>(trace_max) : 0;
}

// ---- fork ----------------------------------------------------------------------

void init_timer_cond() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&g->timer_cond, &attr);
  pthread_condattr_destroy(&attr);
}

void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork_parent() { pthread_mutex_unlock(&g_mutex); }
// A descriptor inherited by a forked child shares its eventfd with the
// parent; the child's board is its own from now on, so each of its virtual
// files gets a notifier of its own under the same number.
void unshare_notifiers() {
  for (VFile *vf : g->files) {
    int fd = vf->fd.load();
    if (fd < 0) continue;
    int fd_flags = fcntl(fd, F_GETFD);
    int fresh = real().eventfd(0, EFD_NONBLOCK);
    if (fresh < 0) continue;  // no descriptor left: keep sharing
    real().dup3(fresh, fd, (fd_flags >= 0 && (fd_flags & FD_CLOEXEC)) ? O_CLOEXEC : 0);
    real().close(fresh);
  }
}

// The child has one thread: the one that forked. The board's own threads are
// gone, so the lock starts free and the timers start over. Its counts start
// at zero in a slot of its own.
void after_fork_child() {
  pthread_mutex_init(&g_mutex, nullptr);
  pthread_mutex_init(&g_big_mutex, nullptr);
  t_tid = 0;
  count_here();
  if (!g) return;  // the board was never used: nothing to take apart
  init_timer_cond();
  g->timer_thread = false;
  g->timers.clear();
  unshare_notifiers();
  chip_after_fork();
  cdev_after_fork();
  air_after_fork();
}

void reset_locked();
void epoll_forget(int fd);
void epoll_forget_set(int epfd);

void init_once() {
  g = new State();
  init_timer_cond();
  g_big = new std::vector<VFile *>();
  read_settings();
  pthread_mutex_lock(&g_mutex);
  reset_locked();
  pthread_mutex_unlock(&g_mutex);
}

// At load, before the program runs: the fork handlers are registered before
// any of the program's, so in a child the board is whole again (its lock
// free) before a handler of the program's closes a board descriptor; and
// the process table exists before the first fork. The rest of the board is
// made on first use.
__attribute__((constructor)) void board_load() {
  int saved = errno;
  void *table = mmap(nullptr, sizeof(ProcessSlot) * kProcessSlots, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (table != MAP_FAILED) {
    g_slots = static_cast<ProcessSlot *>(table);
    for (int i = 0; i < kProcessSlots; i++) new (&g_slots[i]) ProcessSlot();
  }
  count_here();
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
  errno = saved;
}

void ensure_init() { pthread_once(&g_once, init_once); }

// ---- the trace ---------------------------------------------------------------

vboard_event *trace_slot(int kind) {
  std::vector<vboard_event> &t = g->trace;
  vboard_event *ev;
  if (g->trace_max == 0) {
    ev = &g->discarded;  // written and forgotten
  } else if (t.size() < g->trace_max) {
    t.emplace_back();
    ev = &t.back();
  } else {
    ev = &t[g->trace_head];
    g->trace_head = (g->trace_head + 1) % t.size();
  }
  memset(ev, 0, sizeof *ev);
  ev->kind = kind;
  ev->thread = thread_id();
  return ev;
}

// ---- timers --------------------------------------------------------------------

struct timespec to_timespec(uint64_t us) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  return ts;
}

void *timer_main(void *) {
  pthread_mutex_lock(&g_mutex);
  for (;;) {
    std::vector<Timer> &ts = g->timers;
    if (ts.empty()) {
      pthread_cond_wait(&g->timer_cond, &g_mutex);
      continue;
    }
    size_t first = 0;
    for (size_t i = 1; i < ts.size(); i++)
      if (ts[i].when_us < ts[first].when_us) first = i;
    uint64_t now = now_us();
    if (ts[first].when_us > now) {
      struct timespec until = to_timespec(ts[first].when_us);
      pthread_cond_timedwait(&g->timer_cond, &g_mutex, &until);
      continue;
    }
    Timer t = ts[first];
    ts.erase(ts.begin() + static_cast<long>(first));
    t.fn(t.arg);
  }
  return nullptr;
}


// ---- the descriptor table ------------------------------------------------------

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

// ---- paths -------------------------------------------------------------------

// Copies `path` with runs of '/' folded and a trailing '/' dropped; false
// when it does not fit.
bool normalise(const char *path, char *out, size_t size) {
  size_t n = 0;
  for (const char *p = path; *p; p++) {
    if (*p == '/' && n > 0 && out[n - 1] == '/') continue;
    if (n + 1 >= size) return false;
    out[n++] = *p;
  }
  if (n > 1 && out[n - 1] == '/') n--;
  out[n] = 0;
  return true;
}

// The part of `path` below /sys/class/gpio ("" for the directory itself), or
// nullptr when the path is elsewhere.
const char *gpio_rel(const char *path) {
  size_t n = sizeof kGpioRoot - 1;
  if (strncmp(path, kGpioRoot, n) != 0) return nullptr;
  if (path[n] == 0) return path + n;
  if (path[n] == '/') return path + n + 1;
  return nullptr;
}

bool is_spidev_path(const char *path) {
  return strncmp(path, kSpidevPrefix, sizeof kSpidevPrefix - 1) == 0 || spidev_index(path) >= 0;
}

// Every /dev/gpiochip* is the board's; which ones exist is a setting.
bool is_gpiochip_path(const char *path) { return strncmp(path, kGpiochipPrefix, sizeof kGpiochipPrefix - 1) == 0; }

bool is_device_path(const char *path) { return is_spidev_path(path) || is_gpiochip_path(path); }

bool gpiochip_exists(const char *path) {
  int n = gpiochip_index(path);
  return n >= 0 && n < g->kernel.gpio_chip_count;
}

// errno as the caller had it, unless the operation failed.
struct ErrnoKeeper {
  int saved = errno;
  template <typename T> T done(T result) {
    if (result >= 0) errno = saved;
    return result;
  }
};

int fail(int err) {
  errno = err;
  return -1;
}

void count_call(int counter) {
  count(VBOARD_CNT_DEVICE_CALLS);
  count(counter);
}

bool file_stale(const VFile *vf) {
  if (vf->epoch != g->epoch) return true;
  return vf->kind != FILE_SPIDEV && vf->kind < FILE_GPIO_CHIPDIR && gpio_file_stale(vf);
}

// kernfs: every sysfs file is always readable and writable as far as poll
// goes; a value file also reports POLLPRI|POLLERR once notified.
const short kAlwaysReady = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;

void reset_locked() {
  read_settings();
  g->epoch++;
  for (int i = 0; i < kFaultCount; i++) {
    g->fault_on[i] = false;
    g->fault_arg[i] = 0;
  }
  g->trace.clear();
  g->trace_head = 0;
  g->timers.clear();
  for (int i = 0; i < kCounterCount; i++) g_counters[i].store(0);  // this process's only
  gpio_reset_all();
  cdev_reset_all();
  spidev_reset_all();
  chip_power_on();
  air_reset();
}

}  // namespace

// Board threads are detached and take no signals: those belong to the
// program (an interpreter's SIGINT handling among them).
bool start_thread(void *(*fn)(void *)) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, fn, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

// ---- internal interface --------------------------------------------------------

void lock() {
  ensure_init();
  pthread_mutex_lock(&g_mutex);
}
void unlock() { pthread_mutex_unlock(&g_mutex); }

const Wiring &wiring() { return g->wiring; }
const KernelSettings &kernel() { return g->kernel; }

bool fault_on(int fault) { return fault >= 0 && fault < kFaultCount && g->fault_on[fault]; }
long fault_arg(int fault) { return fault >= 0 && fault < kFaultCount ? g->fault_arg[fault] : 0; }

uint64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

double time_scale() { return g->time_scale; }

uint64_t thread_id() {
  if (!t_tid) t_tid = static_cast<uint64_t>(syscall(SYS_gettid));
  return t_tid;
}

void count(int counter) {
  if (counter >= 0 && counter < kCounterCount) g_counters[counter].fetch_add(1, std::memory_order_relaxed);
}

void trace_reg(int reg, int value, bool write) {
  vboard_event *ev = trace_slot(VBOARD_EV_REG);
  ev->reg = reg;
  ev->value = value;
  ev->write = write;
}

void trace_gpio_write(const char *path, const void *data, size_t len) {
  vboard_event *ev = trace_slot(VBOARD_EV_GPIO_WRITE);
  strncpy(ev->path, path, sizeof ev->path - 1);
  size_t n = len < sizeof ev->data ? len : sizeof ev->data;
  memcpy(ev->data, data, n);
  ev->len = static_cast<int>(len);
  ev->write = 1;
}

std::string numbered_name(const char *prefix, long n) {
  char digits[24];
  snprintf(digits, sizeof digits, "%ld", n);
  return std::string(prefix) + digits;
}

void trace_line_set(int pin, int level) {
  vboard_event *ev = trace_slot(VBOARD_EV_LINE_SET);
  ev->line = pin;
  ev->value = level;
  ev->write = 1;
}

void trace_spi(uint32_t speed_hz, int delay_usecs, int bits, uint32_t len, bool cs_low) {
  vboard_event *ev = trace_slot(VBOARD_EV_SPI);
  ev->speed_hz = speed_hz;
  ev->delay_usecs = delay_usecs;
  ev->bits_per_word = bits;
  ev->len = static_cast<int>(len);
  ev->cs_low = cs_low;
}

void timer_at(uint64_t when_us, TimerFn fn, uint64_t arg) {
  g->timers.push_back(Timer{when_us, fn, arg});
  if (!g->timer_thread) g->timer_thread = start_thread(timer_main);
  pthread_cond_signal(&g->timer_cond);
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

// What fstat shows of the board's eventfds: the kernel's one anonymous inode.
std::atomic<bool> g_have_identity;
uint64_t g_eventfd_dev, g_eventfd_ino;

static bool identity_of(int fd, uint64_t *dev, uint64_t *ino) {
  struct statx st;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &st) != 0) return false;
  *dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  *ino = st.stx_ino;
  return true;
}

// One system call: whether `fd` is still an eventfd like the board's.
static bool still_ours(int fd) {
  if (!g_have_identity.load(std::memory_order_acquire)) return true;
  int err = errno;
  uint64_t dev, ino;
  bool ours = identity_of(fd, &dev, &ino) && dev == g_eventfd_dev && ino == g_eventfd_ino;
  errno = err;
  return ours;
}

// Takes `vf` out of the table without closing its number: the kernel has
// already closed the eventfd, and the number may be another file's now.
static void forget_locked(VFile *vf) {
  int fd = vf->fd.load();
  epoll_forget(fd);
  if (vf->kind == FILE_SPIDEV && !file_stale(vf)) spidev_closed(vf);
  table_put(fd, nullptr);
  vf->fd.store(-1);
}

void fd_taken(int fd) {
  if (!vfile(fd) && !epoll_has_virtual()) return;  // the common case: nothing kept
  int err = errno;
  {
    Guard guard;
    if (VFile *vf = vfile(fd)) forget_locked(vf);
    epoll_forget_set(fd);
  }
  errno = err;
}

VFile *vfile_checked(int fd) {
  VFile *vf = vfile(fd);
  if (!vf || still_ours(fd)) return vf;
  int err = errno;
  {
    Guard guard;
    if (vfile(fd) == vf && !still_ours(fd)) forget_locked(vf);
  }
  errno = err;
  return vfile(fd);
}

VFile *vfile_new(int kind, int index, int flags, const char *path) {
  int efd = real().eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
  if (efd < 0) return nullptr;
  if (!g_have_identity.load(std::memory_order_relaxed) && identity_of(efd, &g_eventfd_dev, &g_eventfd_ino))
    g_have_identity.store(true, std::memory_order_release);
  VFile *vf = nullptr;
  for (VFile *f : g->files)
    if (f->fd.load() < 0) {
      vf = f;
      break;
    }
  if (!vf) {
    vf = new VFile();
    g->files.push_back(vf);
  }
  vf->kind = kind;
  vf->index = index;
  vf->accmode = flags & O_ACCMODE;
  vf->pos = 0;
  vf->epoch = g->epoch;
  vf->line_gen = 0;
  strncpy(vf->path, path, sizeof vf->path - 1);
  vf->path[sizeof vf->path - 1] = 0;
  vf->fd.store(efd);
  table_put(efd, vf);
  return vf;
}

int vfile_close(VFile *vf) {
  int fd = vf->fd.load();
  table_put(fd, nullptr);
  vf->fd.store(-1);
  return real().close(fd);
}

bool vfile_stale(const VFile *vf) { return file_stale(vf); }

void vfile_for_each(void (*fn)(VFile *, void *), void *ctx) {
  for (VFile *vf : g->files)
    if (vf->fd.load() >= 0) fn(vf, ctx);
}

void vfile_notify(VFile *vf) {
  uint64_t one = 1;
  ssize_t r = real().write(vf->fd.load(), &one, sizeof one);
  (void)r;  // only fails when the counter is already huge: still notified
}

void vfile_drain(VFile *vf) {
  uint64_t n;
  ssize_t r = real().read(vf->fd.load(), &n, sizeof n);
  (void)r;  // EAGAIN: nothing was pending
}

// ---- file operations -------------------------------------------------------------

// Spidev devices live under /dev; which ones exist is a setting, read under
// the lock.
static bool maybe_device(const char *path) { return strncmp(path, kDevPrefix, sizeof kDevPrefix - 1) == 0; }

bool vfs_open(const char *path, int flags, int *result) {
  char norm[kPathBuf];
  if (!path || !normalise(path, norm, sizeof norm)) return false;
  const char *rel = gpio_rel(norm);
  if (!rel && !maybe_device(norm)) return false;
  ErrnoKeeper keep;
  Guard guard;
  if (!rel && !is_device_path(norm)) return false;
  count_call(VBOARD_CNT_OPEN);
  if ((flags & O_CLOEXEC) == 0) count(VBOARD_CNT_OPEN_INHERITABLE);
  if (rel) {
    *result = keep.done(gpio_open_file(rel, flags));
  } else if (is_gpiochip_path(norm)) {
    *result = keep.done(cdev_open_file(gpiochip_index(norm), flags, norm));
  } else {
    int index = spidev_index(norm);
    *result = keep.done(index < 0 ? fail(ENOENT) : spidev_open_file(index, flags, norm));
  }
  return true;
}

bool vfs_access(const char *path, int mode, int *result) {
  char norm[kPathBuf];
  if (!path || !normalise(path, norm, sizeof norm)) return false;
  const char *rel = gpio_rel(norm);
  if (!rel && !maybe_device(norm)) return false;
  ErrnoKeeper keep;
  Guard guard;
  if (!rel && !is_device_path(norm)) return false;
  if (rel)
    *result = keep.done(gpio_access(rel, mode));
  else if (is_gpiochip_path(norm))
    *result = keep.done(gpiochip_exists(norm) ? 0 : fail(ENOENT));
  else
    *result = keep.done(spidev_index(norm) >= 0 ? 0 : fail(ENOENT));
  return true;
}

void describe_char_device(unsigned major, unsigned minor, uint64_t ino, StatInfo *out) {
  memset(out, 0, sizeof *out);
  out->mode = S_IFCHR | 0660;
  out->nlink = 1;
  out->rdev = makedev(major, minor);
  out->ino = ino;
}

bool vfs_stat(const char *path, bool follow, StatInfo *out, int *result) {
  char norm[kPathBuf];
  if (!path || !normalise(path, norm, sizeof norm)) return false;
  const char *rel = gpio_rel(norm);
  if (!rel && !maybe_device(norm)) return false;
  ErrnoKeeper keep;
  Guard guard;
  if (!rel && !is_device_path(norm)) return false;
  if (rel) {
    *result = keep.done(gpio_stat(rel, follow, out));
  } else if (is_gpiochip_path(norm)) {
    if (gpiochip_exists(norm)) cdev_describe(gpiochip_index(norm), out);
    *result = keep.done(gpiochip_exists(norm) ? 0 : fail(ENOENT));
  } else {
    int index = spidev_index(norm);
    if (index >= 0) spidev_describe(index, out);
    *result = keep.done(index < 0 ? fail(ENOENT) : 0);
  }
  return true;
}

int vfs_fstat(VFile *vf, StatInfo *out) {
  ErrnoKeeper keep;
  Guard guard;
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->kind == FILE_SPIDEV)
    spidev_describe(vf->index, out);
  else if (vf->kind == FILE_GPIOCHIP)
    cdev_describe(vf->index, out);
  else if (vf->kind == FILE_GPIO_REQUEST)
    out->mode = S_IFREG | 0600, out->nlink = 1;  // an anonymous inode
  else
    gpio_describe(vf->kind, vf->index, true, out);
  return keep.done(0);
}

ssize_t vfs_getdents(VFile *vf, void *buf, size_t len) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_READ);
  if (vf->fd.load() < 0) return fail(EBADF);
  if (file_stale(vf)) return fail(ENOENT);
  return keep.done(gpio_list_dir(vf, buf, len));
}

int vfs_close(VFile *vf) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_CLOSE);
  if (vf->fd.load() < 0) return fail(EBADF);
  epoll_forget(vf->fd.load());
  if (vf->kind == FILE_SPIDEV && !file_stale(vf)) spidev_closed(vf);
  if (vf->kind == FILE_GPIO_REQUEST && !file_stale(vf)) cdev_closed(vf);
  return keep.done(vfile_close(vf));
}

ssize_t vfs_read(VFile *vf, void *buf, size_t len, const off_t *at) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_READ);
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->accmode == O_WRONLY) return fail(EBADF);
  if (vf->kind == FILE_GPIO_DIR) return fail(EISDIR);
  if (file_stale(vf)) return fail(ENODEV);
  if (vf->kind == FILE_SPIDEV) return keep.done(at ? fail(ESPIPE) : spidev_read(vf, buf, len));
  if (is_cdev_file(vf->kind)) return keep.done(at ? fail(ESPIPE) : cdev_read(vf, buf, len));
  if (at && *at < 0) return fail(EINVAL);
  uint64_t pos = at ? static_cast<uint64_t>(*at) : vf->pos;
  ssize_t r = gpio_read(vf, buf, len, pos);
  if (r > 0 && !at) vf->pos += static_cast<uint64_t>(r);
  return keep.done(r);
}

ssize_t vfs_write(VFile *vf, const void *buf, size_t len, const off_t *at) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_WRITE);
  if (vf->kind == FILE_GPIO_UNEXPORT) count(VBOARD_CNT_UNEXPORTS);
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->accmode == O_RDONLY) return fail(EBADF);
  if (file_stale(vf)) return fail(ENODEV);
  if (vf->kind == FILE_SPIDEV) return keep.done(at ? fail(ESPIPE) : spidev_write(vf, buf, len));
  if (is_cdev_file(vf->kind)) return fail(EINVAL);  // neither has a write operation
  if (at && *at < 0) return fail(EINVAL);
  ssize_t r = gpio_write(vf, buf, len);
  if (r > 0 && !at) vf->pos += static_cast<uint64_t>(r);
  return keep.done(r);
}

off_t vfs_lseek(VFile *vf, off_t off, int whence) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_LSEEK);
  if (vf->fd.load() < 0) return fail(EBADF);
  if (vf->kind == FILE_SPIDEV || is_cdev_file(vf->kind)) return fail(ESPIPE);  // streams: no_llseek
  // seq_file: SEEK_SET and SEEK_CUR only, never before the start.
  off_t base;
  if (whence == SEEK_SET)
    base = 0;
  else if (whence == SEEK_CUR)
    base = static_cast<off_t>(vf->pos);
  else
    return fail(EINVAL);
  if (off < -base) return fail(EINVAL);
  vf->pos = static_cast<uint64_t>(base + off);
  return keep.done(static_cast<off_t>(vf->pos));
}

int vfs_ioctl(VFile *vf, unsigned long request, void *arg) {
  ErrnoKeeper keep;
  Guard guard;
  count_call(VBOARD_CNT_IOCTL);
  int fd = vf->fd.load();
  if (fd < 0) return fail(EBADF);
  // Requests the VFS answers for every file, before the driver sees them.
  switch (request) {
    case FIOCLEX:
      return keep.done(fcntl(fd, F_SETFD, FD_CLOEXEC));
    case FIONCLEX:
      return keep.done(fcntl(fd, F_SETFD, 0));
    case FIONBIO:
    case FIOASYNC:
      return arg ? keep.done(0) : fail(EFAULT);
    default:
      break;
  }
  if (file_stale(vf)) return fail(ENODEV);
  if (is_cdev_file(vf->kind)) return keep.done(cdev_ioctl(vf, request, arg));
  if (vf->kind != FILE_SPIDEV) return fail(ENOTTY);
  return keep.done(spidev_ioctl(vf, request, arg));
}

// A request's notifier fired: events queued, or a reset made it stale.
static short request_woke(VFile *vf, short asked) {
  Guard guard;
  if (file_stale(vf)) return POLLERR | POLLHUP;
  return static_cast<short>(asked & (POLLIN | POLLRDNORM));
}

int vfs_poll(struct pollfd *fds, nfds_t n, int timeout) {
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
        // A request's queued events show on its notifier, which is
        // readable exactly while one is queued; only a request that a
        // reset took is ready now.
        if (file_stale(vf)) ready[i] = static_cast<short>(POLLERR | POLLHUP);
      } else {
        ready[i] = static_cast<short>(fds[i].events & kAlwaysReady);
        if (file_stale(vf)) ready[i] = static_cast<short>(ready[i] | POLLERR | (fds[i].events & POLLPRI));
      }
      if (ready[i]) any_ready = true;
      // The notifier: edges of a value file, queued events of a request.
      fds[i].events = (vf->kind == FILE_GPIO_VALUE || vf->kind == FILE_GPIO_REQUEST) ? POLLIN : 0;
    }
  }
  int r = real().poll(fds, n, any_ready ? 0 : timeout);
  int err = errno;
  int result = 0;
  bool woke = false;
  for (nfds_t i = 0; i < n; i++) {
    VFile *vf = vfile(fds[i].fd);
    if (vf && r >= 0) {
      short got = ready[i];
      if ((fds[i].revents & POLLIN) && vf->kind == FILE_GPIO_REQUEST)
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

// ---- epoll -------------------------------------------------------------------------

namespace {

struct EpollReg {
  int epfd;   // -1 while free
  int fd;
  bool request;  // a line request: its notifier is readable while events are queued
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

// A new epoll set under an old one's number: the old one's registrations
// went with it.
void epoll_forget_set(int epfd) {
  if (!g_epoll) return;
  for (EpollReg *r : *g_epoll)
    if (r->epfd == epfd) epoll_free(r);
}

// Registrations of a closed virtual file: the kernel dropped its eventfd
// from every epoll set.
void epoll_forget(int fd) {
  if (!g_epoll) return;
  for (EpollReg *r : *g_epoll)
    if (r->epfd >= 0 && r->fd == fd) epoll_free(r);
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
  bool request = vf->kind == FILE_GPIO_REQUEST;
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
        if ((evs[i].events & EPOLLIN) && vf && file_stale(vf)) got |= EPOLLERR | EPOLLHUP;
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
int vfs_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, int64_t *timeout_us) {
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
  int r = vfs_poll(p.data(), p.size(), ms);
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

// ---- the C API -------------------------------------------------------------------

#define VBOARD_API extern "C" __attribute__((visibility("default")))

using vsim::Guard;

VBOARD_API void vboard_reset(void) {
  Guard guard;
  vsim::reset_locked();
}

VBOARD_API int vboard_peek(int reg) {
  Guard guard;
  return vsim::chip_peek(reg);
}

VBOARD_API void vboard_poke(int reg, int value) {
  Guard guard;
  vsim::chip_poke(reg, value);
}

VBOARD_API int vboard_fifo_peek(int addr) {
  Guard guard;
  return vsim::chip_fifo_peek(addr);
}

VBOARD_API void vboard_fifo_poke(int addr, int value) {
  Guard guard;
  vsim::chip_fifo_poke(addr, value);
}

VBOARD_API int vboard_gpio_base(void) {
  Guard guard;
  return vsim::kernel().gpio_chips[0].base;
}

VBOARD_API int vboard_line_level(int pin) {
  Guard guard;
  return vsim::gpio_line_level(pin);
}

VBOARD_API int vboard_line_exported(int pin) {
  Guard guard;
  return vsim::gpio_line_exported(pin);
}

VBOARD_API void vboard_line_drive(int pin, int level) {
  Guard guard;
  vsim::gpio_line_drive(pin, level);
}

VBOARD_API size_t vboard_trace_size(void) {
  Guard guard;
  return vsim::g->trace.size();
}

VBOARD_API int vboard_trace_get(size_t index, struct vboard_event *out) {
  Guard guard;
  const std::vector<vboard_event> &t = vsim::g->trace;
  if (index >= t.size() || !out) return -1;
  *out = t[(vsim::g->trace_head + index) % t.size()];
  return 0;
}

VBOARD_API void vboard_trace_clear(void) {
  Guard guard;
  vsim::g->trace.clear();
  vsim::g->trace_head = 0;
}

VBOARD_API uint64_t vboard_count(int counter) {
  vsim::ensure_init();
  if (counter < 0 || counter >= vsim::kCounterCount) return 0;
  return vsim::g_counters[counter].load();
}

VBOARD_API uint64_t vboard_count_process(int pid, int counter) {
  const vsim::ProcessSlot *s = vsim::find_slot(pid);
  if (!s) return UINT64_MAX;
  if (counter < 0 || counter >= vsim::kCounterCount) return 0;
  return s->counters[counter].load();
}

VBOARD_API int vboard_inject_packet(const uint8_t *data, int len, int crc_ok, double rssi_dbm, double snr_db) {
  Guard guard;
  vsim::ModemSettings m;
  if (len < 0 || len > 255 || (len > 0 && !data) || !vsim::chip_listening(&m)) return 0;
  vsim::chip_rx_start(m, len);
  vsim::chip_rx_done(data, len, !crc_ok, rssi_dbm, snr_db);
  return 1;
}

VBOARD_API void vboard_fault(int fault, int on, long arg) {
  Guard guard;
  if (fault < 0 || fault >= vsim::kFaultCount) return;
  vsim::g->fault_on[fault] = on != 0;
  vsim::g->fault_arg[fault] = arg;
}

VBOARD_API void vboard_set_link(double rssi_dbm, double snr_db, double loss, double corrupt) {
  Guard guard;
  vsim::air_set_link(rssi_dbm, snr_db, loss, corrupt);
}

VBOARD_API void vboard_set_time_scale(double scale) {
  Guard guard;
  vsim::g->time_scale = scale > 0 ? scale : 1.0;
}
