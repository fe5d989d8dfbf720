// The sysfs GPIO tree under /sys/class/gpio, as the kernel's gpiolib-sysfs
// and kernfs give it.
//
//   export, unexport   write-only; take a line number (kstrtol: decimal, 0x
//                      hex or 0 octal, one trailing newline allowed)
//   gpioN/direction    "in\n" or "out\n"; takes "in", "out" (drives low),
//                      "high", "low"
//   gpioN/value        "0\n" or "1\n"; takes any integer on an output line
//                      (non-zero drives high), EPERM on an input
//   gpioN/edge         "none", "rising", "falling" or "both"
//   gpioN/active_low   "0\n" or "1\n"; takes any integer (non-zero: 1). While
//                      it is 1, value reads and writes the inverted level and
//                      "rising" and "falling" select the inverted edges, also
//                      for an edge already set; direction's "high" and "low"
//                      are physical levels. Each export starts at 0.
//   gpioN/uevent       reads empty; takes the kernel's action words
//                      ("add", "change"...)
//
// Of what a kernel's line directory also holds, the "device" and
// "subsystem" links and the "power" directory are not there: nothing a GPIO
// program needs is in them.
//
// Every attribute is a kernfs file: reads come from a buffer made at offset
// 0 (EOF after it), lseek takes SEEK_SET and SEEK_CUR only, poll always
// reports it readable and writable. A value file also reports POLLPRI and
// POLLERR once its line was notified since the file's last read: kernfs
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
#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpio_lines.h"

namespace vsim {

namespace {

const char *const kEdgeNames[] = {"none", "rising", "falling", "both"};

const char kExport[] = "export";
const char kUnexport[] = "unexport";
const char kDirection[] = "direction";
const char kValue[] = "value";
const char kEdgeFile[] = "edge";
const char kActiveLow[] = "active_low";
const char kUevent[] = "uevent";
const char *const kUeventActions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
const char kLinePrefix[] = "gpio";
const char kChipPrefix[] = "gpiochip";

const size_t kNumberBuf = 32;

bool edge_matches(int edge, int from, int to) {
  if (from == to) return false;
  switch (edge) {
    case EDGE_RISING: return to == 1;
    case EDGE_FALLING: return to == 0;
    case EDGE_BOTH: return true;
    default: return false;
  }
}

int fail(int err) {
  errno = err;
  return -1;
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

// "gpioN" with N as the kernel prints it; -1 otherwise.
int parse_line_dir(const char *s, size_t n) {
  size_t p = sizeof kLinePrefix - 1;
  if (n <= p || strncmp(s, kLinePrefix, p) != 0) return -1;
  if (s[p] == '0' && n > p + 1) return -1;
  long v = 0;
  for (size_t i = p; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
    if (v > kernel().gpio_max) return -1;
  }
  return static_cast<int>(v);
}

bool fault_for_line(int fault, int pin) {
  return fault_on(fault) && (fault_arg(fault) < 0 || fault_arg(fault) == pin);
}

// What a path below /sys/class/gpio names.
struct Node {
  int kind;  // 0: nothing there
  int pin;   // -1 for the files at the top
};

// "gpiochipB" of one of the chips: its index; -1 otherwise (always without
// legacy sysfs GPIO).
int parse_chip_dir(const char *s, size_t n) {
  const KernelSettings &k = kernel();
  if (!k.gpio_sysfs) return -1;
  for (int i = 0; i < k.gpio_chip_count; i++) {
    std::string name = numbered_name(kChipPrefix, k.gpio_chips[i].base);
    if (name.size() == n && strncmp(s, name.c_str(), n) == 0) return i;
  }
  return -1;
}

Node lookup_chip(int chip, const char *slash) {
  if (!slash) return {FILE_GPIO_CHIPDIR, chip};
  const char *name = slash + 1;
  if (strcmp(name, "base") == 0) return {FILE_GPIO_CHIP_BASE, chip};
  if (strcmp(name, "label") == 0) return {FILE_GPIO_CHIP_LABEL, chip};
  if (strcmp(name, "ngpio") == 0) return {FILE_GPIO_CHIP_NGPIO, chip};
  return {0, -1};
}

Node lookup(const char *rel) {
  if (!*rel) return {FILE_GPIO_DIR, -1};
  bool legacy = kernel().gpio_sysfs;
  if (legacy && strcmp(rel, kExport) == 0) return {FILE_GPIO_EXPORT, -1};
  if (legacy && strcmp(rel, kUnexport) == 0) return {FILE_GPIO_UNEXPORT, -1};
  const char *slash = strchr(rel, '/');
  size_t dir_len = slash ? static_cast<size_t>(slash - rel) : strlen(rel);
  int chip = parse_chip_dir(rel, dir_len);
  if (chip >= 0) return lookup_chip(chip, slash);
  int pin = parse_line_dir(rel, dir_len);
  if (pin < 0 || !gpio_line(pin) || !gpio_line(pin)->exported) return {0, -1};
  if (!slash) return {FILE_GPIO_DIR, pin};
  const char *name = slash + 1;
  if (strcmp(name, kDirection) == 0) return {FILE_GPIO_DIRECTION, pin};
  if (strcmp(name, kValue) == 0) return {FILE_GPIO_VALUE, pin};
  if (strcmp(name, kEdgeFile) == 0 && !fault_for_line(VBOARD_FAULT_NO_EDGE_FILE, pin))
    return {FILE_GPIO_EDGE, pin};
  if (strcmp(name, kActiveLow) == 0) return {FILE_GPIO_ACTIVE_LOW, pin};
  if (strcmp(name, kUevent) == 0) return {FILE_GPIO_UEVENT, pin};
  return {0, -1};
}

// udev has not yet made a fresh line's direction and value files accessible.
bool still_locked(const Node &n) {
  if (n.kind != FILE_GPIO_DIRECTION && n.kind != FILE_GPIO_VALUE) return false;
  if (!fault_on(VBOARD_FAULT_SLOW_EXPORT)) return false;
  uint64_t ready = gpio_line(n.pin)->exported_at_us + static_cast<uint64_t>(fault_arg(VBOARD_FAULT_SLOW_EXPORT)) * 1000u;
  return now_us() < ready;
}

int write_export(const void *buf, size_t len) {
  long n;
  if (!parse_long(buf, len, &n) || n < 0 || !gpio_line_on_chip(static_cast<int>(n))) return fail(EINVAL);
  int pin = static_cast<int>(n);
  Line &l = *gpio_line(pin);
  if (gpio_line_busy(pin) || fault_for_line(VBOARD_FAULT_EXPORT, pin)) return fail(EBUSY);
  l.exported = true;
  l.output = false;
  l.out_level = 0;
  l.edge = EDGE_NONE;
  l.active_low = false;
  l.gen++;
  l.exported_at_us = now_us();
  l.level = gpio_line_value(pin);
  gpio_line_changed(pin);
  return static_cast<int>(len);
}

int write_unexport(const void *buf, size_t len) {
  long n;
  if (!parse_long(buf, len, &n) || n < 0 || !gpio_line(static_cast<int>(n))) return fail(EINVAL);
  int pin = static_cast<int>(n);
  Line &l = *gpio_line(pin);
  if (!l.exported) return fail(EINVAL);
  l.exported = false;
  l.output = false;
  l.edge = EDGE_NONE;
  l.gen++;
  gpio_line_changed(pin);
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
      gpio_line(pin)->edge = e;
      return static_cast<int>(len);
    }
  return fail(EINVAL);
}

}  // namespace

void sysfs_line_changed(int pin, const Line &l, int from, int to) {
  int inv = l.active_low ? 1 : 0;  // edges are those of the value file
  if (!l.exported || l.output || !edge_matches(l.edge, from ^ inv, to ^ inv)) return;
  vfile_each([pin](VFile *vf) {
    if (vf->kind == FILE_GPIO_VALUE && vf->index == pin && !vfile_stale(vf)) vfile_notify(vf);
  });
}

void gpio_sysfs_reset() { wake_all_pollers(); }

int gpio_open_file(const char *rel, int flags) {
  Node n = lookup(rel);
  if (!n.kind) return fail((flags & O_CREAT) ? EACCES : ENOENT);
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fail(EEXIST);
  if (n.kind == FILE_GPIO_DIR || n.kind == FILE_GPIO_CHIPDIR) {
    if ((flags & O_ACCMODE) != O_RDONLY) return fail(EISDIR);
  } else if (flags & O_DIRECTORY) {
    return fail(ENOTDIR);
  }
  if (still_locked(n)) return fail(EACCES);
  if (n.kind >= FILE_GPIO_CHIP_BASE && (flags & O_ACCMODE) != O_RDONLY) return fail(EACCES);  // 0444
  char path[64];
  strcpy(path, "/sys/class/gpio/");
  strncat(path, rel, sizeof path - strlen(path) - 1);
  VFile *vf = vfile_new(n.kind, n.pin, flags, path);
  if (!vf) return -1;
  if (n.pin >= 0) vf->line_gen = gpio_line(n.pin)->gen;
  if (n.kind == FILE_GPIO_VALUE) vfile_notify(vf);  // kernfs: notified until the first read
  return vf->fd.load();
}

int gpio_access(const char *rel, int mode) {
  Node n = lookup(rel);
  if (!n.kind) return fail(ENOENT);
  if ((mode & (R_OK | W_OK)) && still_locked(n)) return fail(EACCES);
  return 0;
}

// sysfs: attributes are 4096-byte regular files, export and unexport
// write-only; gpioN in /sys/class/gpio is a symbolic link to the line's
// directory.
void gpio_describe(int kind, int pin, bool follow, StatInfo *out) {
  const uint64_t kInodeBase = 0x47500000;  // stable, distinct numbers per file
  memset(out, 0, sizeof *out);
  out->nlink = 1;
  out->ino = kInodeBase + static_cast<uint64_t>(pin + 1) * 16 + static_cast<uint64_t>(kind);
  if (kind == FILE_GPIO_DIR || kind == FILE_GPIO_CHIPDIR) {
    out->mode = ((pin >= 0 || kind == FILE_GPIO_CHIPDIR) && !follow) ? (S_IFLNK | 0777) : (S_IFDIR | 0755);
    out->nlink = 2;
    return;
  }
  out->size = 4096;
  if (kind >= FILE_GPIO_CHIP_BASE) {
    out->mode = S_IFREG | 0444;
    return;
  }
  out->mode = (kind == FILE_GPIO_EXPORT || kind == FILE_GPIO_UNEXPORT) ? (S_IFREG | 0200) : (S_IFREG | 0644);
}

int gpio_stat(const char *rel, bool follow, StatInfo *out) {
  Node n = lookup(rel);
  if (!n.kind) return fail(ENOENT);
  gpio_describe(n.kind, n.pin, follow, out);
  return 0;
}

bool gpio_file_stale(const VFile *vf) {
  if (vf->index < 0) return false;
  const Line *l = gpio_line(vf->index);
  return !l || l->gen != vf->line_gen;
}

ssize_t gpio_read(VFile *vf, void *buf, size_t len, uint64_t pos) {
  char text[48];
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
      if (pos == 0) vfile_drain(vf);  // the read that shows the value catches up
      break;
    case FILE_GPIO_EDGE:
      strcpy(text, kEdgeNames[gpio_line(pin)->edge]);
      strcat(text, "\n");
      break;
    case FILE_GPIO_ACTIVE_LOW:
      strcpy(text, gpio_line(pin)->active_low ? "1\n" : "0\n");
      break;
    case FILE_GPIO_UEVENT:
      text[0] = 0;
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
    case FILE_GPIO_UEVENT: return write_uevent(buf, len);
    default: return fail(EISDIR);
  }
}

// ---- listing /sys/class/gpio ----------------------------------------------------

namespace {

// Appends one getdents64 record; false when it does not fit.
bool put_dirent(char *buf, size_t len, size_t *used, uint64_t ino, int64_t next, unsigned char type,
                const std::string &name) {
  size_t head = offsetof(struct dirent64, d_name);
  size_t reclen = (head + name.size() + 1 + 7) & ~static_cast<size_t>(7);
  if (*used + reclen > len) return false;
  struct dirent64 d;
  memset(&d, 0, sizeof d);
  d.d_ino = ino;
  d.d_off = next;
  d.d_reclen = static_cast<unsigned short>(reclen);
  d.d_type = type;
  memset(buf + *used, 0, reclen);
  memcpy(buf + *used, &d, head);
  memcpy(buf + *used + head, name.c_str(), name.size());
  *used += reclen;
  return true;
}

}  // namespace

// The top directory lists ".", "..", and with legacy sysfs GPIO export,
// unexport, one gpiochipB per chip and one gpioN per exported line; the file
// position counts the entries given so far. Other directories list nothing
// here.
ssize_t gpio_list_dir(VFile *vf, void *buf, size_t len) {
  if (vf->kind != FILE_GPIO_DIR && vf->kind != FILE_GPIO_CHIPDIR) return fail(ENOTDIR);
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> all;
  if (vf->kind == FILE_GPIO_DIR && vf->index < 0) {
    all.push_back({".", DT_DIR});
    all.push_back({"..", DT_DIR});
    const KernelSettings &k = kernel();
    if (k.gpio_sysfs) {
      all.push_back({kExport, DT_REG});
      all.push_back({kUnexport, DT_REG});
      for (int i = 0; i < k.gpio_chip_count; i++)
        all.push_back({numbered_name(kChipPrefix, k.gpio_chips[i].base), DT_LNK});
    }
    for (int pin = 0; pin < gpio_line_count(); pin++)
      if (gpio_line(pin)->exported) all.push_back({numbered_name(kLinePrefix, pin), DT_LNK});
  }
  size_t used = 0;
  char *out = static_cast<char *>(buf);
  for (size_t i = static_cast<size_t>(vf->pos); i < all.size(); i++) {
    if (!put_dirent(out, len, &used, 0x47600000u + i, static_cast<int64_t>(i + 1), all[i].type, all[i].name)) {
      if (used == 0) return fail(EINVAL);  // not even one record fits
      break;
    }
    vf->pos = i + 1;
  }
  return static_cast<ssize_t>(used);
}

}  // namespace vsim
