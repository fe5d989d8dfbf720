// Listings of the board's directories, whichever way a program asks:
// getdents64 on a descriptor, or a directory stream (opendir, fdopendir,
// readdir, scandir, glob) that the libc wrappers make here.
//
// The sysfs directories are wholly the board's. /dev is the host's, amended:
// the host's own gpiochip* and spidev* entries are left out and the board's
// devices put in, as their character devices. A board that leaves GPIO to
// the kernel lists the kernel's chips and its own spidev devices.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gpio_cdev.h"
#include "lock.h"
#include "settings.h"
#include "spidev.h"
#include "sysfs_tree.h"
#include "vfs.h"
#include "vfs_shared.h"

namespace vsim {

using vfs::ErrnoKeeper;

namespace {

const char kDev[] = "/dev";
const char kDevChar[] = "/sys/dev/char";
const char kChipPrefix[] = "gpiochip";  // the board's, never the host's (unless
const char kSpiPrefix[] = "spidev";     // the board leaves GPIO to the kernel)

bool board_device_name(const char *name) {
  if (strncmp(name, kSpiPrefix, sizeof kSpiPrefix - 1) == 0) return true;
  return !kernel_gpio() && strncmp(name, kChipPrefix, sizeof kChipPrefix - 1) == 0;
}

// Identity of a file, through the system call: the board's code never calls
// the stat functions it wraps.
bool identity(int dirfd, const char *path, int flags, uint64_t *dev, uint64_t *ino) {
  struct statx st;
  if (real().syscall(SYS_statx, dirfd, path, flags, STATX_INO, &st) != 0) return false;
  *dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  *ino = st.stx_ino;
  return true;
}

// The entries of the host's directory `fd` that `board_plays` does not
// claim for the board.
template <typename Claim>
void list_host_entries(int fd, std::vector<DirEntry> *out, Claim board_plays) {
  alignas(8) char buf[8192];
  for (;;) {
    long n = real().syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + at);
      at += d->d_reclen;
      if (!board_plays(d->d_name)) out->push_back(DirEntry{d->d_name, d->d_type, d->d_ino});
    }
  }
}

// The host's /dev entries, less those the board plays; then the board's.
void list_dev(int fd, std::vector<DirEntry> *out) {
  list_host_entries(fd, out, [](const char *name) { return board_device_name(name); });
  const KernelSettings &k = kernel();
  StatInfo info;
  for (int i = 0; i < (kernel_gpio() ? 0 : k.gpio_chip_count); i++) {
    cdev_describe(i, &info);
    out->push_back(DirEntry{numbered_name("gpiochip", i), DT_CHR, info.ino});
  }
  const size_t dir_len = sizeof kDev - 1;
  for (int i = 0; i < k.spi_count; i++) {
    const std::string &p = k.spi_paths[i];
    if (p.compare(0, dir_len, kDev) != 0 || p.size() <= dir_len + 1 || p[dir_len] != '/') continue;
    if (p.find('/', dir_len + 1) != std::string::npos) continue;  // below a subdirectory
    spidev_describe(i, &info);
    out->push_back(DirEntry{p.substr(dir_len + 1), DT_CHR, info.ino});
  }
}

// The host's /sys/dev/char, less any entry under a number of the board's
// chips; then the board's chips' links.
void list_dev_char(int fd, std::vector<DirEntry> *out) {
  std::string ours[sizeof(KernelSettings::gpio_chips) / sizeof(GpioChip)];
  int count = kernel_gpio() ? 0 : kernel().gpio_chip_count;
  for (int i = 0; i < count; i++) ours[i] = sysfs_devnum(i);
  list_host_entries(fd, out, [&](const char *name) {
    for (int i = 0; i < count; i++)
      if (ours[i] == name) return true;
    return false;
  });
  for (int i = 0; i < count; i++)
    out->push_back(DirEntry{ours[i], DT_LNK, sysfs_inode(std::string(kDevChar) + "/" + ours[i])});
}

// The host's directories whose listing the board amends.
enum Amended { AMEND_NONE, AMEND_DEV, AMEND_DEV_CHAR };

Amended amended_fd(int fd) {
  uint64_t dev, ino, want_dev, want_ino;
  if (!identity(fd, "", AT_EMPTY_PATH, &dev, &ino)) return AMEND_NONE;
  if (identity(AT_FDCWD, kDev, 0, &want_dev, &want_ino) && dev == want_dev && ino == want_ino) return AMEND_DEV;
  if (!kernel_gpio() && identity(AT_FDCWD, kDevChar, 0, &want_dev, &want_ino) && dev == want_dev && ino == want_ino)
    return AMEND_DEV_CHAR;
  return AMEND_NONE;
}

void list_amended(Amended which, int fd, std::vector<DirEntry> *out) {
  if (which == AMEND_DEV)
    list_dev(fd, out);
  else
    list_dev_char(fd, out);
}

// getdents64 on a real descriptor of /dev: the amended listing, made when
// the descriptor is at its start and handed out from there.
struct DevListing {
  int fd;  // -1 while free
  std::vector<DirEntry> entries;
  size_t next;
};
std::vector<DevListing> *g_dev_listings;

// Appends one getdents64 record; false when it does not fit.
bool put_dirent(char *buf, size_t len, size_t *used, const DirEntry &e, int64_t next) {
  size_t head = offsetof(struct dirent64, d_name);
  size_t reclen = (head + e.name.size() + 1 + 7) & ~static_cast<size_t>(7);
  if (*used + reclen > len) return false;
  struct dirent64 d;
  memset(&d, 0, sizeof d);
  d.d_ino = e.ino;
  d.d_off = next;
  d.d_reclen = static_cast<unsigned short>(reclen);
  d.d_type = e.type;
  memset(buf + *used, 0, reclen);
  memcpy(buf + *used, &d, head);
  memcpy(buf + *used + head, e.name.c_str(), e.name.size());
  *used += reclen;
  return true;
}

// Records from entries[*next] on; the position counts the entries given.
ssize_t put_entries(const std::vector<DirEntry> &all, uint64_t *next, void *buf, size_t len) {
  size_t used = 0;
  char *out = static_cast<char *>(buf);
  for (size_t i = static_cast<size_t>(*next); i < all.size(); i++) {
    if (!put_dirent(out, len, &used, all[i], static_cast<int64_t>(i + 1))) {
      if (used == 0) return fail(EINVAL);  // not even one record fits
      break;
    }
    *next = i + 1;
  }
  return static_cast<ssize_t>(used);
}

}  // namespace

ssize_t vfs_getdents(VFile *vf, void *buf, size_t len) {
  ErrnoKeeper keep;
  Guard guard;
  vfs::count_call(VBOARD_CNT_READ);
  if (vf->fd.load() < 0 || vf->path_only) return fail(EBADF);
  if (vfile_stale(vf)) return fail(ENOENT);
  std::vector<DirEntry> all;
  if (!vfs_dir_entries(vf, &all)) return fail(ENOTDIR);
  return keep.done(put_entries(all, &vf->pos, buf, len));
}

bool vfs_getdents_real(int fd, void *buf, size_t len, ssize_t *result) {
  Amended which = amended_fd(fd);
  if (which == AMEND_NONE) return false;
  ErrnoKeeper keep;
  Guard guard;
  if (!g_dev_listings) g_dev_listings = new std::vector<DevListing>();
  DevListing *mine = nullptr;
  for (DevListing &l : *g_dev_listings)
    if (l.fd == fd) mine = &l;
  long at = real().syscall(SYS_lseek, fd, 0L, SEEK_CUR);
  if (!mine || at == 0) {
    if (!mine) {
      for (DevListing &l : *g_dev_listings)
        if (l.fd < 0) mine = &l;
      if (!mine) {
        g_dev_listings->push_back(DevListing{-1, {}, 0});
        mine = &g_dev_listings->back();
      }
    }
    mine->fd = fd;
    mine->entries.clear();
    mine->next = 0;
    list_amended(which, fd, &mine->entries);  // leaves the real position past the end
  }
  uint64_t next = mine->next;
  *result = keep.done(put_entries(mine->entries, &next, buf, len));
  mine->next = static_cast<size_t>(next);
  return true;
}

void vfs_forget_listing(int fd) {
  if (!g_dev_listings) return;
  for (DevListing &l : *g_dev_listings)
    if (l.fd == fd) l.fd = -1;
}

bool vfs_list_path(const char *path, std::vector<DirEntry> *out, int *err) {
  if (!path || path[0] != '/') return false;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == kDev || p == kDevChar) {
    int fd = real().open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;  // the host's answer stands
    Guard guard;
    if (p == kDevChar && kernel_gpio()) {
      real().close(fd);
      return false;
    }
    list_amended(p == kDev ? AMEND_DEV : AMEND_DEV_CHAR, fd, out);
    real().close(fd);
    *err = 0;
    return true;
  }
  Guard guard;
  if (!sysfs_owns(p.c_str())) return false;
  int links;
  std::string canon = sysfs_resolve(p.c_str(), true, &links);
  SysfsNode n = sysfs_lookup(canon);
  *err = !n.kind ? ENOENT : !is_dir_file(n.kind) ? ENOTDIR : 0;
  if (!*err) sysfs_list(canon, out);
  return true;
}

bool vfs_list_fd(int fd, std::vector<DirEntry> *out) {
  if (VFile *vf = vfile_checked(fd)) {
    Guard guard;
    return vfs_dir_entries(vf, out);
  }
  Amended which = amended_fd(fd);
  if (which == AMEND_NONE) return false;
  int own = real().open(which == AMEND_DEV ? kDev : kDevChar, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  Guard guard;
  list_amended(which, own, out);
  real().close(own);
  return true;
}

}  // namespace vsim
