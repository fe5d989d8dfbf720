// Where the board's sysfs files sit and the links between them
// (sysfs_tree.cpp).
#ifndef VOSTEL_SIM_SYSFS_TREE_H
#define VOSTEL_SIM_SYSFS_TREE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "vfiles.h"

namespace vsim {

struct SysfsNode {
  int kind;   // a FileKind; 0: nothing there
  int index;  // line, chip or -1, as the kind has it
};
// Whether `path` (normalised, absolute) lies in a part of sysfs the board plays.
bool sysfs_owns(const char *path);
// `path` with ".", ".." and the board's links resolved (the last component's
// link only when `follow`); *links: how many links were followed.
std::string sysfs_resolve(const char *path, bool follow, int *links);
SysfsNode sysfs_lookup(const std::string &canon);
// The text of the board's link at `canon`, as readlink gives it.
bool sysfs_readlink(const std::string &canon, std::string *text);
// The entries of directory `canon`, "." and ".." first; false: no directory.
bool sysfs_list(const std::string &canon, std::vector<DirEntry> *out);
uint64_t sysfs_inode(const std::string &canon);

// The PM files every device has (no driver of these devices gives it
// runtime PM callbacks, so the PM core's defaults show; Debian's kernels
// have CONFIG_PM_ADVANCED_DEBUG, which adds async, runtime_active_kids,
// runtime_enabled and runtime_usage), the gpio bus's own files and the stub
// driver's.
enum PowerAttr { POWER_ASYNC, POWER_AUTOSUSPEND_DELAY_MS, POWER_CONTROL, POWER_RUNTIME_ACTIVE_KIDS,
                 POWER_RUNTIME_ACTIVE_TIME, POWER_RUNTIME_ENABLED, POWER_RUNTIME_STATUS,
                 POWER_RUNTIME_SUSPENDED_TIME, POWER_RUNTIME_USAGE, POWER_ATTR_COUNT };
enum BusAttr { BUS_DRIVERS_AUTOPROBE, BUS_DRIVERS_PROBE, BUS_UEVENT, BUS_ATTR_COUNT };
enum DriverAttr { DRIVER_BIND, DRIVER_UNBIND, DRIVER_UEVENT, DRIVER_ATTR_COUNT };
// Their modes, as the kernel's attributes have them.
uint32_t sysfs_attr_mode(int kind, int index);
// Whether the stub driver is bound to chip `chip` (bind and unbind change it).
bool sysfs_chip_bound(int chip);
void sysfs_bind(int chip, bool bound);
void sysfs_tree_reset();
// The number of subdirectories of directory `canon`.
int sysfs_subdirs(const std::string &canon);
// The name of chip `chip`'s entry in /sys/dev/char ("MAJOR:MINOR").
std::string sysfs_devnum(int chip);

}  // namespace vsim

#endif
