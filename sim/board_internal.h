// Internal interfaces between the parts of the virtual board.
//
// From the top down; a file calls what is below it and includes no header
// of what is above it.
//
//   board_api.cpp   the C API (vostel_board.h)
//   board.cpp       the board as a whole: first use, reset, fork
//   preload.cpp     the exported libc wrappers; everything else is internal
//   preload_dirs.cpp  the same for directory streams, scandir and glob
//   vfs.cpp         the dispatch of file operations to the device files
//   vfs_wait.cpp    the dispatch of waits: poll, select, epoll
//   vfs_dirs.cpp    listings: getdents64, the board's part of /dev
//   spidev.cpp      the spidev character devices and their ioctls
//   sysfs_gpio.cpp  the sysfs face of the lines: export, direction, value,
//                   edge, poll, the chips' base, label, ngpio and dev
//   sysfs_tree.cpp  where those sit in sysfs, and the links between them
//   gpio_cdev.cpp   the GPIO character devices /dev/gpiochipN (uAPI v2 and
//                   what v1 shares; gpio_cdev.h)
//   gpio_cdev_v1.cpp  their uAPI v1
//   gpio_lines.cpp  the line model under the GPIO faces
//   kernel_gpio.cpp the chip's pins on a real kernel's gpio-sim lines, when
//                   the board leaves GPIO to the kernel
//   sx1276.cpp      the transceiver at register level (modes, FIFO, IRQ, DIO0)
//   air.cpp         the medium shared by boards in several processes
//   airtime.cpp     LoRa time on air from the modem settings
//   vfiles.cpp      the table of virtual descriptors
//   timers.cpp      the timer thread
//   trace.cpp       the trace of what the board saw
//   counters.cpp    counts per process
//   faults.cpp      faults a test switches on
//   settings.cpp    the settings, from the environment
//   lock.cpp        the board lock, the board's threads and clock
//
// The parts above the descriptor table and the devices reach one another
// through the declarations here; a part's own header (air.h, gpio_lines.h,
// vfs.h) is included only by its own files and those above them.
//
// Unless a comment says otherwise, functions here are called with the board
// lock held. Internal code never calls a wrapped libc function by its public
// name: it goes through real(), so the wrappers cannot recurse.
#ifndef VOSTEL_SIM_BOARD_INTERNAL_H
#define VOSTEL_SIM_BOARD_INTERNAL_H

#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "vostel_board.h"

namespace vsim {

// ---- real libc entry points (preload.cpp) --------------------------------
struct RealLibc {
  int (*open)(const char *, int, ...);
  int (*close)(int);
  ssize_t (*read)(int, void *, size_t);
  ssize_t (*write)(int, const void *, size_t);
  int (*poll)(struct pollfd *, nfds_t, int);
  int (*ppoll)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
  int (*epoll_ctl)(int, int, int, struct epoll_event *);
  int (*eventfd)(unsigned int, int);
  int (*socket)(int, int, int);
  int (*dup3)(int, int, int);
  long (*syscall)(long, ...);  // the board's own raw calls: never its wrapper
};
const RealLibc &real();  // resolved once; aborts loudly if a symbol is missing

// ---- the radio's pins on a real kernel's GPIO (kernel_gpio.cpp) -----------
// Whether the board leaves GPIO to the kernel (KernelSettings::gpio_kernel_chip
// set; settings.cpp keeps it, lock-free: any thread).
bool kernel_gpio();
// The chip drives its DIO0 pin `pin` onto the gpio-sim line.
void kernel_gpio_dio0(int pin, int level);
// Before a transfer: the chip takes RESET and NSS as the kernel shows them.
void kernel_gpio_sample();

// ---- the board as a whole (board.cpp) --------------------------------------
// Runs once, at the first lock(): builds the board and resets it.
void board_first_use();
// A fresh board: settings read again, every part reset (vboard_reset).
void board_reset();

// ---- the lock, threads, clock (lock.cpp) ------------------------------------
void lock();  // not called with the lock held: it is not recursive
void unlock();
void ensure_built();  // the board exists (its first use is over); no lock held
pthread_mutex_t *board_mutex();  // for a board thread's condition waits
void lock_before_fork();
void lock_after_fork_parent();
void lock_after_fork_child();
uint64_t now_us();         // CLOCK_MONOTONIC, shared by every process on the machine
uint64_t thread_id();      // kernel tid of the caller

// Starts a detached board thread that takes no signals.
bool start_thread(void *(*fn)(void *));
struct Guard {
  Guard() { lock(); }
  ~Guard() { unlock(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

struct Wiring {
  std::string spidev;  // the device whose bus reaches the chip
  int nss;             // kernel GPIO numbers of the chip's NSS, RESET and DIO0
  int reset;           // pins (the header chip's base plus the settings'
                       // offsets; nss -1: NSS is on a chip select of the
                       // controller)
  int dio0;
  int nss_ce;          // -1, or the controller's chip select N wired to NSS
  std::string ce_device;  // with nss_ce: the device of that chip select
};
// ---- settings (settings.cpp) ---------------------------------------------
void read_settings();
long env_long(const char *name, long dflt);
double env_double(const char *name, double dflt);
std::string env_string(const char *name, const char *dflt);
const Wiring &wiring();

// A GPIO chip of the board's kernel: lines base .. base + ngpio - 1,
// /dev/gpiochipN with N its index in KernelSettings::gpio_chips.
struct GpioChip {
  int base;
  int ngpio;
  std::string label;
};

// Settings of the board's kernel side, from the environment at each reset.
struct KernelSettings {
  int spi_count;                 // devices in spi_paths
  std::string spi_paths[8];
  uint32_t spi_max_speed_hz;     // the devices' maximum speed (device tree)
  uint32_t spi_bufsiz;           // spidev's bounce buffer: longest message
  int gpio_max;                  // highest number a chip covers
  bool gpio_sysfs;               // legacy sysfs GPIO: export, unexport and the
                                 // gpiochipB entries exist
  int gpio_chip_count;           // chips in gpio_chips; the first is the header's
  GpioChip gpio_chips[4];
  // Non-empty: the board plays no GPIO. Every GPIO path is the real
  // kernel's, and the radio's pins are lines of the gpio-sim chip whose
  // device directory (holding sim_gpioN/) this is (kernel_gpio.cpp).
  std::string gpio_kernel_chip;
};
const KernelSettings &kernel();
double time_scale();       // airtimes are multiplied by this
void set_time_scale(double scale);  // > 0; anything else: 1
// `prefix` followed by the decimal digits of `n` ("gpiochip512").
std::string numbered_name(const char *prefix, long n);

// ---- faults (faults.cpp) ---------------------------------------------------
bool fault_on(int fault);
long fault_arg(int fault);
void fault_set(int fault, bool on, long arg);  // an unknown fault: nothing
void faults_clear();

// ---- counts (counters.cpp) -------------------------------------------------
void count(int counter);   // no lock needed
void count_here();         // this process counts from zero in a slot of its own
void counters_clear();     // this process's counts
uint64_t counter_value(int counter);
uint64_t counter_of_process(int pid, int counter);  // UINT64_MAX: no such process

// ---- the trace (trace.cpp) -------------------------------------------------
void trace_reset();        // VOSTEL_SIM_TRACE_MAX read again, the trace emptied
void trace_clear();
size_t trace_size();
bool trace_get(size_t index, vboard_event *out);  // index 0: the oldest kept
void trace_reg(int reg, int value, bool write);
void trace_gpio_write(const char *path, const void *data, size_t len);
void trace_line_set(int pin, int level);  // a value set through a line request
void trace_spi(uint32_t speed_hz, int delay_usecs, int bits, uint32_t len, bool cs_low);
// The live trace (VOSTEL_SIM_TRACE_FILE; trace_reset opens it): whether it
// is on (lock-free), and its lines.
struct RegContext;
bool trace_live();
// A register access starts: the edges it causes are written after its line.
void trace_live_access_begins();
void trace_live_reg(int reg, int value, bool write, const RegContext &ctx);
void trace_live_pin(const char *pin, int level);  // "NSS", "RESET", "DIO0"
// The kernel has given the program `fd` (no lock held): if the live trace
// had that number, the program closed it, and the trace stops.
void trace_fd_taken(int fd);

// ---- timers (timers.cpp) ---------------------------------------------------
// A small timer facility: `fn(arg)` runs on the board's timer thread, board
// lock held, at `when_us` (now_us() time). vboard_reset drops pending timers.
typedef void (*TimerFn)(uint64_t arg);
void timer_at(uint64_t when_us, TimerFn fn, uint64_t arg);
void timers_clear();
void timers_after_fork();  // in a forked child: no timer thread, none pending

// ---- virtual open files (vfiles.cpp keeps the table) -----------------------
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
bool vfile_stale(const VFile *vf);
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

// ---- the device files' operations (vfs.cpp, vfs_wait.cpp; called from
// preload.cpp, no lock held) ------------------------------------------------
// Whether `path` belongs to the board; if so *result is what open returns.
bool vfs_open(const char *path, int flags, int *result);
// Whether `path` belongs to the board; if so *result is what access returns.
bool vfs_access(const char *path, int mode, int *result);
int vfs_close(VFile *vf);
ssize_t vfs_read(VFile *vf, void *buf, size_t len, const off_t *at);
ssize_t vfs_write(VFile *vf, const void *buf, size_t len, const off_t *at);
off_t vfs_lseek(VFile *vf, off_t off, int whence);
int vfs_ioctl(VFile *vf, unsigned long request, void *arg);
// poll() on a set that holds virtual descriptors.
int vfs_poll(struct pollfd *fds, nfds_t n, int timeout);
// ppoll() on such a set: the kernel applies `mask` while it sleeps. The
// time-out in nanoseconds, -1 for none: a plain number, as struct timespec
// has two layouts on 32-bit targets.
int vfs_ppoll(struct pollfd *fds, nfds_t n, int64_t timeout_ns, const sigset_t *mask);
// One entry of a directory listing.
struct DirEntry {
  std::string name;
  unsigned char type;  // DT_*
  uint64_t ino;
};
// The entries of a board directory open as `vf`, or of the board's part of
// the directory `path` (normalised): false when it is none of the board's.
bool vfs_dir_entries(VFile *vf, std::vector<DirEntry> *out);
// Whether the directory `path` is the board's or holds board files; if so
// *out its entries (the host's and the board's merged, for /dev) or *err.
bool vfs_list_path(const char *path, std::vector<DirEntry> *out, int *err);
// The same for a descriptor of a directory (fdopendir): a board directory,
// or a real descriptor of /dev, whose listing the board amends.
bool vfs_list_fd(int fd, std::vector<DirEntry> *out);
// getdents64 on a real descriptor: whether it is /dev; if so *result.
bool vfs_getdents_real(int fd, void *buf, size_t len, ssize_t *result);
// readlink of a board path: whether it is the board's; if so *result.
bool vfs_readlink(const char *path, char *buf, size_t len, ssize_t *result);
// realpath of a board path: whether it is the board's; if so *resolved is
// the answer (empty with *err set when there is none).
bool vfs_realpath(const char *path, std::string *resolved, int *err);

// What stat tells of a board file.
struct StatInfo {
  uint32_t mode;
  uint32_t nlink;
  int64_t size;
  uint64_t rdev;
  uint64_t ino;
};
// Whether `path` belongs to the board; if so *result is what stat returns
// (0, or -1 with errno) and *out the file's description. `follow`: stat
// rather than lstat (gpioN is a symbolic link on a real board).
bool vfs_stat(const char *path, bool follow, StatInfo *out, int *result);
// A character device, root:gpio 0660 as udev sets them on the boards'
// distributions; `ino` tells the board's devices apart.
void describe_char_device(unsigned major, unsigned minor, uint64_t ino, StatInfo *out);
int vfs_fstat(VFile *vf, StatInfo *out);
ssize_t vfs_getdents(VFile *vf, void *buf, size_t len);
// epoll on virtual descriptors. A virtual file is registered through its
// eventfd with events that the eventfd can show (POLLPRI becomes EPOLLIN,
// readable/writable becomes EPOLLOUT, which an eventfd always is; a line
// request's EPOLLIN stays EPOLLIN: its queued events) and a record of the
// board's as its data; the wait turns them back.
// vfs_epoll_ctl: whether `fd` is the board's; if so *result is the result.
bool vfs_epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev, int *result);
bool epoll_has_virtual();  // lock-free: any virtual file registered at all
void vfs_epoll_translate(int epfd, struct epoll_event *evs, int n);
// select() on sets that hold virtual descriptors, through vfs_poll. The
// time-out in microseconds (nullptr: none) is left as the time not slept, as
// Linux does; a plain number, because struct timeval has two layouts on
// 32-bit targets.
// With `mask` (pselect) the wait is vfs_ppoll's.
int vfs_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, int64_t *timeout_us, const sigset_t *mask);
bool select_has_virtual(int nfds, const fd_set *rd, const fd_set *wr, const fd_set *ex);

// ---- GPIO lines (gpio_lines.cpp) -----------------------------------------
// Level of a line as the chip sees it: an unexported line or an input floats
// to `pulled` (the chip's NSS and RESET pins have pull-ups).
int gpio_level(int pin, int pulled);
// The chip drives its DIO0 pin; reaches the wired line (edges wake pollers).
void gpio_chip_drives(int pin, int level);
void gpio_lines_reset();
int gpio_line_level(int pin);       // vboard_line_level
int gpio_line_exported(int pin);
void gpio_line_drive(int pin, int level);
// The line model as the character device uses it. A line exists when a chip
// covers it; it is busy while exported in sysfs or requested.
bool gpio_line_on_chip(int pin);
bool gpio_line_busy(int pin);
bool gpio_line_is_output(int pin);
void gpio_line_claim(int pin, int request, bool output, int level);
void gpio_line_release(int pin);
void gpio_line_set(int pin, int level);  // an output of a request
int gpio_line_value(int pin);            // the level of a claimed line

// ---- the sysfs GPIO face (sysfs_gpio.cpp) ----------------------------------
// A fresh board: pollers of value files wake to find their files stale.
void gpio_sysfs_reset();
// `path`: normalised, absolute, one that sysfs_owns.
int gpio_open_file(const char *path, int flags);
int gpio_access(const char *path, int mode);
int gpio_stat(const char *path, bool follow, StatInfo *out);
int gpio_readlink(const char *path, std::string *text);
void gpio_describe(const VFile *vf, StatInfo *out);
ssize_t gpio_read(VFile *vf, void *buf, size_t len, uint64_t pos);
ssize_t gpio_write(VFile *vf, const void *buf, size_t len);
bool gpio_file_stale(const VFile *vf);
bool gpio_edge_hidden(int pin);  // the edge file of `pin` is missing (a fault)

// ---- the board's sysfs tree (sysfs_tree.cpp) -------------------------------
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

// ---- GPIO character devices (gpio_cdev.cpp) --------------------------------
int gpiochip_index(const char *path);   // N of "/dev/gpiochipN", -1 for any other path
int cdev_open_file(int chip, int flags, const char *path);
void cdev_describe(int chip, StatInfo *out);
void cdev_describe_request(StatInfo *out);  // a line request's anonymous inode
int cdev_ioctl(VFile *vf, unsigned long request, void *arg);
ssize_t cdev_read(VFile *vf, void *buf, size_t len);
void cdev_closed(VFile *vf);
// A claimed line changed level (called by the line model).
void cdev_line_edge(int request, int pin, int level);
// A line that sysfs held was released (unexport): line-info watchers hear of it.
void cdev_line_released(int pin);
void cdev_reset_all();
// In a forked child: every request open now is also the parent's.
void cdev_after_fork();

// ---- spidev (spidev.cpp) -------------------------------------------------
void spidev_reset_all();
int spidev_index(const char *path);  // index in kernel().spi_paths, or -1
int spidev_open_file(int index, int flags, const char *path);
void spidev_closed(VFile *vf);
void spidev_describe(int index, StatInfo *out);
int spidev_ioctl(VFile *vf, unsigned long request, void *arg);
ssize_t spidev_read(VFile *vf, void *buf, size_t len);
ssize_t spidev_write(VFile *vf, const void *buf, size_t len);

// ---- the transceiver (sx1276.cpp) ----------------------------------------
void chip_power_on();                  // datasheet reset values, FIFO cleared
void chip_nss(int level);              // chip select changed (0 = selected)
void chip_nreset(int level);           // RESET pin changed (0 = held in reset)
bool chip_selected();                  // NSS low and the chip out of reset
// One transfer while NSS is low; continues the frame that NSS opened.
void chip_transfer(const uint8_t *tx, uint8_t *rx, uint32_t len);
int chip_dio0();
void chip_after_fork();
int chip_peek(int reg);
void chip_poke(int reg, int value);
int chip_fifo_peek(int addr);
void chip_fifo_poke(int addr, int value);

// A packet arrives now, as from a matching radio (vboard_inject_packet);
// false when the chip is not listening.
bool chip_inject(const uint8_t *payload, int len, bool crc_broken, double rssi_dbm, double snr_db);

// The chip's side of the medium (air.h has the other side).
struct ModemSettings;
// True while the chip is in continuous RX; fills in its current settings.
bool chip_listening(ModemSettings *out);
// A packet that matches starts arriving (RegModemStat shows it).
void chip_rx_start(const ModemSettings &sender, int len);
// It ended: FIFO, RxNbBytes, RxCurrentAddr, signal registers, flags, DIO0.
void chip_rx_done(const uint8_t *payload, int len, bool crc_broken, double rssi_dbm, double snr_db);
// It ended without a packet (collision, loss, receiver left RX).
void chip_rx_abort();

// ---- the air, as the board sees it (air.cpp) --------------------------------
// A fresh board (vboard_reset, board lock held): the air, link settings and
// seed are read again from the environment (VOSTEL_AIR, VOSTEL_SIM_RSSI,
// VOSTEL_SIM_SNR, VOSTEL_SIM_LOSS, VOSTEL_SIM_CORRUPT, VOSTEL_SIM_SEED) and
// no packet is on its way in.
void air_reset();
// In a forked child (single-threaded, no lock): the child leaves the parent's
// socket and reader thread alone and makes its own on next use.
void air_after_fork();
// vboard_set_link (board lock held): how this board hears the others.
void air_set_link(double rssi_dbm, double snr_db, double loss, double corrupt);

}  // namespace vsim

#endif
