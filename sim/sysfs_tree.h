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

}  // namespace vsim

#endif
