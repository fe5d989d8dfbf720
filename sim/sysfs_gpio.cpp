// The attributes of the sysfs GPIO tree (/sys/class/gpio and the gpio
// bus), as the kernel's gpiolib-sysfs and kernfs give them; where each sits
// and the links between them are sysfs_tree.cpp's.
//
//   export, unexport   write-only; take a line number (kstrtol: decimal, 0x
//                      hex or 0 octal, one trailing newline allowed)
//   gpioN/direction    "in\n" or "out\n"; takes "in", "out" (drives low),
//                      "high", "low"
//   gpioN/value        "0\n" or "1\n"; takes any integer on an output line
//                      (non-zero drives high), EPERM on an input
//   gpioN/edge         "none", "rising", "falling" or "both"; an output
//                      takes only "none" (EIO)
//   gpioN/active_low   "0\n" or "1\n"; takes any integer (non-zero: 1). While
//                      it is 1, value reads and writes the inverted level and
//                      "rising" and "falling" select the inverted edges, also
//                      for an edge already set; direction's "high" and "low"
//                      are physical levels. Each export starts at 0.
//   gpioN/uevent       reads empty; takes the kernel's action words
//                      ("add", "change"...), as every uevent does
//   gpiochipN/dev      the character device's "MAJOR:MINOR"; its uevent
//                      MAJOR, MINOR and DEVNAME
//
// Export and unexport leave the line's direction as it was: the pin is not
// reconfigured, so a line an output was left on shows "out" when exported
// again.
//
// Every attribute is a kernfs file: reads come from a buffer made at offset
// 0 (EOF after it), lseek is the generic one over a 4096-byte file, poll
// always reports it readable and writable. A value file also reports POLLPRI
// and POLLERR once its line was notified since the file's last read (any
// read of it, at any offset, catches up): kernfs
// starts every open file as notified (its event counter starts at 1, the
// file's at 0), and the line notifies on each level change that its edge
// setting selects. Unexporting a line removes its directory: files still open
// on it fail with ENODEV and poll as notified.
//
// The lines are the board's one line model (gpio_lines.cpp), which the
// character device (gpio_cdev.cpp) requests and drives too: this file is
// only their sysfs face. With legacy sysfs GPIO each chip shows as gpiochipB
// (B its base) with base, label and ngpio. A kernel built without it
// (CONFIG_GPIO_SYSFS_LEGACY off) has neither these entries nor export and
// unexport: nothing of /sys/class/gpio tells a chip's base then. (Such a
// kernel's per-chip chipN entries, which export by offset and poll no edge,
// are not played: nothing here uses them.)
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "faults.h"
#include "gpio_cdev.h"
#include "gpio_lines.h"
#include "libc.h"
#include "lock.h"
#include "settings.h"
#include "sysfs_gpio.h"
#include "sysfs_tree.h"
#include "trace.h"

namespace vsim {

namespace {

const char *const kEdgeNames[] = {"none", "rising", "falling", "both"};

const char *const kUeventActions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};

const size_t kNumberBuf = 32;

// Permissions a chmod gave (kernfs keeps them on the node until it goes).
struct Permissions {
  uint32_t bits;
};
std::map<std::string, Permissions> *g_modes;

// What a write to a device's power/ changed: control "on" forbids runtime
// PM (and holds a usage count), async "enabled" lets it suspend
// asynchronously. A device not in the map has the defaults.
struct PmState {
  bool forbidden;
  bool async;
};
std::map<std::string, PmState> *g_pm;
bool g_autoprobe_off;  // the bus's drivers_autoprobe set to 0

std::string dir_of(const char *canon) {
  const char *slash = strrchr(canon, '/');
  return slash ? std::string(canon, static_cast<size_t>(slash - canon)) : std::string();
}

PmState pm_state(const std::string &device) {
  if (!g_pm) return PmState{false, false};
  auto it = g_pm->find(device);
  return it == g_pm->end() ? PmState{false, false} : it->second;
}


// A line's directory went with its unexport: so did what chmod set in it.
void forget_modes_under(const std::string &dir) {
  if (!g_modes) return;
  for (auto it = g_modes->begin(); it != g_modes->end();)
    it = it->first == dir || it->first.compare(0, dir.size() + 1, dir + "/") == 0 ? g_modes->erase(it) : ++it;
}

bool edge_matches(int edge, int from, int to) {
  if (from == to) return false;
  switch (edge) {
    case EDGE_RISING: return to == 1;
    case EDGE_FALLING: return to == 0;
    case EDGE_BOTH: return true;
    default: return false;
  }
}

// A fresh board: pollers of the old one wake to find their files dead,
// rather than sleeping on forever. (Unexport wakes nobody: kernfs does not
// notify a file's removal; the next poll finds it dead.)
void wake_all_pollers() {
  vfile_each([](VFile *vf) {
    if (vf->kind == FILE_GPIO_VALUE) vfile_notify(vf);
  });
}

// kstrtol with base 0 on what was written: one trailing newline allowed.
bool parse_long(const void *buf, size_t len, long *out) {
  char s[kNumberBuf];
  if (len == 0 || len >= sizeof s) return false;
  memcpy(s, buf, len);
  s[len] = 0;
  if (s[len - 1] == '\n') s[--len] = 0;
  if (len == 0 || s[0] == ' ' || s[0] == '\t' || s[0] == '\n') return false;  // strtol would skip blanks
  char *end;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (*end || errno) return false;
  *out = v;
  return true;
}

// sysfs_streq: equal but for one trailing newline.
bool streq(const void *buf, size_t len, const char *word) {
  const char *s = static_cast<const char *>(buf);
  if (len > 0 && s[len - 1] == '\n') len--;
  return strlen(word) == len && memcmp(s, word, len) == 0;
}

// The chip of the bus named by what was written (sysfs_streq), or -1.
int chip_named(const void *buf, size_t len) {
  for (int i = 0; i < kernel().gpio_chip_count; i++)
    if (streq(buf, len, numbered_name("gpiochip", i).c_str())) return i;
  return -1;
}

// udev has not yet made a fresh line's direction and value files accessible.
bool still_locked(const SysfsNode &n) {
  if (n.kind != FILE_GPIO_DIRECTION && n.kind != FILE_GPIO_VALUE) return false;
  if (!fault_on(VBOARD_FAULT_SLOW_EXPORT)) return false;
  uint64_t ready = gpio_line(n.index)->exported_at_us + static_cast<uint64_t>(fault_arg(VBOARD_FAULT_SLOW_EXPORT)) * 1000u;
  return now_us() < ready;
}

int write_export(const void *buf, size_t len) {
  long n;
  if (!parse_long(buf, len, &n) || n < 0 || !gpio_line_on_chip(static_cast<int>(n))) return fail(EINVAL);
  int pin = static_cast<int>(n);
  if (gpio_line_busy(pin) || fault_on_line(VBOARD_FAULT_EXPORT, pin)) return fail(EBUSY);
  gpio_line_export(pin);
  return static_cast<int>(len);
}

int write_unexport(const void *buf, size_t len) {
  long n;
  if (!parse_long(buf, len, &n) || n < 0 || !gpio_line(static_cast<int>(n))) return fail(EINVAL);
  int pin = static_cast<int>(n);
  if (!gpio_line(pin)->exported) return fail(EINVAL);
  int links;
  forget_modes_under(sysfs_resolve(numbered_name("/sys/class/gpio/gpio", pin).c_str(), true, &links));
  gpio_line_unexport(pin);  // gpiod_free tells the line-info watchers
  return static_cast<int>(len);
}

int write_direction(int pin, const void *buf, size_t len) {
  Line &l = *gpio_line(pin);
  if (streq(buf, len, "high")) {
    l.output = true;
    l.out_level = 1;
  } else if (streq(buf, len, "out") || streq(buf, len, "low")) {
    l.output = true;
    l.out_level = 0;
  } else if (streq(buf, len, "in")) {
    l.output = false;
  } else {
    return fail(EINVAL);
  }
  l.drive_mode = DRIVE_PUSH_PULL;  // sysfs has no drive flags: the pin is set as a plain output or input
  gpio_line_changed(pin);
  return static_cast<int>(len);
}

int write_value(int pin, const void *buf, size_t len) {
  Line &l = *gpio_line(pin);
  if (!l.output) return fail(EPERM);
  long v;
  if (!parse_long(buf, len, &v)) return fail(EINVAL);
  l.out_level = (v != 0) != l.active_low;
  gpio_line_changed(pin);
  return static_cast<int>(len);
}

int write_active_low(int pin, const void *buf, size_t len) {
  long v;
  if (!parse_long(buf, len, &v)) return fail(EINVAL);
  gpio_line(pin)->active_low = v != 0;
  return static_cast<int>(len);
}

int write_uevent(const void *buf, size_t len) {
  for (const char *action : kUeventActions)
    if (len >= strlen(action) && memcmp(buf, action, strlen(action)) == 0) return static_cast<int>(len);
  return fail(EINVAL);
}

int write_edge(int pin, const void *buf, size_t len) {
  for (int e = EDGE_NONE; e <= EDGE_BOTH; e++)
    if (streq(buf, len, kEdgeNames[e])) {
      Line &l = *gpio_line(pin);
      // An edge needs the line as an interrupt, which gpiolib refuses for
      // an output (gpiochip_lock_as_irq: EIO).
      if (e != EDGE_NONE && e != l.edge && l.output) return fail(EIO);
      l.edge = e;
      return static_cast<int>(len);
    }
  return fail(EINVAL);
}

int write_power(const VFile *vf, const void *buf, size_t len) {
  if (vf->index != POWER_CONTROL && vf->index != POWER_ASYNC) return fail(EIO);  // autosuspend_delay_ms: none in use
  const char *yes = vf->index == POWER_CONTROL ? "on" : "enabled";
  const char *no = vf->index == POWER_CONTROL ? "auto" : "disabled";
  if (!streq(buf, len, yes) && !streq(buf, len, no)) return fail(EINVAL);
  std::string device = dir_of(dir_of(vf->canon).c_str());
  PmState pm = pm_state(device);
  (vf->index == POWER_CONTROL ? pm.forbidden : pm.async) = streq(buf, len, yes);
  if (!g_pm) g_pm = new std::map<std::string, PmState>();
  (*g_pm)[device] = pm;
  return static_cast<int>(len);
}

int write_bus(int attr, const void *buf, size_t len) {
  if (attr == BUS_UEVENT) return write_uevent(buf, len);
  if (attr == BUS_DRIVERS_AUTOPROBE) {
    g_autoprobe_off = static_cast<const char *>(buf)[0] == '0';
    return static_cast<int>(len);
  }
  return chip_named(buf, len) >= 0 ? static_cast<int>(len) : fail(ENODEV);  // probed already: nothing to do
}

int write_driver(int attr, const void *buf, size_t len) {
  if (attr == DRIVER_UEVENT) return write_uevent(buf, len);
  int chip = chip_named(buf, len);
  if (chip < 0) return fail(ENODEV);
  if (attr == DRIVER_BIND) {
    if (sysfs_chip_bound(chip)) return fail(EBUSY);
  } else if (!sysfs_chip_bound(chip)) {
    return fail(ENODEV);
  }
  sysfs_bind(chip, attr == DRIVER_BIND);
  return static_cast<int>(len);
}

// An attribute's mode: 0444 without a store operation, 0200 without a show.
uint32_t attr_mode(const SysfsNode &n) {
  switch (n.kind) {
    case FILE_GPIO_CHIP_BASE:
    case FILE_GPIO_CHIP_LABEL:
    case FILE_GPIO_CHIP_NGPIO:
    case FILE_GPIO_BUS_DEV: return 0444;
    case FILE_GPIO_EXPORT:
    case FILE_GPIO_UNEXPORT: return 0200;
    case FILE_POWER_ATTR:
    case FILE_BUS_ATTR:
    case FILE_DRIVER_ATTR: return sysfs_attr_mode(n.kind, n.index);
    default: return 0644;
  }
}

// sysfs: attributes are 4096-byte regular files; a directory links to
// itself, its parent and each subdirectory; symbolic links as the tree has
// them.
void describe(const SysfsNode &n, const std::string &canon, StatInfo *out) {
  memset(out, 0, sizeof *out);
  out->nlink = 1;
  out->ino = sysfs_inode(canon);
  if (n.kind == FILE_SYSFS_LINK) {
    out->mode = S_IFLNK | 0777;
    return;
  }
  if (is_dir_file(n.kind)) {
    out->mode = S_IFDIR | 0755;
    out->nlink = 2 + static_cast<uint32_t>(sysfs_subdirs(canon));
    return;
  }
  out->size = 4096;
  out->mode = S_IFREG | attr_mode(n);
}

// The same with what chmod set.
void describe_node(const SysfsNode &n, const std::string &canon, StatInfo *out) {
  describe(n, canon, out);
  if (!g_modes || n.kind == FILE_SYSFS_LINK) return;
  auto it = g_modes->find(canon);
  if (it != g_modes->end()) out->mode = (out->mode & S_IFMT) | it->second.bits;
}

int open_file(const SysfsNode &n, const std::string &canon, int flags, const char *path) {
  VFile *vf = vfile_new(n.kind, n.index, flags, path);
  if (!vf) return -1;
  strncpy(vf->canon, canon.c_str(), sizeof vf->canon - 1);
  vf->canon[sizeof vf->canon - 1] = 0;
  if (n.index >= 0 && n.kind < FILE_GPIO_CHIPDIR) vf->line_gen = gpio_line(n.index)->gen;
  if (n.kind == FILE_GPIO_VALUE && !vf->path_only) {
    vfile_notify(vf);        // kernfs: notified until the first read
    gpio_line_listen(n.index);  // the edges other processes make
  }
  return vf->fd.load();
}

// A change of an exported line (level `from` to `to`, physical): a value
// file whose edge setting selects it is notified.
void line_changed(int pin, const Line &l, int from, int to) {
  int inv = l.active_low ? 1 : 0;  // edges are those of the value file
  if (!l.exported || l.output || !edge_matches(l.edge, from ^ inv, to ^ inv)) return;
  vfile_each([pin](VFile *vf) {
    if (vf->kind == FILE_GPIO_VALUE && vf->index == pin && !vfile_stale(vf)) vfile_notify(vf);
  });
}

const LineWatcher kWatcher = {line_changed, nullptr, nullptr};

}  // namespace

void gpio_sysfs_reset() {
  gpio_lines_watch(&kWatcher);
  vfiles_line_check(gpio_file_stale);
  wake_all_pollers();
  if (g_modes) g_modes->clear();
  if (g_pm) g_pm->clear();
  g_autoprobe_off = false;
  sysfs_tree_reset();
}

int gpio_open_file(const char *path, int flags) {
  int links;
  std::string canon = sysfs_resolve(path, !(flags & O_NOFOLLOW), &links);
  SysfsNode n = sysfs_lookup(canon);
  if (!n.kind) {
    // sysfs cannot create a file (EACCES), in a directory that exists.
    size_t slash = canon.rfind('/');
    bool in_dir = slash != std::string::npos && is_dir_file(sysfs_lookup(canon.substr(0, slash ? slash : 1)).kind);
    return fail((flags & O_CREAT) && in_dir ? EACCES : ENOENT);
  }
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fail(EEXIST);
  bool path_only = (flags & O_PATH) != 0;
  // O_NOFOLLOW on a link: ELOOP, unless O_PATH asks for the link itself.
  if (n.kind == FILE_SYSFS_LINK && !path_only) return fail(ELOOP);
  int acc = flags & O_ACCMODE;
  if (is_dir_file(n.kind)) {
    if (acc != O_RDONLY && !path_only) return fail(EISDIR);
  } else if (flags & O_DIRECTORY) {
    return fail(ENOTDIR);
  }
  if (path_only) return open_file(n, canon, flags, path);  // no permission checked, nothing opened
  if (still_locked(n)) return fail(EACCES);
  // kernfs refuses to open for reading what has no show operation, and for
  // writing what has no store.
  if (acc != O_WRONLY && attr_mode(n) == 0200) return fail(EACCES);
  if (acc != O_RDONLY && attr_mode(n) == 0444) return fail(EACCES);
  return open_file(n, canon, flags, path);
}

int gpio_access(const char *path, int mode) {
  int links;
  SysfsNode n = sysfs_lookup(sysfs_resolve(path, true, &links));
  if (!n.kind) return fail(ENOENT);
  if ((mode & (R_OK | W_OK)) && still_locked(n)) return fail(EACCES);
  return 0;
}

int gpio_stat(const char *path, bool follow, StatInfo *out) {
  int links;
  std::string canon = sysfs_resolve(path, follow, &links);
  SysfsNode n = sysfs_lookup(canon);
  if (!n.kind) return fail(ENOENT);
  describe_node(n, canon, out);
  return 0;
}

int gpio_chmod(const char *path, bool follow, uint32_t mode) {
  int links;
  std::string canon = sysfs_resolve(path, follow, &links);
  SysfsNode n = sysfs_lookup(canon);
  if (!n.kind) return fail(ENOENT);
  if (n.kind == FILE_SYSFS_LINK) return fail(EOPNOTSUPP);  // a link's mode is not its own to change
  if (!g_modes) g_modes = new std::map<std::string, Permissions>();
  (*g_modes)[canon] = Permissions{mode & 07777};
  return 0;
}

int gpio_readlink(const char *path, std::string *text) {
  int links;
  std::string canon = sysfs_resolve(path, false, &links);
  SysfsNode n = sysfs_lookup(canon);
  if (!n.kind) return fail(ENOENT);
  if (n.kind != FILE_SYSFS_LINK) return fail(EINVAL);
  sysfs_readlink(canon, text);
  return 0;
}

void gpio_describe(const VFile *vf, StatInfo *out) { describe_node(SysfsNode{vf->kind, vf->index}, vf->canon, out); }

bool gpio_file_stale(const VFile *vf) {
  if (vf->index < 0) return false;
  const Line *l = gpio_line(vf->index);
  return !l || l->gen != vf->line_gen;
}

ssize_t gpio_read(VFile *vf, void *buf, size_t len, uint64_t pos) {
  char text[96];
  StatInfo dev;
  int pin = vf->index;
  switch (vf->kind) {
    case FILE_GPIO_CHIP_BASE:
      snprintf(text, sizeof text, "%d\n", kernel().gpio_chips[pin].base);
      break;
    case FILE_GPIO_CHIP_NGPIO:
      snprintf(text, sizeof text, "%d\n", kernel().gpio_chips[pin].ngpio);
      break;
    case FILE_GPIO_CHIP_LABEL:
      snprintf(text, sizeof text, "%.40s\n", kernel().gpio_chips[pin].label.c_str());
      break;
    case FILE_GPIO_DIRECTION:
      strcpy(text, gpio_line(pin)->output ? "out\n" : "in\n");
      break;
    case FILE_GPIO_VALUE:
      strcpy(text, (gpio_line_value(pin) != 0) != gpio_line(pin)->active_low ? "1\n" : "0\n");
      vfile_drain(vf);  // every read of the value catches up with its edges
      break;
    case FILE_GPIO_EDGE:
      strcpy(text, kEdgeNames[gpio_line(pin)->edge]);
      strcat(text, "\n");
      break;
    case FILE_GPIO_ACTIVE_LOW:
      strcpy(text, gpio_line(pin)->active_low ? "1\n" : "0\n");
      break;
    case FILE_GPIO_UEVENT:
    case FILE_GPIO_CHIP_UEVENT:
      text[0] = 0;  // class devices without a device number
      break;
    case FILE_GPIO_BUS_DEV:
      cdev_describe(pin, &dev);
      snprintf(text, sizeof text, "%u:%u\n", major(dev.rdev), minor(dev.rdev));
      break;
    case FILE_GPIO_BUS_UEVENT:
      cdev_describe(pin, &dev);
      snprintf(text, sizeof text, "MAJOR=%u\nMINOR=%u\nDEVNAME=gpiochip%d\n%s", major(dev.rdev), minor(dev.rdev), pin,
               sysfs_chip_bound(pin) ? "DRIVER=gpio_stub_drv\n" : "");
      break;
    case FILE_POWER_ATTR: {
      PmState pm = pm_state(dir_of(dir_of(vf->canon).c_str()));
      switch (pin) {
        case POWER_ASYNC: strcpy(text, pm.async ? "enabled\n" : "disabled\n"); break;
        case POWER_CONTROL: strcpy(text, pm.forbidden ? "on\n" : "auto\n"); break;
        case POWER_RUNTIME_ENABLED: strcpy(text, pm.forbidden ? "disabled & forbidden\n" : "disabled\n"); break;
        case POWER_RUNTIME_STATUS: strcpy(text, "unsupported\n"); break;  // runtime PM never enabled
        case POWER_RUNTIME_USAGE: strcpy(text, pm.forbidden ? "1\n" : "0\n"); break;
        case POWER_AUTOSUSPEND_DELAY_MS: return fail(EIO);  // no autosuspend in use
        default: strcpy(text, "0\n");  // no children, no time accounted while disabled
      }
      break;
    }
    case FILE_BUS_ATTR:
      if (pin != BUS_DRIVERS_AUTOPROBE) return fail(EIO);
      strcpy(text, g_autoprobe_off ? "0\n" : "1\n");
      break;
    default:
      return fail(EIO);  // export and unexport have nothing to show
  }
  size_t n = strlen(text);
  if (pos >= n) return 0;
  size_t take = n - static_cast<size_t>(pos);
  if (take > len) take = len;
  memcpy(buf, text + pos, take);
  return static_cast<ssize_t>(take);
}

ssize_t gpio_write(VFile *vf, const void *buf, size_t len) {
  trace_gpio_write(vf->path, buf, len);
  if (len == 0) return 0;
  switch (vf->kind) {
    case FILE_GPIO_EXPORT: return write_export(buf, len);
    case FILE_GPIO_UNEXPORT: return write_unexport(buf, len);
    case FILE_GPIO_DIRECTION: return write_direction(vf->index, buf, len);
    case FILE_GPIO_VALUE: return write_value(vf->index, buf, len);
    case FILE_GPIO_EDGE: return write_edge(vf->index, buf, len);
    case FILE_GPIO_ACTIVE_LOW: return write_active_low(vf->index, buf, len);
    case FILE_GPIO_UEVENT:
    case FILE_GPIO_CHIP_UEVENT:
    case FILE_GPIO_BUS_UEVENT: return write_uevent(buf, len);
    case FILE_POWER_ATTR: return write_power(vf, buf, len);
    case FILE_BUS_ATTR: return write_bus(vf->index, buf, len);
    case FILE_DRIVER_ATTR: return write_driver(vf->index, buf, len);
    default: return fail(EISDIR);
  }
}

// ---- listing /sys/class/gpio ----------------------------------------------------

}  // namespace vsim
