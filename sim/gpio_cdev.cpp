// The GPIO character devices /dev/gpiochipN, uAPI v2, as gpiolib-cdev
// gives them.
//
//   chip descriptor   GPIO_GET_CHIPINFO_IOCTL (name, label, lines),
//                     GPIO_V2_GET_LINEINFO_IOCTL, GPIO_V2_GET_LINE_IOCTL
//   request           GPIO_V2_LINE_GET_VALUES_IOCTL, _SET_VALUES_IOCTL; read
//                     gives struct gpio_v2_line_event records (a read
//                     shorter than one fails with EINVAL; with none queued it
//                     waits, or fails with EAGAIN when the program made the
//                     request non-blocking); poll shows POLLIN while
//                     events are queued (the descriptor's notifier is
//                     readable exactly then: notified at each event, drained
//                     by the read that takes the last); close releases the
//                     lines
//
// A request takes its lines from the one line model (gpio_lines.cpp): a
// line exported in sysfs or held by another request is busy (EBUSY), and a
// requested line cannot be exported. Requests are validated as the kernel
// does: 1 to 64 distinct offsets below the chip's line count, reserved
// padding zero, known flags, not input and output together, edges only on
// inputs, a drive only on outputs, one bias and only with a direction. Each
// request keeps up to event_buffer_size events (0: 16 per line; at most
// 1024; rounded up to a power of two); when full, the oldest is dropped. Events carry CLOCK_MONOTONIC
// timestamps, a sequence number over the request and one over the line.
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

#include "board_internal.h"

namespace vsim {

namespace {

const char kChipPath[] = "/dev/gpiochip";
const unsigned kGpioMajor = 254;  // where the gpio character devices usually land
const int kWaitSliceMs = 50;      // a blocked read looks again this often

const uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
const uint64_t kKnownFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT |
                             kEdgeFlags | GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE |
                             GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                             GPIO_V2_LINE_FLAG_BIAS_DISABLED | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                             GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;

struct ReqLine {
  int pin;          // kernel number
  uint32_t offset;  // on the chip
  uint64_t flags;
  uint32_t seqno;   // events of this line so far
};

struct Request {
  bool live;
  // Inherited across fork: the parent's descriptor holds the same request,
  // so the child's close leaves the lines requested, as the kernel does.
  bool inherited;
  int chip;
  std::string consumer;
  std::vector<ReqLine> lines;
  uint32_t seqno;
  size_t capacity;
  std::deque<gpio_v2_line_event> events;
  VFile *vf;
};

std::vector<Request *> *g_requests;  // never freed; slots are reused

int fail(int err) {
  errno = err;
  return -1;
}

const GpioChip &chip_of(int index) { return kernel().gpio_chips[index]; }

void copy_name(char *dst, const std::string &src) {
  memset(dst, 0, GPIO_MAX_NAME_SIZE);
  strncpy(dst, src.c_str(), GPIO_MAX_NAME_SIZE - 1);
}

bool all_zero(const uint32_t *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

Request *request_of(const VFile *vf) {
  if (!g_requests || vf->index < 0 || vf->index >= static_cast<int>(g_requests->size())) return nullptr;
  Request *r = (*g_requests)[vf->index];
  return r->live && r->vf == vf ? r : nullptr;
}

// Flags of line `i` of a request: the config's, or the first attribute
// that sets flags for it.
uint64_t line_flags(const gpio_v2_line_config &cfg, int i) {
  for (uint32_t a = 0; a < cfg.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; a++) {
    const gpio_v2_line_config_attribute &ca = cfg.attrs[a];
    if (ca.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (ca.mask >> i) & 1) return ca.attr.flags;
  }
  return cfg.flags;
}

// The output value that the config gives line `i` (0 unless set).
int line_output_value(const gpio_v2_line_config &cfg, int i) {
  for (uint32_t a = 0; a < cfg.num_attrs && a < GPIO_V2_LINE_NUM_ATTRS_MAX; a++) {
    const gpio_v2_line_config_attribute &ca = cfg.attrs[a];
    if (ca.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (ca.mask >> i) & 1)
      return static_cast<int>((ca.attr.values >> i) & 1);
  }
  return 0;
}

// A line's flags checked as gpiolib-cdev checks them: 0, or the errno.
int flags_error(uint64_t f) {
  const uint64_t drive = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
  const uint64_t pull = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
  if (f & ~kKnownFlags) return EINVAL;
  if (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) return EOPNOTSUPP;  // a kernel without CONFIG_HTE
  bool in = f & GPIO_V2_LINE_FLAG_INPUT, out = f & GPIO_V2_LINE_FLAG_OUTPUT;
  if (in && out) return EINVAL;
  if ((f & kEdgeFlags) && !in) return EINVAL;
  if ((f & drive) == drive) return EINVAL;
  if ((f & drive) && !out) return EINVAL;
  if ((f & (pull | GPIO_V2_LINE_FLAG_BIAS_DISABLED)) && !in && !out) return EINVAL;
  if ((f & pull) == pull || ((f & pull) && (f & GPIO_V2_LINE_FLAG_BIAS_DISABLED))) return EINVAL;
  return 0;
}

Request *new_request() {
  if (!g_requests) g_requests = new std::vector<Request *>();
  for (size_t i = 0; i < g_requests->size(); i++)
    if (!(*g_requests)[i]->live) return (*g_requests)[i];
  g_requests->push_back(new Request());
  return g_requests->back();
}

int request_index(const Request *r) {
  for (size_t i = 0; i < g_requests->size(); i++)
    if ((*g_requests)[i] == r) return static_cast<int>(i);
  return -1;
}

int get_line(int chip, gpio_v2_line_request *req) {
  const GpioChip &c = chip_of(chip);
  if (req->num_lines == 0 || req->num_lines > GPIO_V2_LINES_MAX) return fail(EINVAL);
  if (!all_zero(req->padding, sizeof req->padding / sizeof req->padding[0])) return fail(EINVAL);
  if (!all_zero(req->config.padding, sizeof req->config.padding / sizeof req->config.padding[0]))
    return fail(EINVAL);
  if (req->config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return fail(EINVAL);
  int n = static_cast<int>(req->num_lines);
  for (int i = 0; i < n; i++) {
    if (req->offsets[i] >= static_cast<uint32_t>(c.ngpio)) return fail(EINVAL);
    int err = flags_error(line_flags(req->config, i));
    if (err) return fail(err);
  }
  if (fault_on(VBOARD_FAULT_LINE_REQUEST)) return fail(fault_arg(VBOARD_FAULT_LINE_REQUEST) ? static_cast<int>(fault_arg(VBOARD_FAULT_LINE_REQUEST)) : EINVAL);
  for (int i = 0; i < n; i++) {
    int pin = c.base + static_cast<int>(req->offsets[i]);
    bool held = fault_on(VBOARD_FAULT_LINE_BUSY) &&
                (fault_arg(VBOARD_FAULT_LINE_BUSY) < 0 || fault_arg(VBOARD_FAULT_LINE_BUSY) == pin);
    if (gpio_line_busy(pin) || held) return fail(EBUSY);
    for (int j = 0; j < i; j++)
      if (req->offsets[j] == req->offsets[i]) return fail(EBUSY);  // the same line twice
  }
  Request *r = new_request();
  VFile *vf = vfile_new(FILE_GPIO_REQUEST, request_index(r), O_RDONLY | O_CLOEXEC, "anon_inode:gpio-line");
  if (!vf) return -1;
  // anon_inode_getfile's file is blocking; the program's fcntl sets the
  // notifier's O_NONBLOCK, which a read then honours.
  (void)fcntl(vf->fd.load(), F_SETFL, 0);
  r->live = true;
  r->inherited = false;
  r->chip = chip;
  char consumer[GPIO_MAX_NAME_SIZE + 1];
  memcpy(consumer, req->consumer, GPIO_MAX_NAME_SIZE);
  consumer[GPIO_MAX_NAME_SIZE] = 0;
  r->consumer = consumer[0] ? consumer : "?";
  r->lines.clear();
  r->seqno = 0;
  // As the kernel sizes its kfifo: 16 per line unless asked, at most 16
  // per line of the largest request, rounded up to a power of two.
  size_t asked = req->event_buffer_size ? req->event_buffer_size : 16u * req->num_lines;
  if (asked > GPIO_V2_LINES_MAX * 16u) asked = GPIO_V2_LINES_MAX * 16u;
  r->capacity = 1;
  while (r->capacity < asked) r->capacity *= 2;
  r->events.clear();
  r->vf = vf;
  int index = request_index(r);
  for (int i = 0; i < n; i++) {
    uint64_t f = line_flags(req->config, i);
    int pin = c.base + static_cast<int>(req->offsets[i]);
    r->lines.push_back(ReqLine{pin, req->offsets[i], f, 0});
    bool output = f & GPIO_V2_LINE_FLAG_OUTPUT;
    bool input = f & GPIO_V2_LINE_FLAG_INPUT;
    // Neither direction asked: the line is taken as it is, an input here.
    gpio_line_claim(pin, index, output && !input, line_output_value(req->config, i));
  }
  req->fd = vf->fd.load();
  return 0;
}

int line_info(int chip, gpio_v2_line_info *info) {
  const GpioChip &c = chip_of(chip);
  if (!all_zero(info->padding, sizeof info->padding / sizeof info->padding[0])) return fail(EINVAL);
  uint32_t offset = info->offset;
  if (offset >= static_cast<uint32_t>(c.ngpio)) return fail(EINVAL);
  memset(info, 0, sizeof *info);
  info->offset = offset;
  int pin = c.base + static_cast<int>(offset);
  copy_name(info->name, chip == 0 ? numbered_name("GPIO", static_cast<long>(offset)) : std::string());
  if (gpio_line_busy(pin)) {
    info->flags |= GPIO_V2_LINE_FLAG_USED;
    std::string consumer = "sysfs";
    if (g_requests)
      for (Request *r : *g_requests)
        if (r->live)
          for (const ReqLine &l : r->lines)
            if (l.pin == pin) {
              consumer = r->consumer;
              info->flags |= l.flags & (kEdgeFlags | GPIO_V2_LINE_FLAG_ACTIVE_LOW);
            }
    copy_name(info->consumer, consumer);
  }
  info->flags |= gpio_line_is_output(pin) ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
  return 0;
}

int get_values(Request *r, gpio_v2_line_values *v) {
  if (v->mask == 0) return fail(EINVAL);
  uint64_t bits = 0;
  for (size_t i = 0; i < r->lines.size(); i++)
    if ((v->mask >> i) & 1 && gpio_line_value(r->lines[i].pin)) bits |= 1ull << i;
  v->bits = bits;
  return 0;
}

int set_values(Request *r, const gpio_v2_line_values *v) {
  if (v->mask == 0) return fail(EINVAL);
  for (size_t i = 0; i < r->lines.size(); i++)
    if ((v->mask >> i) & 1 && !(r->lines[i].flags & GPIO_V2_LINE_FLAG_OUTPUT)) return fail(EPERM);
  for (size_t i = 0; i < r->lines.size(); i++) {
    if (!((v->mask >> i) & 1)) continue;
    int level = static_cast<int>((v->bits >> i) & 1);
    trace_line_set(r->lines[i].pin, level);
    gpio_line_set(r->lines[i].pin, level);
  }
  return 0;
}

void release(Request *r) {
  r->live = false;
  for (const ReqLine &l : r->lines) gpio_line_release(l.pin);
  r->lines.clear();
  r->events.clear();
}

}  // namespace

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
  return vf ? vf->fd.load() : -1;
}

void cdev_describe(int chip, StatInfo *out) {
  describe_char_device(kGpioMajor, static_cast<unsigned>(chip), 0x47700000u + static_cast<uint64_t>(chip), out);
}

int cdev_ioctl(VFile *vf, unsigned long request, void *arg) {
  if (!arg) return fail(EFAULT);
  if (vf->kind == FILE_GPIOCHIP) {
    switch (request) {
      case GPIO_GET_CHIPINFO_IOCTL: {
        gpiochip_info *info = static_cast<gpiochip_info *>(arg);
        memset(info, 0, sizeof *info);
        copy_name(info->name, numbered_name("gpiochip", vf->index));
        copy_name(info->label, chip_of(vf->index).label);
        info->lines = static_cast<uint32_t>(chip_of(vf->index).ngpio);
        return 0;
      }
      case GPIO_V2_GET_LINEINFO_IOCTL: return line_info(vf->index, static_cast<gpio_v2_line_info *>(arg));
      case GPIO_V2_GET_LINE_IOCTL: return get_line(vf->index, static_cast<gpio_v2_line_request *>(arg));
      default: return fail(EINVAL);
    }
  }
  Request *r = request_of(vf);
  if (!r) return fail(ENODEV);
  switch (request) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL: return get_values(r, static_cast<gpio_v2_line_values *>(arg));
    case GPIO_V2_LINE_SET_VALUES_IOCTL: return set_values(r, static_cast<gpio_v2_line_values *>(arg));
    default: return fail(EINVAL);
  }
}

// Called with the board lock held; a read that finds nothing queued lets
// the lock go while it waits.
ssize_t cdev_read(VFile *vf, void *buf, size_t len) {
  if (vf->kind != FILE_GPIO_REQUEST) return fail(EINVAL);  // no line is watched on the chip
  if (len < sizeof(gpio_v2_line_event)) return fail(EINVAL);
  for (;;) {
    Request *r = request_of(vf);
    if (!r || vfile_stale(vf)) return fail(ENODEV);
    if (!r->events.empty()) {
      size_t n = 0;
      char *out = static_cast<char *>(buf);
      while (!r->events.empty() && (n + 1) * sizeof(gpio_v2_line_event) <= len) {
        memcpy(out + n * sizeof(gpio_v2_line_event), &r->events.front(), sizeof(gpio_v2_line_event));
        r->events.pop_front();
        n++;
      }
      if (r->events.empty()) vfile_drain(vf);
      return static_cast<ssize_t>(n * sizeof(gpio_v2_line_event));
    }
    int fl = fcntl(vf->fd.load(), F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK)) return fail(EAGAIN);
    struct pollfd pfd = {vf->fd.load(), POLLIN, 0};
    unlock();
    (void)real().poll(&pfd, 1, kWaitSliceMs);
    lock();
    if (vf->fd.load() < 0) return fail(EBADF);  // closed meanwhile
  }
}

void cdev_closed(VFile *vf) {
  if (vf->kind != FILE_GPIO_REQUEST) return;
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

void cdev_after_fork() {
  if (!g_requests) return;
  for (Request *r : *g_requests)
    if (r->live) r->inherited = true;
}

void cdev_line_edge(int request, int pin, int level) {
  if (!g_requests || request < 0 || request >= static_cast<int>(g_requests->size())) return;
  Request *r = (*g_requests)[request];
  if (!r->live) return;
  for (ReqLine &l : r->lines) {
    if (l.pin != pin) continue;
    uint64_t want = level ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if (!(l.flags & want)) return;
    gpio_v2_line_event ev;
    memset(&ev, 0, sizeof ev);
    ev.timestamp_ns = now_us() * 1000u;
    ev.id = level ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
    ev.offset = l.offset;
    ev.seqno = ++r->seqno;
    ev.line_seqno = ++l.seqno;
    if (r->events.size() >= r->capacity) r->events.pop_front();  // the oldest goes
    r->events.push_back(ev);
    vfile_notify(r->vf);
    return;
  }
}

// A fresh board: every request is gone; its pollers wake to find it dead.
void cdev_reset_all() {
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
