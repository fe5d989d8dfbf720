// The table of the board's open virtual files (vfiles.cpp), and what stat
// and a listing tell of a board file (each device describes its own).
#ifndef VOSTEL_SIM_VFILES_H
#define VOSTEL_SIM_VFILES_H

#include <stdint.h>

#include <atomic>
#include <string>

namespace vsim {

enum FileKind {
  FILE_SPIDEV = 1,
  FILE_GPIO_EXPORT,
  FILE_GPIO_UNEXPORT,
  FILE_GPIO_DIRECTION,
  FILE_GPIO_VALUE,
  FILE_GPIO_EDGE,
  FILE_GPIO_DIR,  // a directory: /sys/class/gpio or gpioN
  FILE_GPIO_ACTIVE_LOW,
  FILE_GPIO_UEVENT,
  // Below: files whose index is no line number.
  FILE_GPIO_CHIPDIR,      // /sys/class/gpio/gpiochipB (index: chip)
  FILE_GPIO_CHIP_BASE,    // its base, label and ngpio files
  FILE_GPIO_CHIP_LABEL,
  FILE_GPIO_CHIP_NGPIO,
  FILE_GPIOCHIP,          // /dev/gpiochipN (index: chip)
  FILE_GPIO_REQUEST,      // a line request's descriptor (index: request)
  FILE_SYSFS_DIR,         // another directory of the board's sysfs (no index)
  FILE_SYSFS_LINK,        // a symbolic link of it (never opened: lstat only)
  FILE_GPIO_CHIP_UEVENT,  // gpiochipB's uevent (index: chip)
  FILE_GPIO_BUS_DEV,      // the bus device gpiochipN's dev and uevent (index: chip)
  FILE_GPIO_BUS_UEVENT,
};
// Whether the file belongs to the GPIO character device.
inline bool is_cdev_file(int kind) { return kind == FILE_GPIOCHIP || kind == FILE_GPIO_REQUEST; }
inline bool is_dir_file(int kind) {
  return kind == FILE_GPIO_DIR || kind == FILE_GPIO_CHIPDIR || kind == FILE_SYSFS_DIR;
}

// One open virtual file. Its descriptor is a real eventfd, so the number is
// unique in the process; for a value file the eventfd is also the edge
// notifier that poll waits on. Never freed: a descriptor that another thread
// closes under a caller's feet stays a valid object, only marked free.
struct VFile {
  std::atomic<int> fd;   // -1 while free
  int kind;
  int index;             // spidev device index, or GPIO line number
  int accmode;           // O_RDONLY, O_WRONLY or O_RDWR
  uint64_t pos;          // file position
  uint32_t epoch;        // board epoch at open: a reset makes the file stale
  uint32_t line_gen;     // export generation of its line: an unexport makes it stale
  char path[64];
  char canon[128];       // a sysfs file: its path with links followed
};

// A reset: files open now belong to the old board and are stale.
void vfiles_reset();
// In a forked child: each open virtual file gets a notifier of its own.
void vfiles_after_fork();
// The virtual file behind `fd`, or nullptr (lock-free; any thread).
VFile *vfile(int fd);
// Whether `fd` is still one of the board's eventfds (no lock needed).
bool vfile_still_eventfd(int fd);
// The same for a descriptor a program hands in (no lock held): a number that
// the program closed behind the board's back (a raw close system call, as
// libuv and Go's runtime make) is no longer one of the board's eventfds,
// and is forgotten rather than answered as the old virtual file.
VFile *vfile_checked(int fd);
// The virtual file of a call that a register access is made of (write,
// lseek, ioctl), with no system call: a number closed behind the board's
// back was let go when a wrapped call gave it out again (fd_taken), and the
// other calls on it (read, close, fstat, poll) still check it.
inline VFile *vfile_of_access(int fd) { return vfile(fd); }
// The kernel has just given the program `fd` (no lock held): whatever the
// board still kept under that number is stale and is forgotten, without
// closing anything.
void fd_taken(int fd);
// A new virtual file with a fresh eventfd (non-blocking and close-on-exec
// as `flags` ask: the O_NONBLOCK a program sees and sets with fcntl is the
// eventfd's); nullptr with errno set when no descriptor is left.
VFile *vfile_new(int kind, int index, int flags, const char *path);
// Takes `vf` out of the table and closes its eventfd.
int vfile_close(VFile *vf);
// Takes `vf` out of the table, leaving its number alone.
void vfile_forget(VFile *vf);
// Whether a file belongs to an old board (a reset since it opened) or, for a
// file of a line's sysfs directory, to an unexport since: `gone` tells,
// which the sysfs face gives (vfiles_line_check).
bool vfile_stale(const VFile *vf);
void vfiles_line_check(bool (*gone)(const VFile *vf));
// Calls fn for every open virtual file.
template <typename Fn> void vfile_each(Fn fn);
void vfile_for_each(void (*fn)(VFile *, void *), void *ctx);
template <typename Fn> void vfile_each(Fn fn) {
  vfile_for_each([](VFile *vf, void *ctx) { (*static_cast<Fn *>(ctx))(vf); }, &fn);
}
// The file's notifier, from a notify until the drain: poll of a value file
// sees POLLPRI|POLLERR (an edge), of a line request or chip descriptor
// POLLIN (an event queued).
void vfile_notify(VFile *vf);
void vfile_drain(VFile *vf);

// What stat tells of a board file.
struct StatInfo {
  uint32_t mode;
  uint32_t nlink;
  int64_t size;
  uint64_t rdev;
  uint64_t ino;
};
// A character device, root:gpio 0660 as udev sets them on the boards'
// distributions; `ino` tells the board's devices apart (vfs.cpp).
void describe_char_device(unsigned major, unsigned minor, uint64_t ino, StatInfo *out);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  unsigned char type;  // DT_*
  uint64_t ino;
};

}  // namespace vsim

#endif
