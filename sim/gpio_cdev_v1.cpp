// uAPI v1 of the GPIO character device, as gpiolib-cdev serves it beside v2
// (Documentation/userspace-api/gpio/chardev_v1.rst): what libgpiod 1.x and
// the programs linked to it speak.
//
//   chip descriptor   GPIO_GET_LINEINFO_IOCTL and its _WATCH_ twin (the
//                     watch then reads struct gpioline_info_changed),
//                     GPIO_GET_LINEHANDLE_IOCTL, GPIO_GET_LINEEVENT_IOCTL
//   line handle       GPIOHANDLE_GET_LINE_VALUES_IOCTL, _SET_LINE_VALUES_IOCTL
//                     (EPERM unless its lines are outputs), _SET_CONFIG_IOCTL
//                     (a direction required); no read
//   line event        GPIOHANDLE_GET_LINE_VALUES_IOCTL; read gives struct
//                     gpioevent_data records (CLOCK_MONOTONIC); its queue
//                     keeps 16, further edges are dropped
//
// A handle's flags apply to all its lines; the default values are logical,
// as are the values got and set. An event request takes one line as an
// input, with no drive flags.
#include <errno.h>
#include <string.h>

#include "gpio_cdev_shared.h"

namespace vsim {
namespace cdev {

namespace {

const size_t kV1Events = 16;  // the kernel's DECLARE_KFIFO(events, ..., 16)

const uint32_t kHandleFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_ACTIVE_LOW |
                              GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE |
                              GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                              GPIOHANDLE_REQUEST_BIAS_DISABLE;
const uint32_t kEventFlags = GPIOEVENT_REQUEST_RISING_EDGE | GPIOEVENT_REQUEST_FALLING_EDGE;

// The v1 request flags and the v2 line flags they stand for.
struct FlagPair {
  uint32_t v1;
  uint64_t v2;
};
const FlagPair kHandleToV2[] = {
    {GPIOHANDLE_REQUEST_INPUT, GPIO_V2_LINE_FLAG_INPUT},
    {GPIOHANDLE_REQUEST_OUTPUT, GPIO_V2_LINE_FLAG_OUTPUT},
    {GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
    {GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
    {GPIOHANDLE_REQUEST_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    {GPIOHANDLE_REQUEST_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
    {GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
    {GPIOHANDLE_REQUEST_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
};
// The v2 line-info flags and the v1 ones that show them.
const FlagPair kInfoToV1[] = {
    {GPIOLINE_FLAG_KERNEL, GPIO_V2_LINE_FLAG_USED},
    {GPIOLINE_FLAG_IS_OUT, GPIO_V2_LINE_FLAG_OUTPUT},
    {GPIOLINE_FLAG_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
    {GPIOLINE_FLAG_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
    {GPIOLINE_FLAG_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    {GPIOLINE_FLAG_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
    {GPIOLINE_FLAG_BIAS_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
    {GPIOLINE_FLAG_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
};

uint64_t handle_flags_v2(uint32_t f) {
  uint64_t out = 0;
  for (const FlagPair &p : kHandleToV2)
    if (f & p.v1) out |= p.v2;
  return out;
}

// linehandle_validate_flags: 0, or the errno.
int handle_flags_error(uint32_t f) {
  const uint32_t drive = GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;
  const uint32_t pull = GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN;
  const uint32_t bias = pull | GPIOHANDLE_REQUEST_BIAS_DISABLE;
  bool in = f & GPIOHANDLE_REQUEST_INPUT, out = f & GPIOHANDLE_REQUEST_OUTPUT;
  if (f & ~kHandleFlags) return EINVAL;
  if (in && out) return EINVAL;
  if ((f & drive) == drive) return EINVAL;
  if ((f & drive) && !out) return EINVAL;
  if ((f & bias) && !in && !out) return EINVAL;
  if ((f & pull) == pull || ((f & pull) && (f & GPIOHANDLE_REQUEST_BIAS_DISABLE))) return EINVAL;
  return 0;
}

int line_info_v1(VFile *vf, gpioline_info *info, bool watching) {
  if (info->line_offset >= static_cast<uint32_t>(chip_of(vf->index).ngpio)) return fail(EINVAL);
  if (watching && watch(chip_file(vf), info->line_offset, 1) < 0) return -1;
  gpio_v2_line_info v2;
  line_info(vf->index, info->line_offset, &v2);
  gpio_v2_line_info_changed chg;
  memset(&chg, 0, sizeof chg);
  chg.info = v2;
  gpioline_info_changed v1;
  v1_info_changed(chg, &v1);
  *info = v1.info;
  return 0;
}

int get_line_handle(int chip, gpiohandle_request *req) {
  if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return fail(EINVAL);
  int err = handle_flags_error(req->flags);
  if (!err) err = lines_available(chip, req->lineoffsets, req->lines);
  if (err) return fail(err);
  Request *r = new_request(chip, FACE_V1_HANDLE, consumer_of(req->consumer_label, sizeof req->consumer_label), 0);
  if (!r) return -1;
  uint64_t flags = handle_flags_v2(req->flags);
  for (size_t i = 0; i < req->lines; i++) add_line(r, req->lineoffsets[i], flags, 0, 0, req->default_values[i] != 0);
  req->fd = r->vf->fd.load();
  return 0;
}

int get_line_event(int chip, gpioevent_request *req) {
  if (req->lineoffset >= static_cast<uint32_t>(chip_of(chip).ngpio)) return fail(EINVAL);
  const uint32_t f = req->handleflags;
  if ((f & ~kHandleFlags) || (req->eventflags & ~kEventFlags)) return fail(EINVAL);
  // No events on outputs.
  if (f & (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE))
    return fail(EINVAL);
  const uint32_t pull = GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN;
  if ((f & pull) == pull || ((f & pull) && (f & GPIOHANDLE_REQUEST_BIAS_DISABLE))) return fail(EINVAL);
  int err = lines_available(chip, &req->lineoffset, 1);
  if (err) return fail(err);
  Request *r = new_request(chip, FACE_V1_EVENT, consumer_of(req->consumer_label, sizeof req->consumer_label),
                           kV1Events);
  if (!r) return -1;
  uint64_t edges = ((req->eventflags & GPIOEVENT_REQUEST_RISING_EDGE) ? GPIO_V2_LINE_FLAG_EDGE_RISING : 0) |
                   ((req->eventflags & GPIOEVENT_REQUEST_FALLING_EDGE) ? GPIO_V2_LINE_FLAG_EDGE_FALLING : 0);
  add_line(r, req->lineoffset, handle_flags_v2(f) | GPIO_V2_LINE_FLAG_INPUT, edges, 0, 0);
  req->fd = r->vf->fd.load();
  return 0;
}

int get_values(Request *r, gpiohandle_data *d) {
  memset(d, 0, sizeof *d);
  for (size_t i = 0; i < r->lines.size(); i++) d->values[i] = static_cast<uint8_t>(logical_value(r, i));
  return 0;
}

int set_values(Request *r, const gpiohandle_data *d) {
  if (!line_is_output(r, 0)) return fail(EPERM);  // one set of flags for all its lines
  for (size_t i = 0; i < r->lines.size(); i++) set_logical(r, i, d->values[i] != 0);
  return 0;
}

int set_config(Request *r, const gpiohandle_config *cfg) {
  int err = handle_flags_error(cfg->flags);
  if (err) return fail(err);
  if (!(cfg->flags & (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT))) return fail(EINVAL);
  uint64_t flags = handle_flags_v2(cfg->flags);
  for (size_t i = 0; i < r->lines.size(); i++) reconfigure_line(r, i, flags, 0, 0, cfg->default_values[i] != 0);
  return 0;
}

}  // namespace

bool v1_chip_ioctl(VFile *vf, unsigned long request, void *arg, int *result) {
  switch (request) {
    case GPIO_GET_LINEINFO_IOCTL: *result = line_info_v1(vf, static_cast<gpioline_info *>(arg), false); return true;
    case GPIO_GET_LINEINFO_WATCH_IOCTL:
      *result = line_info_v1(vf, static_cast<gpioline_info *>(arg), true);
      return true;
    case GPIO_GET_LINEHANDLE_IOCTL: *result = get_line_handle(vf->index, static_cast<gpiohandle_request *>(arg)); return true;
    case GPIO_GET_LINEEVENT_IOCTL: *result = get_line_event(vf->index, static_cast<gpioevent_request *>(arg)); return true;
    default: return false;
  }
}

int v1_request_ioctl(Request *r, unsigned long request, void *arg) {
  if (request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) return get_values(r, static_cast<gpiohandle_data *>(arg));
  if (r->face == FACE_V1_EVENT) return fail(EINVAL);  // an input by definition: nothing to set
  switch (request) {
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL: return set_values(r, static_cast<gpiohandle_data *>(arg));
    case GPIOHANDLE_SET_CONFIG_IOCTL: return set_config(r, static_cast<gpiohandle_config *>(arg));
    default: return fail(EINVAL);
  }
}

// A 32-bit x86 program's struct is 12 bytes, as the kernel's compat read
// gives it; this build's own size is that of its programs.
size_t v1_event_size() { return sizeof(gpioevent_data); }

void v1_event(const gpio_v2_line_event &ev, void *out) {
  gpioevent_data d;
  memset(&d, 0, sizeof d);
  d.timestamp = ev.timestamp_ns;
  d.id = ev.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
  memcpy(out, &d, sizeof d);
}

void v1_info_changed(const gpio_v2_line_info_changed &v2, gpioline_info_changed *out) {
  memset(out, 0, sizeof *out);
  gpioline_info &info = out->info;
  memcpy(info.name, v2.info.name, sizeof info.name);
  memcpy(info.consumer, v2.info.consumer, sizeof info.consumer);
  info.line_offset = v2.info.offset;
  for (const FlagPair &p : kInfoToV1)
    if (v2.info.flags & p.v2) info.flags |= p.v1;
  out->timestamp = v2.timestamp_ns;
  out->event_type = v2.event_type;
}

}  // namespace cdev
}  // namespace vsim
