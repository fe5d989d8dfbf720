// What the two uAPI faces of the GPIO character device share, as
// gpiolib-cdev keeps v1 and v2 side by side over one set of helpers.
//
//   gpio_cdev.cpp     chip descriptors, uAPI v2, the requests and their
//                     events, line info and its watch
//   gpio_cdev_v1.cpp  uAPI v1: line info, line handles, line events, the v1
//                     watch records
//
// Every request, of either face, holds lines of the one line model (the
// GPIO lines of gpio_lines.cpp): a line in use through one face or sysfs
// is busy for the others. A request keeps, per line, the flags gpiolib keeps
// in the line's descriptor (direction, active-low, drive, bias, edges, event
// clock) and the debounce period; line info reads them back from there.
// Values through a request are logical: with active-low set, 1 is the low
// level, and rising and falling edges are those of the logical value.
//
// Called with the board lock held.
#ifndef VOSTEL_SIM_GPIO_CDEV_SHARED_H
#define VOSTEL_SIM_GPIO_CDEV_SHARED_H

#include <linux/gpio.h>
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "faults.h"
#include "libc.h"
#include "settings.h"
#include "vfiles.h"

namespace vsim {
namespace cdev {

// Which ioctl created a request: its descriptor's operations differ.
enum Face {
  FACE_V2,         // GPIO_V2_GET_LINE_IOCTL: a line request
  FACE_V1_HANDLE,  // GPIO_GET_LINEHANDLE_IOCTL: values only, no read
  FACE_V1_EVENT,   // GPIO_GET_LINEEVENT_IOCTL: one input line, its edges
};

const uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
const uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;

struct ReqLine {
  int pin;               // kernel number
  uint32_t offset;       // on the chip
  uint64_t flags;        // as line info shows them (v2 flag bits)
  uint64_t edges;        // the edge detector: rising and/or falling, logical
  uint32_t debounce_us;  // 0: none
  int debounced;         // with debounce: the physical level that held long enough
  uint32_t debounce_gen; // the pending debounce check; a newer edge replaces it
  uint32_t seqno;        // events of this line so far
};

struct Request {
  bool live;
  // Inherited across fork: the parent's descriptor holds the same request,
  // so the child's close leaves the lines requested, as the kernel does.
  bool inherited;
  int face;
  int chip;
  std::string consumer;
  std::vector<ReqLine> lines;
  uint32_t seqno;        // events of the whole request
  size_t capacity;       // queued events at most
  std::deque<gpio_v2_line_event> events;  // v1 events are kept in this form too
  VFile *vf;
};

const GpioChip &chip_of(int index);
void copy_name(char *dst, const std::string &src);
bool all_zero(const void *p, size_t n);
// The consumer label of a request: the field up to its NUL, "?" when empty.
std::string consumer_of(const char *field, size_t size);

// 0 when every offset is on the chip and free (and not named twice), else
// the errno of the first that is not: EINVAL off the chip, EBUSY in use.
int lines_available(int chip, const uint32_t *offsets, size_t n);
// A new request on `chip` with a descriptor (returned through fd); its lines
// still to be added with add_line. nullptr with errno set.
Request *new_request(int chip, int face, const std::string &consumer, size_t capacity);
// Takes line `offset` for `r` with `flags` (v2 bits); an output starts at
// logical `value`. Neither direction asked: the line keeps its own.
void add_line(Request *r, uint32_t offset, uint64_t flags, uint64_t edges, uint32_t debounce_us, int value);
// The line's new configuration, as a set-config ioctl gives it.
void reconfigure_line(Request *r, size_t i, uint64_t flags, uint64_t edges, uint32_t debounce_us, int value);
// The logical value of line `i` (the debounced one while debouncing).
int logical_value(const Request *r, size_t i);
// Drives output line `i` to logical `value`.
void set_logical(Request *r, size_t i, int value);
bool line_is_output(const Request *r, size_t i);

// Line info as gpiolib gives it for `offset` of `chip` (its range checked
// by the caller).
void line_info(int chip, uint32_t offset, gpio_v2_line_info *info);

// The open chip descriptor behind `vf`, for its line-info watch.
struct ChipFile {
  VFile *vf;
  int fd;                 // vf's descriptor when it was opened
  int chip;
  int abi;                // 0 until the first watch: 1 or 2, for good
  struct Watched {
    bool on;
  };
  std::vector<Watched> watched;  // per line of the chip
  std::deque<gpio_v2_line_info_changed> events;
};
ChipFile *chip_file(const VFile *vf);
// Starts watching `offset`: 0, EPERM when the descriptor already watches
// with the other ABI, EBUSY when the line is watched already.
int watch(ChipFile *cf, uint32_t offset, int abi);

// ---- the v1 face (gpio_cdev_v1.cpp) ----------------------------------------
// The chip's v1 ioctls; false when `request` is none of them.
bool v1_chip_ioctl(VFile *vf, unsigned long request, void *arg, int *result);
// A v1 handle's or event request's ioctl.
int v1_request_ioctl(Request *r, unsigned long request, void *arg);
// Size of a v1 edge record, and one made from an event.
size_t v1_event_size();
void v1_event(const gpio_v2_line_event &ev, void *out);
// A watch record in v1 form.
void v1_info_changed(const gpio_v2_line_info_changed &v2, gpioline_info_changed *out);

}  // namespace cdev
}  // namespace vsim

#endif
