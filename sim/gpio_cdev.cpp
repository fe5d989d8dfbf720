// The GPIO character devices /dev/gpiochipN as gpiolib-cdev gives them
// (a kernel with CONFIG_GPIO_CDEV_V1): the chip descriptor, uAPI v2, and
// what v1 (gpio_cdev_v1.cpp) shares with it.
//
//   chip descriptor   GPIO_GET_CHIPINFO_IOCTL (name, label, lines),
//                     GPIO_V2_GET_LINEINFO_IOCTL and its _WATCH_ twin,
//                     GPIO_GET_LINEINFO_UNWATCH_IOCTL, GPIO_V2_GET_LINE_IOCTL,
//                     the v1 ioctls; read gives the watch's line-info
//                     changes (struct gpio_v2_line_info_changed, or the v1
//                     record when the watch was made with v1); poll shows
//                     POLLIN while one is queued
//   line request      GPIO_V2_LINE_GET_VALUES_IOCTL, _SET_VALUES_IOCTL,
//                     _SET_CONFIG_IOCTL; read gives struct gpio_v2_line_event
//                     records; poll shows POLLIN while one is queued; close
//                     releases the lines
//
// A read with nothing queued fails with EAGAIN on a non-blocking descriptor
// and waits for an event otherwise; a read too short for one record fails
// with EINVAL. The O_NONBLOCK a program sees and sets (open, fcntl) is the
// one of the descriptor's notifier, an eventfd that is readable exactly
// while an event is queued. A request's descriptor is an anonymous inode,
// blocking and close-on-exec, as anon_inode_getfile makes it.
//
// Requests are validated as the kernel does: 1 to 64 offsets below the
// chip's line count, reserved padding zero, known flags, not input and
// output together, edges and debounce only on inputs, a drive only on
// outputs, one bias and only with a direction; a line named twice is busy.
// Each request keeps up to event_buffer_size events (0: 16 per line; at most
// 1024; rounded up to a power of two); when full, the oldest is dropped.
// Events carry CLOCK_MONOTONIC timestamps (CLOCK_REALTIME when the line asks
// for it), a sequence number over the request and one over the line. A
// debounced line reports an edge once its level has held for the period
// (gpiolib's software debouncer), its value is the debounced one.
//
// Line info shows a requested line's flags and debounce period as its
// request set them; its watch queues a change when a line is requested,
// reconfigured or released (up to 32; further changes are dropped).
#include "faults.h"
#include "gpio_cdev.h"
#include "gpio_cdev_shared.h"
#include "gpio_lines.h"
#include "lock.h"
#include "timers.h"
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vsim {
namespace cdev {

namespace {

const char kChipPath[] = "/dev/gpiochip";
const unsigned kGpioMajor = 254;  // where the gpio character devices usually land
const int kWaitSliceMs = 50;      // a blocked read looks again this often
const size_t kWatchQueue = 32;    // line-info changes a chip descriptor keeps
const size_t kEventsPerLine = 16;

const uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
const uint64_t kPullFlags = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
const uint64_t kBiasFlags = kPullFlags | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
const uint64_t kKnownFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirectionFlags | kEdgeFlags | kDriveFlags |
                             kBiasFlags | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                             GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

std::vector<Request *> *g_requests;     // never freed; slots are reused
std::vector<ChipFile *> *g_chip_files;  // the same

Request *request_of(const VFile *vf) {
  if (!g_requests || vf->index < 0 || vf->index >= static_cast<int>(g_requests->size())) return nullptr;
  Request *r = (*g_requests)[vf->index];
  return r->live && r->vf == vf ? r : nullptr;
}

int request_index(const Request *r) {
  for (size_t i = 0; i < g_requests->size(); i++)
    if ((*g_requests)[i] == r) return static_cast<int>(i);
  return -1;
}

bool nonblocking(const VFile *vf) {
  int fl = real().fcntl(vf->fd.load(), F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK);
}

uint64_t clock_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Waits, the lock let go, until `ready()` holds; -1 with errno when the
// descriptor is non-blocking (EAGAIN), closed (EBADF) or taken by a reset.
template <typename Ready> int wait_until(VFile *vf, Ready ready) {
  for (;;) {
    if (vf->fd.load() < 0) return fail(EBADF);
    if (vfile_stale(vf)) return fail(ENODEV);
    if (ready()) return 0;
    if (nonblocking(vf)) return fail(EAGAIN);
    struct pollfd pfd = {vf->fd.load(), POLLIN, 0};
    unlock();
    (void)real().poll(&pfd, 1, kWaitSliceMs);
    lock();
  }
}

// ---- the line-info watch ---------------------------------------------------

// Queues a change of `pin` for every chip descriptor that watches it.
void info_changed(int pin, uint32_t type) {
  if (!g_chip_files) return;
  for (ChipFile *cf : *g_chip_files) {
    if (!cf->vf || cf->vf->fd.load() != cf->fd || cf->vf->kind != FILE_GPIOCHIP) continue;
    const GpioChip &c = chip_of(cf->chip);
    if (pin < c.base || pin >= c.base + c.ngpio) continue;
    uint32_t offset = static_cast<uint32_t>(pin - c.base);
    if (!cf->watched[offset].on || cf->events.size() >= kWatchQueue) continue;  // full: dropped
    gpio_v2_line_info_changed chg;
    memset(&chg, 0, sizeof chg);
    chg.event_type = type;
    chg.timestamp_ns = clock_ns(CLOCK_MONOTONIC);
    line_info(cf->chip, offset, &chg.info);
    cf->events.push_back(chg);
    vfile_notify(cf->vf);
  }
}

ChipFile *new_chip_file(VFile *vf, int chip) {
  if (!g_chip_files) g_chip_files = new std::vector<ChipFile *>();
  ChipFile *cf = nullptr;
  for (ChipFile *f : *g_chip_files)
    if (!f->vf || f->vf == vf) cf = f;
  if (!cf) {
    cf = new ChipFile();
    g_chip_files->push_back(cf);
  }
  cf->vf = vf;
  cf->fd = vf->fd.load();
  cf->chip = chip;
  cf->abi = 0;
  cf->watched.assign(static_cast<size_t>(chip_of(chip).ngpio), ChipFile::Watched{false});
  cf->events.clear();
  return cf;
}

int unwatch(ChipFile *cf, const uint32_t *offset) {
  if (*offset >= cf->watched.size()) return fail(EINVAL);
  if (!cf->watched[*offset].on) return fail(EBUSY);
  cf->watched[*offset].on = false;
  return 0;
}

ssize_t read_changes(VFile *vf, void *buf, size_t len) {
  char *out = static_cast<char *>(buf);
  size_t n = 0;
  do {
    if (n == 0 && wait_until(vf, [vf] { return !chip_file(vf) || !chip_file(vf)->events.empty(); }) < 0)
      return -1;
    ChipFile *cf = chip_file(vf);
    if (!cf) return fail(EBADF);  // closed meanwhile
    if (cf->events.empty()) break;
    size_t size = cf->abi == 2 ? sizeof(gpio_v2_line_info_changed) : sizeof(gpioline_info_changed);
    if (len < size) return fail(EINVAL);
    if (cf->abi == 2) {
      memcpy(out + n, &cf->events.front(), size);
    } else {
      gpioline_info_changed v1;
      v1_info_changed(cf->events.front(), &v1);
      memcpy(out + n, &v1, size);
    }
    cf->events.pop_front();
    n += size;
  } while (len >= n + sizeof(gpio_v2_line_info_changed));  // the kernel's bound, whichever record
  if (chip_file(vf)->events.empty()) vfile_drain(vf);
  return static_cast<ssize_t>(n);
}

// ---- edges -----------------------------------------------------------------

void queue_event(Request *r, ReqLine &l, int logical) {
  gpio_v2_line_event ev;
  memset(&ev, 0, sizeof ev);
  bool realtime = l.flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;
  ev.timestamp_ns = clock_ns(realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC);
  ev.id = logical ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
  ev.offset = l.offset;
  ev.line_seqno = ++l.seqno;
  ev.seqno = ++r->seqno;
  if (r->events.size() >= r->capacity) {
    if (r->face != FACE_V2) return;  // a v1 queue drops the newest
    r->events.pop_front();           // a v2 queue the oldest
  }
  r->events.push_back(ev);
  vfile_notify(r->vf);
}

// An edge of `l` at physical `level`: an event when the edge detector asks
// for it, in logical terms.
void detect_edge(Request *r, ReqLine &l, int level) {
  int logical = level ^ ((l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0);
  if (l.edges & (logical ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING))
    queue_event(r, l, logical);
}

uint64_t debounce_key(int request, size_t line, uint32_t gen) {
  return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(request) << 8) | line;
}

// The debounce period after a line's last edge has passed: if its level is
// not the one reported last, it is the new debounced level, and its edge.
void debounce_settled(uint64_t key) {
  uint32_t gen = static_cast<uint32_t>(key >> 32);
  size_t req = static_cast<size_t>((key >> 8) & 0xffffff), line = key & 0xff;
  if (!g_requests || req >= g_requests->size()) return;
  Request *r = (*g_requests)[req];
  if (!r->live || line >= r->lines.size()) return;
  ReqLine &l = r->lines[line];
  if (l.debounce_gen != gen || !l.debounce_us) return;  // a later edge, or debouncing stopped
  int level = gpio_line_value(l.pin);
  if (level == l.debounced) return;
  l.debounced = level;
  detect_edge(r, l, level);
}

// ---- flags -------------------------------------------------------------

// A line's flags checked as gpiolib-cdev checks them: 0, or the errno.
int flags_error(uint64_t f) {
  if (f & ~kKnownFlags) return EINVAL;
  if (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) return EOPNOTSUPP;  // a kernel without CONFIG_HTE
  bool in = f & GPIO_V2_LINE_FLAG_INPUT, out = f & GPIO_V2_LINE_FLAG_OUTPUT;
  if (in && out) return EINVAL;
  if ((f & kEdgeFlags) && !in) return EINVAL;
  if ((f & kDriveFlags) == kDriveFlags) return EINVAL;
  if ((f & kDriveFlags) && !out) return EINVAL;
  if ((f & kBiasFlags) && !in && !out) return EINVAL;
  if ((f & kPullFlags) == kPullFlags || ((f & kPullFlags) && (f & GPIO_V2_LINE_FLAG_BIAS_DISABLED)))
    return EINVAL;
  return 0;
}

// The first attribute `id` of the config that covers line `i`, or nullptr.
const gpio_v2_line_attribute *line_attr(const gpio_v2_line_config &cfg, size_t i, uint32_t id) {
  for (uint32_t a = 0; a < cfg.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; a++)
    if (cfg.attrs[a].attr.id == id && (cfg.attrs[a].mask >> i) & 1) return &cfg.attrs[a].attr;
  return nullptr;
}

uint64_t config_flags(const gpio_v2_line_config &cfg, size_t i) {
  const gpio_v2_line_attribute *a = line_attr(cfg, i, GPIO_V2_LINE_ATTR_ID_FLAGS);
  return a ? a->flags : cfg.flags;
}

int config_value(const gpio_v2_line_config &cfg, size_t i) {
  const gpio_v2_line_attribute *a = line_attr(cfg, i, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
  return a ? static_cast<int>((a->values >> i) & 1) : 0;
}

uint32_t config_debounce(const gpio_v2_line_config &cfg, size_t i) {
  const gpio_v2_line_attribute *a = line_attr(cfg, i, GPIO_V2_LINE_ATTR_ID_DEBOUNCE);
  return a ? a->debounce_period_us : 0;
}

// gpio_v2_line_config_validate for a request of `n` lines.
int config_error(const gpio_v2_line_config &cfg, size_t n) {
  if (cfg.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return EINVAL;
  if (!all_zero(cfg.padding, sizeof cfg.padding)) return EINVAL;
  for (size_t i = 0; i < n; i++) {
    uint64_t f = config_flags(cfg, i);
    int err = flags_error(f);
    if (err) return err;
    if (line_attr(cfg, i, GPIO_V2_LINE_ATTR_ID_DEBOUNCE) && !(f & GPIO_V2_LINE_FLAG_INPUT)) return EINVAL;
  }
  return 0;
}

// ---- uAPI v2 ---------------------------------------------------------------

int get_line(int chip, gpio_v2_line_request *req) {
  if (req->num_lines == 0 || req->num_lines > GPIO_V2_LINES_MAX) return fail(EINVAL);
  if (!all_zero(req->padding, sizeof req->padding)) return fail(EINVAL);
  int err = config_error(req->config, req->num_lines);
  if (err) return fail(err);
  err = lines_available(chip, req->offsets, req->num_lines);
  if (err) return fail(err);
  // As the kernel sizes its kfifo: 16 per line unless asked, at most 16
  // per line of the largest request, rounded up to a power of two.
  size_t asked = req->event_buffer_size ? req->event_buffer_size : kEventsPerLine * req->num_lines;
  if (asked > GPIO_V2_LINES_MAX * kEventsPerLine) asked = GPIO_V2_LINES_MAX * kEventsPerLine;
  size_t capacity = 1;
  while (capacity < asked) capacity *= 2;
  Request *r = new_request(chip, FACE_V2, consumer_of(req->consumer, sizeof req->consumer), capacity);
  if (!r) return -1;
  for (size_t i = 0; i < req->num_lines; i++) {
    uint64_t f = config_flags(req->config, i);
    add_line(r, req->offsets[i], f, f & kEdgeFlags, config_debounce(req->config, i), config_value(req->config, i));
  }
  req->fd = r->vf->fd.load();
  return 0;
}

int v2_line_info(VFile *vf, gpio_v2_line_info *info, bool watching) {
  if (!all_zero(info->padding, sizeof info->padding)) return fail(EINVAL);
  if (info->offset >= static_cast<uint32_t>(chip_of(vf->index).ngpio)) return fail(EINVAL);
  if (watching && watch(chip_file(vf), info->offset, 2) < 0) return -1;
  line_info(vf->index, info->offset, info);
  return 0;
}

// The bits of `mask` that name lines of `r`: the kernel ignores the others,
// and refuses a mask that names none with EINVAL.
uint64_t lines_named(const Request *r, uint64_t mask) {
  size_t n = r->lines.size();
  return n >= 64 ? mask : mask & ((1ull << n) - 1);
}

bool named(uint64_t mask, size_t i) { return (mask >> i) & 1; }

int get_values(Request *r, gpio_v2_line_values *v) {
  uint64_t mask = lines_named(r, v->mask);
  if (!mask) return fail(EINVAL);
  uint64_t bits = 0;
  for (size_t i = 0; i < r->lines.size(); i++)
    if (named(mask, i) && logical_value(r, i)) bits |= 1ull << i;
  v->bits = bits;
  return 0;
}

int set_values(Request *r, const gpio_v2_line_values *v) {
  uint64_t mask = lines_named(r, v->mask);
  if (!mask) return fail(EINVAL);
  for (size_t i = 0; i < r->lines.size(); i++)
    if (named(mask, i) && !line_is_output(r, i)) return fail(EPERM);
  for (size_t i = 0; i < r->lines.size(); i++)
    if (named(mask, i)) set_logical(r, i, static_cast<int>((v->bits >> i) & 1));
  return 0;
}

// Lines that the config gives no direction are left as they are.
int set_config(Request *r, const gpio_v2_line_config *cfg) {
  int err = config_error(*cfg, r->lines.size());
  if (err) return fail(err);
  for (size_t i = 0; i < r->lines.size(); i++) {
    uint64_t f = config_flags(*cfg, i);
    if (!(f & kDirectionFlags)) continue;
    reconfigure_line(r, i, f, f & kEdgeFlags, config_debounce(*cfg, i), config_value(*cfg, i));
  }
  return 0;
}

ssize_t read_events(VFile *vf, void *buf, size_t len) {
  Request *r = request_of(vf);
  if (!r) return fail(ENODEV);
  if (r->face == FACE_V1_HANDLE) return fail(EINVAL);  // a handle has no read
  size_t size = r->face == FACE_V2 ? sizeof(gpio_v2_line_event) : v1_event_size();
  if (len < size) return fail(EINVAL);
  if (wait_until(vf, [vf] { return !request_of(vf) || !request_of(vf)->events.empty(); }) < 0) return -1;
  r = request_of(vf);
  if (!r) return fail(ENODEV);
  char *out = static_cast<char *>(buf);
  size_t n = 0;
  for (; !r->events.empty() && n + size <= len; n += size) {
    if (r->face == FACE_V2)
      memcpy(out + n, &r->events.front(), size);
    else
      v1_event(r->events.front(), out + n);
    r->events.pop_front();
  }
  if (r->events.empty()) vfile_drain(vf);
  return static_cast<ssize_t>(n);
}

void release(Request *r) {
  r->live = false;
  std::vector<ReqLine> lines;
  lines.swap(r->lines);
  r->events.clear();
  for (const ReqLine &l : lines) {
    gpio_line_release(l.pin);
    gpio_line_info_changed(l.pin, GPIO_V2_LINE_CHANGED_RELEASED);
  }
}

}  // namespace

// ---- shared by both faces ---------------------------------------------------

const GpioChip &chip_of(int index) { return kernel().gpio_chips[index]; }

void copy_name(char *dst, const std::string &src) {
  memset(dst, 0, GPIO_MAX_NAME_SIZE);
  strncpy(dst, src.c_str(), GPIO_MAX_NAME_SIZE - 1);
}

bool all_zero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

std::string consumer_of(const char *field, size_t size) {
  std::string s(field, strnlen(field, size - 1));
  return s.empty() ? "?" : s;
}

int lines_available(int chip, const uint32_t *offsets, size_t n) {
  const GpioChip &c = chip_of(chip);
  for (size_t i = 0; i < n; i++)
    if (offsets[i] >= static_cast<uint32_t>(c.ngpio)) return EINVAL;
  if (fault_on(VBOARD_FAULT_DIE_LOCKED)) _exit(static_cast<int>(fault_arg(VBOARD_FAULT_DIE_LOCKED)));
  if (fault_on(VBOARD_FAULT_LINE_REQUEST))
    return fault_arg(VBOARD_FAULT_LINE_REQUEST) ? static_cast<int>(fault_arg(VBOARD_FAULT_LINE_REQUEST)) : EINVAL;
  for (size_t i = 0; i < n; i++) {
    int pin = c.base + static_cast<int>(offsets[i]);
    if (gpio_line_busy(pin) || fault_on_line(VBOARD_FAULT_LINE_BUSY, pin)) return EBUSY;
    for (size_t j = 0; j < i; j++)
      if (offsets[j] == offsets[i]) return EBUSY;  // the same line twice
  }
  return 0;
}

Request *new_request(int chip, int face, const std::string &consumer, size_t capacity) {
  if (!g_requests) g_requests = new std::vector<Request *>();
  Request *r = nullptr;
  for (Request *q : *g_requests)
    if (!q->live) r = q;
  if (!r) {
    r = new Request();
    g_requests->push_back(r);
  }
  // As anon_inode_getfile makes it: blocking, close-on-exec.
  VFile *vf = vfile_new(FILE_GPIO_REQUEST, request_index(r), O_RDONLY | O_CLOEXEC, "anon_inode:gpio-line");
  if (!vf) return nullptr;
  r->live = true;
  r->inherited = false;
  r->face = face;
  r->chip = chip;
  r->consumer = consumer;
  r->lines.clear();
  r->seqno = 0;
  r->capacity = capacity;
  r->events.clear();
  r->vf = vf;
  if (face == FACE_V1_HANDLE) vfile_notify(vf);  // no poll operation: always ready
  return r;
}

// The pin's bias and drive as the flags ask (gpiolib's gpio_set_bias: no
// bias flag leaves the pull as it is).
void set_electrical(int pin, uint64_t flags) {
  int bias = (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP)     ? BIAS_PULL_UP
             : (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) ? BIAS_PULL_DOWN
             : (flags & GPIO_V2_LINE_FLAG_BIAS_DISABLED)  ? BIAS_NONE
                                                          : -1;
  int drive = (flags & GPIO_V2_LINE_FLAG_OPEN_DRAIN)    ? DRIVE_OPEN_DRAIN
              : (flags & GPIO_V2_LINE_FLAG_OPEN_SOURCE) ? DRIVE_OPEN_SOURCE
                                                        : DRIVE_PUSH_PULL;
  gpio_line_electrical(pin, bias, drive);
}

void add_line(Request *r, uint32_t offset, uint64_t flags, uint64_t edges, uint32_t debounce_us, int value) {
  int pin = chip_of(r->chip).base + static_cast<int>(offset);
  r->lines.push_back(ReqLine{pin, offset, flags, 0, 0, 0, 0, 0});
  // Neither direction asked: the line is taken as it is.
  bool output = (flags & GPIO_V2_LINE_FLAG_OUTPUT) || (!(flags & kDirectionFlags) && gpio_line_is_output(pin));
  int al = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0;
  set_electrical(pin, flags);  // before the line is watched: no edge of its own
  int level = (flags & GPIO_V2_LINE_FLAG_OUTPUT) ? (value ^ al) : gpio_line_value(pin);
  gpio_line_claim(pin, request_index(r), output, level);
  ReqLine &l = r->lines.back();
  if (flags & GPIO_V2_LINE_FLAG_INPUT) {
    l.edges = edges;
    l.debounce_us = debounce_us;
    l.debounced = gpio_line_value(pin);
  }
  gpio_line_describe(pin, r->consumer.c_str(), flags, l.debounce_us);
  gpio_line_info_changed(pin, GPIO_V2_LINE_CHANGED_REQUESTED);
}

void reconfigure_line(Request *r, size_t i, uint64_t flags, uint64_t edges, uint32_t debounce_us, int value) {
  ReqLine &l = r->lines[i];
  bool was_debouncing = l.debounce_us != 0;
  l.flags = flags;
  bool output = flags & GPIO_V2_LINE_FLAG_OUTPUT;
  int al = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0;
  gpio_line_claim(l.pin, request_index(r), output, output ? (value ^ al) : gpio_line_value(l.pin));
  l.edges = output ? 0 : edges;
  l.debounce_us = output ? 0 : debounce_us;
  set_electrical(l.pin, flags);  // a pull that changes an undriven input makes its edge
  if (l.debounce_us && !was_debouncing) l.debounced = gpio_line_value(l.pin);
  l.debounce_gen++;  // a pending check of the old setting is void
  gpio_line_describe(l.pin, r->consumer.c_str(), flags, l.debounce_us);
  gpio_line_info_changed(l.pin, GPIO_V2_LINE_CHANGED_CONFIG);
}

int logical_value(const Request *r, size_t i) {
  const ReqLine &l = r->lines[i];
  int level = l.debounce_us ? l.debounced : gpio_line_value(l.pin);
  return level ^ ((l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0);
}

void set_logical(Request *r, size_t i, int value) {
  const ReqLine &l = r->lines[i];
  int level = (value != 0) ^ ((l.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0);
  trace_line_set(l.pin, level);
  gpio_line_set(l.pin, level);
}

bool line_is_output(const Request *r, size_t i) { return gpio_line_is_output(r->lines[i].pin); }

void line_info(int chip, uint32_t offset, gpio_v2_line_info *info) {
  const GpioChip &c = chip_of(chip);
  memset(info, 0, sizeof *info);
  info->offset = offset;
  int pin = c.base + static_cast<int>(offset);
  copy_name(info->name, chip == 0 ? numbered_name("GPIO", static_cast<long>(offset)) : std::string());
  if (gpio_line_busy(pin)) {
    // The request's own record of the line, wherever its process is.
    const Line *l = gpio_line(pin);
    info->flags |= GPIO_V2_LINE_FLAG_USED;
    if (l->request >= 0) {
      copy_name(info->consumer, l->consumer);
      info->flags |= l->req_flags & ~kDirectionFlags;
      if (l->debounce_us) {
        info->attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
        info->attrs[0].debounce_period_us = l->debounce_us;
        info->num_attrs = 1;
      }
    } else {
      copy_name(info->consumer, "sysfs");
    }
    if (l->exported && l->active_low) info->flags |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  }
  info->flags |= gpio_line_is_output(pin) ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
}

ChipFile *chip_file(const VFile *vf) {
  if (!g_chip_files) return nullptr;
  for (ChipFile *cf : *g_chip_files)
    if (cf->vf == vf && vf->fd.load() == cf->fd) return cf;
  return nullptr;
}

int watch(ChipFile *cf, uint32_t offset, int abi) {
  if (cf->abi == 0) cf->abi = abi;
  if (cf->abi != abi) return fail(EPERM);
  if (cf->watched[offset].on) return fail(EBUSY);
  cf->watched[offset].on = true;
  gpio_line_listen(-1);  // the changes other processes make
  return 0;
}

}  // namespace cdev

// ---- the board's entry points ------------------------------------------------

using namespace cdev;

int gpiochip_index(const char *path) {
  size_t n = sizeof kChipPath - 1;
  if (strncmp(path, kChipPath, n) != 0 || !path[n]) return -1;
  int v = 0;
  for (const char *p = path + n; *p; p++) {
    if (*p < '0' || *p > '9' || v > 1000) return -1;
    v = v * 10 + (*p - '0');
  }
  if (path[n] == '0' && path[n + 1]) return -1;
  return v;
}

int cdev_open_file(int chip, int flags, const char *path) {
  if (chip < 0 || chip >= kernel().gpio_chip_count) return fail(ENOENT);
  if (flags & O_DIRECTORY) return fail(ENOTDIR);
  if (fault_on(VBOARD_FAULT_CDEV_OPEN))
    return fail(fault_arg(VBOARD_FAULT_CDEV_OPEN) ? static_cast<int>(fault_arg(VBOARD_FAULT_CDEV_OPEN)) : EACCES);
  VFile *vf = vfile_new(FILE_GPIOCHIP, chip, flags, path);
  if (!vf) return -1;
  new_chip_file(vf, chip);
  return vf->fd.load();
}

void cdev_describe(int chip, StatInfo *out) {
  describe_char_device(kGpioMajor, static_cast<unsigned>(chip), 0x47700000u + static_cast<uint64_t>(chip), out);
}

void cdev_describe_request(StatInfo *out) {
  memset(out, 0, sizeof *out);
  out->mode = S_IRUSR | S_IWUSR;  // an anonymous inode: no file type
  out->nlink = 1;
}

int cdev_ioctl(VFile *vf, unsigned long request, void *arg) {
  if (!arg) return fail(EFAULT);
  if (vf->kind == FILE_GPIOCHIP) {
    int result;
    if (v1_chip_ioctl(vf, request, arg, &result)) return result;
    switch (request) {
      case GPIO_GET_CHIPINFO_IOCTL: {
        gpiochip_info *info = static_cast<gpiochip_info *>(arg);
        memset(info, 0, sizeof *info);
        copy_name(info->name, numbered_name("gpiochip", vf->index));
        copy_name(info->label, chip_of(vf->index).label);
        info->lines = static_cast<uint32_t>(chip_of(vf->index).ngpio);
        return 0;
      }
      case GPIO_V2_GET_LINEINFO_IOCTL: return v2_line_info(vf, static_cast<gpio_v2_line_info *>(arg), false);
      case GPIO_V2_GET_LINEINFO_WATCH_IOCTL: return v2_line_info(vf, static_cast<gpio_v2_line_info *>(arg), true);
      case GPIO_GET_LINEINFO_UNWATCH_IOCTL: return unwatch(chip_file(vf), static_cast<uint32_t *>(arg));
      case GPIO_V2_GET_LINE_IOCTL: return get_line(vf->index, static_cast<gpio_v2_line_request *>(arg));
      default: return fail(EINVAL);
    }
  }
  Request *r = request_of(vf);
  if (!r) return fail(ENODEV);
  if (r->face != FACE_V2) return v1_request_ioctl(r, request, arg);
  switch (request) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL: return get_values(r, static_cast<gpio_v2_line_values *>(arg));
    case GPIO_V2_LINE_SET_VALUES_IOCTL: return set_values(r, static_cast<gpio_v2_line_values *>(arg));
    case GPIO_V2_LINE_SET_CONFIG_IOCTL: return set_config(r, static_cast<gpio_v2_line_config *>(arg));
    default: return fail(EINVAL);
  }
}

// Called with the board lock held; a read that finds nothing queued lets
// the lock go while it waits.
ssize_t cdev_read(VFile *vf, void *buf, size_t len) {
  if (vf->kind == FILE_GPIOCHIP) return chip_file(vf) ? read_changes(vf, buf, len) : fail(ENODEV);
  return read_events(vf, buf, len);
}

void cdev_closed(VFile *vf) {
  if (vf->kind == FILE_GPIOCHIP) {
    if (ChipFile *cf = chip_file(vf)) cf->vf = nullptr;
    return;
  }
  Request *r = request_of(vf);
  if (!r) return;
  if (!r->inherited) {
    release(r);
    return;
  }
  // The kernel frees a request with the last descriptor of its file, and a
  // forked child's copy is not the last: the parent still holds the lines.
  r->live = false;
  r->lines.clear();
  r->events.clear();
}

// The child's descriptors have fresh notifiers (vfiles_after_fork): those
// with something queued are readable again, as the shared file would be.
void cdev_after_fork() {
  if (g_chip_files)
    for (ChipFile *cf : *g_chip_files)
      if (cf->vf && cf->vf->fd.load() == cf->fd && !cf->events.empty()) vfile_notify(cf->vf);
  if (!g_requests) return;
  for (Request *r : *g_requests) {
    if (!r->live) continue;
    r->inherited = true;
    if (!r->events.empty() || r->face == FACE_V1_HANDLE) vfile_notify(r->vf);
  }
}

namespace {

// A claimed input line changed level: its request sees the edge, through
// the debouncer when it has a period.
void line_edge(int request, int pin, int level) {
  if (!g_requests || request < 0 || request >= static_cast<int>(g_requests->size())) return;
  Request *r = (*g_requests)[request];
  if (!r->live) return;
  for (size_t i = 0; i < r->lines.size(); i++) {
    ReqLine &l = r->lines[i];
    if (l.pin != pin) continue;
    if (!l.debounce_us) {
      detect_edge(r, l, level);
      return;
    }
    // gpiolib's software debouncer: every edge restarts the period.
    timer_at(now_us() + l.debounce_us, debounce_settled, debounce_key(request, i, ++l.debounce_gen));
    return;
  }
}

void line_changed(int pin, const Line &l, int from, int to) {
  if (gpio_line_mine(l) && !l.output && to != from) line_edge(l.request, pin, to);
}

// A line that sysfs held was released (unexport): line-info watchers hear of it.
void line_unexported(int pin) { gpio_line_info_changed(pin, GPIO_V2_LINE_CHANGED_RELEASED); }

const LineWatcher kWatcher = {line_changed, line_unexported, info_changed};

}  // namespace

// A fresh board: every request is gone; its pollers wake to find it dead.
void cdev_reset_all() {
  gpio_lines_watch(&kWatcher);
  if (g_chip_files)
    for (ChipFile *cf : *g_chip_files) cf->vf = nullptr;
  if (!g_requests) return;
  for (Request *r : *g_requests) {
    if (!r->live) continue;
    r->live = false;
    r->lines.clear();
    r->events.clear();
    if (r->vf->fd.load() >= 0) vfile_notify(r->vf);
  }
}

}  // namespace vsim
