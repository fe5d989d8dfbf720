// Where the board's GPIO objects sit in sysfs, as the kernel's driver core
// and gpiolib lay them out:
//
//   P = /sys/devices/platform/soc/3f200000.gpio   the header chip's platform
//       device (fe200000.gpio for pinctrl-bcm2711); a further chip i's is
//       /sys/devices/platform/gpio.i
//   P/gpiochipN/               the chip on the gpio bus: dev ("MAJOR:MINOR" of
//                              /dev/gpiochipN), driver -> gpiolib's stub driver,
//                              power/, subsystem -> the bus, uevent; gpio/ while
//                              one of its lines is exported
//   P/gpio/gpiochipB/          its legacy sysfs class device: base, device -> P,
//                              label, ngpio, power/, subsystem, uevent
//   P/gpiochipN/gpio/gpioL/    an exported line: active_low, device ->
//                              gpiochipN, direction, edge, power/, subsystem,
//                              uevent, value
//   /sys/class/gpio/           export, unexport and links to the class devices
//   /sys/bus/gpio/devices/gpiochipN, /sys/dev/char/MAJOR:MINOR
//                              links to P/gpiochipN
//
// Links are followed here, as the kernel's path walk follows them, so every
// spelling of a file reaches one node. Of the power directories only the
// directory is played (it lists nothing); the stub driver lists its chips.
#include <dirent.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "faults.h"
#include "gpio_cdev.h"
#include "gpio_lines.h"
#include "settings.h"
#include "sysfs_tree.h"

namespace vsim {

namespace {

const char kClass[] = "/sys/class/gpio";
const char kBus[] = "/sys/bus/gpio";
const char kBusDevices[] = "/sys/bus/gpio/devices";
const char kBusDrivers[] = "/sys/bus/gpio/drivers";
// gpiolib's stub driver, which binds every chip described by the device tree.
const char kStubDriver[] = "/sys/bus/gpio/drivers/gpio_stub_drv";
const char kDevChar[] = "/sys/dev/char";
const char kPlatform[] = "/sys/devices/platform/";

const char kChipPrefix[] = "gpiochip";
const char kLinePrefix[] = "gpio";
const char kClassSubdir[] = "gpio";  // where a device's class devices of gpio sit

// The names in each kind of directory, in the order they are listed.
const char *const kLineFiles[] = {"active_low", "device", "direction", "edge", "power", "subsystem", "uevent", "value"};
const char *const kChipFiles[] = {"base", "device", "label", "ngpio", "power", "subsystem", "uevent"};
const char *const kBusChipFiles[] = {"dev", "driver", "power", "subsystem", "uevent"};
const char kPower[] = "power";
const char kDevice[] = "device";
const char kSubsystem[] = "subsystem";
const char kDriver[] = "driver";

std::string dirname_of(const std::string &p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

std::string basename_of(const std::string &p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

int chip_count() { return kernel().gpio_chip_count; }

std::string chip_parent(int chip) {
  if (chip == 0)
    return kernel().gpio_chips[0].label == "pinctrl-bcm2711" ? "/sys/devices/platform/soc/fe200000.gpio"
                                                               : "/sys/devices/platform/soc/3f200000.gpio";
  return numbered_name("/sys/devices/platform/gpio.", chip);
}

std::string chip_device(int chip) { return chip_parent(chip) + "/" + numbered_name(kChipPrefix, chip); }

std::string chip_class_dir(int chip) {
  return chip_parent(chip) + "/" + kClassSubdir + "/" + numbered_name(kChipPrefix, kernel().gpio_chips[chip].base);
}

int chip_of_line(int pin) {
  const KernelSettings &k = kernel();
  for (int i = 0; i < k.gpio_chip_count; i++)
    if (pin >= k.gpio_chips[i].base && pin < k.gpio_chips[i].base + k.gpio_chips[i].ngpio) return i;
  return -1;
}

bool exported(int pin) {
  const Line *l = gpio_line(pin);
  return l && l->exported;
}

std::string line_dir(int pin) {
  return chip_device(chip_of_line(pin)) + "/" + kClassSubdir + "/" + numbered_name(kLinePrefix, pin);
}

bool chip_has_exported_line(int chip) {
  const GpioChip &c = kernel().gpio_chips[chip];
  for (int pin = c.base; pin < c.base + c.ngpio; pin++)
    if (exported(pin)) return true;
  return false;
}

// "prefixN" with N as the kernel prints it, N <= max; -1 otherwise.
long parse_numbered(const std::string &s, const char *prefix, long max) {
  size_t p = strlen(prefix);
  if (s.size() <= p || s.compare(0, p, prefix) != 0) return -1;
  if (s[p] == '0' && s.size() > p + 1) return -1;
  long v = 0;
  for (size_t i = p; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
    if (v > max) return -1;
  }
  return v;
}

// An exported line named "gpioN"; -1 otherwise.
int exported_line_named(const std::string &name) {
  long pin = parse_numbered(name, kLinePrefix, kernel().gpio_max);
  return pin >= 0 && exported(static_cast<int>(pin)) && chip_of_line(static_cast<int>(pin)) >= 0
             ? static_cast<int>(pin)
             : -1;
}

// The chip whose legacy entry is "gpiochipB" (B its base); -1 otherwise.
int chip_of_class_name(const std::string &name) {
  if (!kernel().gpio_sysfs) return -1;
  for (int i = 0; i < chip_count(); i++)
    if (name == numbered_name(kChipPrefix, kernel().gpio_chips[i].base)) return i;
  return -1;
}

// The chip "gpiochipN" of the bus; -1 otherwise.
int chip_of_bus_name(const std::string &name) {
  long n = parse_numbered(name, kChipPrefix, chip_count() - 1);
  return static_cast<int>(n);
}

// The chip whose device number is "MAJOR:MINOR"; -1 otherwise.
int chip_of_devnum(const std::string &name) {
  for (int i = 0; i < chip_count(); i++) {
    StatInfo info;
    cdev_describe(i, &info);
    if (name == numbered_name("", major(info.rdev)) + ":" + numbered_name("", minor(info.rdev))) return i;
  }
  return -1;
}

SysfsNode node(int kind, int index) { return SysfsNode{kind, index}; }

// A directory between /sys/devices/platform and a chip's platform device
// (the soc bus): the board's, as the device below it is.
bool above_a_parent(const std::string &p) {
  if (p.size() <= sizeof kPlatform - 1) return false;
  for (int i = 0; i < chip_count(); i++) {
    std::string parent = chip_parent(i);
    if (parent.size() > p.size() && parent.compare(0, p.size(), p) == 0 && parent[p.size()] == '/') return true;
  }
  return false;
}

// What `p` names, not counting links.
SysfsNode lookup_plain(const std::string &p) {
  const KernelSettings &k = kernel();
  if (p == kClass) return node(FILE_GPIO_DIR, -1);
  if (k.gpio_sysfs && p == std::string(kClass) + "/export") return node(FILE_GPIO_EXPORT, -1);
  if (k.gpio_sysfs && p == std::string(kClass) + "/unexport") return node(FILE_GPIO_UNEXPORT, -1);
  if (p == kBus || p == kBusDevices || p == kBusDrivers || p == kStubDriver) return node(FILE_SYSFS_DIR, -1);
  if (!starts_with(p, kPlatform)) return node(0, -1);
  if (above_a_parent(p)) return node(FILE_SYSFS_DIR, -1);
  for (int i = 0; i < chip_count(); i++) {
    std::string parent = chip_parent(i);
    if (p == parent) return node(FILE_SYSFS_DIR, -1);
    if (k.gpio_sysfs && p == parent + "/" + kClassSubdir) return node(FILE_SYSFS_DIR, -1);
    std::string cdir = chip_class_dir(i);
    if (k.gpio_sysfs && starts_with(p, cdir.c_str())) {
      std::string rest = p.substr(cdir.size());
      if (rest.empty()) return node(FILE_GPIO_CHIPDIR, i);
      if (rest == "/base") return node(FILE_GPIO_CHIP_BASE, i);
      if (rest == "/label") return node(FILE_GPIO_CHIP_LABEL, i);
      if (rest == "/ngpio") return node(FILE_GPIO_CHIP_NGPIO, i);
      if (rest == "/uevent") return node(FILE_GPIO_CHIP_UEVENT, i);
      if (rest == "/power") return node(FILE_SYSFS_DIR, -1);
      return node(0, -1);
    }
    std::string dev = chip_device(i);
    if (!starts_with(p, dev.c_str())) continue;
    std::string rest = p.substr(dev.size());
    if (rest.empty() || rest == "/power") return node(FILE_SYSFS_DIR, -1);
    if (rest == "/dev") return node(FILE_GPIO_BUS_DEV, i);
    if (rest == "/uevent") return node(FILE_GPIO_BUS_UEVENT, i);
    std::string sub = std::string("/") + kClassSubdir;
    if (rest == sub) return chip_has_exported_line(i) ? node(FILE_SYSFS_DIR, -1) : node(0, -1);
    if (!starts_with(rest, (sub + "/").c_str())) return node(0, -1);
    rest = rest.substr(sub.size() + 1);
    size_t slash = rest.find('/');
    int pin = exported_line_named(rest.substr(0, slash));
    if (pin < 0 || chip_of_line(pin) != i) return node(0, -1);
    if (slash == std::string::npos) return node(FILE_GPIO_DIR, pin);
    std::string name = rest.substr(slash + 1);
    if (name == "direction") return node(FILE_GPIO_DIRECTION, pin);
    if (name == "value") return node(FILE_GPIO_VALUE, pin);
    if (name == "edge" && !fault_on_line(VBOARD_FAULT_NO_EDGE_FILE, pin)) return node(FILE_GPIO_EDGE, pin);
    if (name == "active_low") return node(FILE_GPIO_ACTIVE_LOW, pin);
    if (name == "uevent") return node(FILE_GPIO_UEVENT, pin);
    if (name == kPower) return node(FILE_SYSFS_DIR, -1);
    return node(0, -1);
  }
  return node(0, -1);
}

// Where the board's link at `p` points (an absolute path); false when `p`
// is no link of the board's.
bool link_target(const std::string &p, std::string *target) {
  std::string dir = dirname_of(p), name = basename_of(p);
  int n;
  if (dir == kClass) {
    if ((n = chip_of_class_name(name)) >= 0) return *target = chip_class_dir(n), true;
    if ((n = exported_line_named(name)) >= 0) return *target = line_dir(n), true;
    return false;
  }
  if (dir == kBusDevices || dir == kStubDriver)
    return (n = chip_of_bus_name(name)) >= 0 ? (*target = chip_device(n), true) : false;
  if (dir == kDevChar) return (n = chip_of_devnum(name)) >= 0 ? (*target = chip_device(n), true) : false;
  if (name != kDevice && name != kSubsystem && name != kDriver) return false;
  SysfsNode in = lookup_plain(dir);
  if (in.kind == FILE_GPIO_CHIPDIR && name != kDriver) return *target = name == kDevice ? chip_parent(in.index) : kClass, true;
  if (in.kind == FILE_GPIO_DIR && in.index >= 0 && name != kDriver)
    return *target = name == kDevice ? chip_device(chip_of_line(in.index)) : kClass, true;
  if (name == kDriver) {
    for (int i = 0; i < chip_count(); i++)
      if (dir == chip_device(i)) return *target = kStubDriver, true;
    return false;
  }
  for (int i = 0; i < chip_count(); i++)
    if (dir == chip_device(i) && name == kSubsystem) return *target = kBus, true;
  return false;
}

void add(std::vector<DirEntry> *out, const std::string &dir, const std::string &name, unsigned char type) {
  out->push_back(DirEntry{name, type, sysfs_inode(dir + "/" + name)});
}

unsigned char type_of(const std::string &p) {
  std::string target;
  if (link_target(p, &target)) return DT_LNK;
  int kind = lookup_plain(p).kind;
  return kind == FILE_GPIO_DIR || kind == FILE_GPIO_CHIPDIR || kind == FILE_SYSFS_DIR ? DT_DIR : DT_REG;
}

void add_names(std::vector<DirEntry> *out, const std::string &dir, const char *const *names, size_t count) {
  for (size_t i = 0; i < count; i++) {
    std::string p = dir + "/" + names[i];
    std::string target;
    if (link_target(p, &target) || lookup_plain(p).kind) add(out, dir, names[i], type_of(p));
  }
}

}  // namespace

bool sysfs_owns(const char *path) {
  if (kernel_gpio()) return false;  // the kernel's own
  std::string p(path);
  auto under = [&p](const char *root) {
    size_t n = strlen(root);
    return p.compare(0, n, root) == 0 && (p.size() == n || p[n] == '/');
  };
  if (under(kClass) || under(kBus)) return true;
  if (under(kDevChar)) {  // only the board's chips: the host's other devices stay
    if (p.size() < sizeof kDevChar) return false;
    std::string name = p.substr(sizeof kDevChar);
    return chip_of_devnum(name.substr(0, name.find('/'))) >= 0;
  }
  for (int i = 0; i < chip_count(); i++)
    if (under(chip_parent(i).c_str())) return true;
  return above_a_parent(p);
}

std::string sysfs_resolve(const char *path, bool follow, int *links) {
  std::string done;
  const char *p = path;
  *links = 0;
  while (*p) {
    while (*p == '/') p++;
    const char *end = strchr(p, '/');
    std::string part = end ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
    p = end ? end : p + part.size();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = dirname_of(done.empty() ? "/" : done);
      if (done == "/") done.clear();
      continue;
    }
    done += "/" + part;
    bool last = *p == 0 || strspn(p, "/") == strlen(p);
    std::string target;
    if ((!last || follow) && link_target(done, &target)) {
      done = target;
      ++*links;
    }
  }
  return done.empty() ? "/" : done;
}

SysfsNode sysfs_lookup(const std::string &canon) {
  std::string target;
  if (link_target(canon, &target)) return node(FILE_SYSFS_LINK, -1);
  return lookup_plain(canon);
}

bool sysfs_readlink(const std::string &canon, std::string *text) {
  std::string target;
  if (!link_target(canon, &target)) return false;
  // As the kernel writes a link: up from the link's directory until that is
  // an ancestor of the target's parent, then down to the target.
  std::string base = dirname_of(canon), parent = dirname_of(target), up;
  while (base != "/" && !(parent == base || starts_with(parent, (base + "/").c_str()))) {
    up += "../";
    base = dirname_of(base);
  }
  *text = up + target.substr(base == "/" ? 1 : base.size() + 1);
  return true;
}

bool sysfs_list(const std::string &dir, std::vector<DirEntry> *out) {
  SysfsNode n = lookup_plain(dir);
  if (n.kind != FILE_GPIO_DIR && n.kind != FILE_GPIO_CHIPDIR && n.kind != FILE_SYSFS_DIR) return false;
  out->push_back(DirEntry{".", DT_DIR, sysfs_inode(dir)});
  out->push_back(DirEntry{"..", DT_DIR, sysfs_inode(dirname_of(dir))});
  const KernelSettings &k = kernel();
  if (dir == kClass) {
    if (k.gpio_sysfs) {
      add(out, dir, "export", DT_REG);
      add(out, dir, "unexport", DT_REG);
      for (int i = 0; i < chip_count(); i++) add(out, dir, numbered_name(kChipPrefix, k.gpio_chips[i].base), DT_LNK);
    }
    for (int pin = 0; pin < gpio_line_count(); pin++)
      if (exported(pin) && chip_of_line(pin) >= 0) add(out, dir, numbered_name(kLinePrefix, pin), DT_LNK);
    return true;
  }
  if (n.kind == FILE_GPIO_DIR) return add_names(out, dir, kLineFiles, sizeof kLineFiles / sizeof *kLineFiles), true;
  if (n.kind == FILE_GPIO_CHIPDIR) return add_names(out, dir, kChipFiles, sizeof kChipFiles / sizeof *kChipFiles), true;
  if (dir == kBus) {
    add(out, dir, "devices", DT_DIR);
    add(out, dir, "drivers", DT_DIR);
    return true;
  }
  if (dir == kBusDevices || dir == kStubDriver) {
    for (int i = 0; i < chip_count(); i++) add(out, dir, numbered_name(kChipPrefix, i), DT_LNK);
    return true;
  }
  if (dir == kBusDrivers) {
    add(out, dir, basename_of(kStubDriver), DT_DIR);
    return true;
  }
  for (int i = 0; i < chip_count(); i++) {
    std::string parent = chip_parent(i), dev = chip_device(i);
    if (above_a_parent(dir) && parent.compare(0, dir.size() + 1, dir + "/") == 0) {
      std::string child = parent.substr(dir.size() + 1);
      child = child.substr(0, child.find('/'));
      bool seen = false;
      for (const DirEntry &e : *out) seen = seen || e.name == child;
      if (!seen) add(out, dir, child, DT_DIR);
    } else if (dir == parent) {
      if (k.gpio_sysfs) add(out, dir, kClassSubdir, DT_DIR);
      add(out, dir, numbered_name(kChipPrefix, i), DT_DIR);
    } else if (dir == parent + "/" + kClassSubdir) {
      add(out, dir, numbered_name(kChipPrefix, k.gpio_chips[i].base), DT_DIR);
    } else if (dir == dev) {
      add_names(out, dir, kBusChipFiles, sizeof kBusChipFiles / sizeof *kBusChipFiles);
      if (chip_has_exported_line(i)) add(out, dir, kClassSubdir, DT_DIR);
    } else if (dir == dev + "/" + kClassSubdir) {
      const GpioChip &c = k.gpio_chips[i];
      for (int pin = c.base; pin < c.base + c.ngpio; pin++)
        if (exported(pin)) add(out, dir, numbered_name(kLinePrefix, pin), DT_DIR);
    }
  }
  return true;  // a power directory, the bus's drivers: nothing in them
}

uint64_t sysfs_inode(const std::string &canon) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a: a stable number per path
  for (unsigned char c : canon) h = (h ^ c) * 1099511628211ull;
  return (h & 0xffffffu) | 0x47000000u;
}

}  // namespace vsim
