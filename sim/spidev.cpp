// The kernel's spidev character devices (Documentation/spi/spidev).
//
// Each device keeps its mode, word size and speed across opens, as the
// kernel's spi_device does; the speed returns to the device's maximum when
// the last user closes it. Requests of another type than 'k' fail with
// ENOTTY, as do unknown ones; a refused setting fails with EINVAL and leaves
// the old one; a message whose transmit or receive bytes exceed the bounce
// buffer fails with EMSGSIZE. A message returns its total length.
//
// The device named by the wiring reaches the chip. In the default wiring its
// controller's own chip select is not wired: the chip's NSS pin is a GPIO
// line, so a transfer made while that line is high reaches no chip and reads
// 0x00.
//
// Wired to the controller's chip select N instead (VOSTEL_SIM_NSS=ceN), the
// chip shares the bus with the other devices spidevB.* and spidevB.N's
// framing drives NSS, as the kernel's SPI core does for each message: chip
// select goes active when the message starts and stays so between its
// transfers; a transfer with cs_change deactivates it after itself and the
// next transfer activates it again; cs_change on the last transfer keeps it
// active after the message, until the next message on the bus (a message to
// another device of the bus ends it). A message without cs_change ends with
// chip select inactive. read() and write() are messages of one transfer.
// SPI_NO_CS: the controller never drives chip select, NSS stays high.
// SPI_CS_HIGH: chip select is active high, so NSS is low only between
// messages, where no clock runs.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/spi/spidev.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>


#include "counters.h"
#include "faults.h"
#include "host.h"
#include "kernel_gpio.h"
#include "libc.h"
#include "settings.h"
#include "share.h"
#include "spidev.h"
#include "sx1276.h"
#include "trace.h"

namespace vsim {

namespace {

// Mode bits a user may ask for (the kernel's SPI_MODE_USER_MASK in spidev).
const uint32_t kModeMask = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_3WIRE | SPI_LOOP |
                           SPI_NO_CS | SPI_READY | SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD |
                           SPI_TX_OCTAL | SPI_RX_OCTAL | SPI_3WIRE_HIZ;
// What the board's controller supports; dual, quad and octal wires it drops
// with a warning, any other unsupported bit fails spi_setup with EINVAL.
const uint32_t kControllerModes = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_3WIRE | SPI_LOOP | SPI_NO_CS;
const uint32_t kMultiWire = SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD | SPI_TX_OCTAL | SPI_RX_OCTAL;

const int kDefaultBits = 8;
const int kMaxBits = 32;
const int kMaxDevices = 8;

// A device's settings are the device's, as spidev keeps them for every open
// file: on a shared board every process sees the ones another set. Its
// open files are counted per process (slot 0 on a private board), so that
// the speed goes back to the controller's when the last one closes.
struct Device {
  uint32_t mode;
  int bits;
  uint32_t speed_hz;
  int opens[kShareProcesses];
};
Device g_own_devices[kMaxDevices];
Device *g_devices = g_own_devices;

uint8_t *g_scratch;  // never freed
size_t g_scratch_size;

// "/dev/spidev0.1" -> "/dev/spidev0": the bus of a device.
std::string bus_of(const std::string &path) { return path.substr(0, path.rfind('.')); }

bool chip_bus(int index) {
  const Wiring &w = wiring();
  if (w.nss_ce < 0) return kernel().spi_paths[index] == w.spidev;
  return bus_of(kernel().spi_paths[index]) == bus_of(w.ce_device);
}

// Device whose chip select a cs_change on its last transfer left active; -1.
int g_kept = -1;

// Whether device `index` drives the chip's NSS pin.
bool drives_nss(int index) {
  const Wiring &w = wiring();
  return w.nss_ce >= 0 && kernel().spi_paths[index] == w.ce_device;
}

// spi_set_cs: device `index`'s chip select goes active or inactive.
void set_cs(int index, bool active) {
  if (!drives_nss(index)) return;
  uint32_t mode = g_devices[index].mode;
  int level = (mode & SPI_NO_CS) ? 1 : ((mode & SPI_CS_HIGH) ? active : !active);
  chip_nss(level);
}

// A message starts on device `index`: a chip select kept active by another
// device of the bus goes inactive first.
void message_begins(int index) {
  if (g_kept >= 0 && g_kept != index) set_cs(g_kept, false);
  g_kept = -1;
  set_cs(index, true);
}

void message_ends(int index, bool keep) {
  if (keep)
    g_kept = index;
  else
    set_cs(index, false);
}

// A buffer of at least n bytes, or nullptr when memory ran out.
uint8_t *scratch(size_t n) {
  if (n > g_scratch_size) {
    void *p = realloc(g_scratch, n);
    if (!p) return nullptr;
    g_scratch = static_cast<uint8_t *>(p);
    g_scratch_size = n;
  }
  return g_scratch;
}

// spi_setup's check of a new mode; the accepted mode, or -1.
long setup_mode(uint32_t mode) {
  uint32_t bad = mode & ~kControllerModes;
  mode &= ~(bad & kMultiWire);
  bad &= ~kMultiWire;
  return bad ? -1 : static_cast<long>(mode);
}

int set_mode(Device &d, uint32_t mode) {
  if (mode & ~kModeMask) return fail(EINVAL);
  long ok = setup_mode(mode);
  if (ok < 0) return fail(EINVAL);
  d.mode = static_cast<uint32_t>(ok);
  // spi_setup leaves the chip select inactive, at the new polarity.
  int index = static_cast<int>(&d - g_devices);
  if (g_kept == index) g_kept = -1;
  set_cs(index, false);
  return 0;
}

bool valid_bits(int bits) { return bits >= 1 && bits <= kMaxBits; }

// One transfer on the bus of device `index`.
void bus_transfer(int index, const uint8_t *tx, uint8_t *rx, uint32_t len, uint32_t speed, int delay, int bits) {
  if (kernel_gpio() && chip_bus(index)) kernel_gpio_sample();
  bool selected = chip_selected();
  trace_spi(speed, delay, bits, len, selected);
  if (!chip_bus(index)) {
    memset(rx, 0, len);
    return;
  }
  if (!selected) {
    count(VBOARD_CNT_CS_HIGH_TRANSFERS);
    memset(rx, 0, len);
    return;
  }
  chip_transfer(tx, rx, len);
}

// SPI_IOC_MESSAGE(n): the checks of spidev_message, then the transfers.
int message(VFile *vf, const spi_ioc_transfer *xfers, unsigned n) {
  Device &d = g_devices[vf->index];
  uint64_t total = 0, tx_total = 0, rx_total = 0;
  for (unsigned i = 0; i < n; i++) {
    const spi_ioc_transfer &x = xfers[i];
    total += x.len;
    if (total > INT_MAX || x.len > INT_MAX) return fail(EMSGSIZE);
    if (x.rx_buf) rx_total += x.len;
    if (x.tx_buf) tx_total += x.len;
    if (rx_total > kernel().spi_bufsiz || tx_total > kernel().spi_bufsiz) return fail(EMSGSIZE);
    int bits = x.bits_per_word ? x.bits_per_word : d.bits;
    if (!valid_bits(bits)) return fail(EINVAL);
    // Words wider than a byte take two or four bytes each.
    uint32_t word = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
    if (x.len % word) return fail(EINVAL);
  }
  message_begins(vf->index);
  bool keep = false;
  for (unsigned i = 0; i < n; i++) {
    const spi_ioc_transfer &x = xfers[i];
    const uint8_t *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(x.tx_buf));
    uint8_t *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(x.rx_buf));
    uint8_t *buf = scratch(2 * static_cast<size_t>(x.len) + 1);
    if (!buf) {
      message_ends(vf->index, false);
      return fail(ENOMEM);
    }
    uint8_t *out = buf, *in = buf + x.len;
    if (tx)
      memcpy(out, tx, x.len);
    else
      memset(out, 0, x.len);
    uint32_t speed = x.speed_hz ? x.speed_hz : d.speed_hz;
    int bits = x.bits_per_word ? x.bits_per_word : d.bits;
    bus_transfer(vf->index, out, in, x.len, speed, x.delay_usecs, bits);
    if (rx) memcpy(rx, in, x.len);
    if (x.cs_change && i + 1 < n) {
      set_cs(vf->index, false);
      set_cs(vf->index, true);
    }
    keep = x.cs_change && i + 1 == n;
  }
  message_ends(vf->index, keep);
  return static_cast<int>(total);
}

int read_request(const Device &d, unsigned long request, void *arg) {
  switch (request) {
    case SPI_IOC_RD_MODE: *static_cast<uint8_t *>(arg) = static_cast<uint8_t>(d.mode & kModeMask); return 0;
    case SPI_IOC_RD_MODE32: *static_cast<uint32_t *>(arg) = d.mode & kModeMask; return 0;
    case SPI_IOC_RD_LSB_FIRST: *static_cast<uint8_t *>(arg) = (d.mode & SPI_LSB_FIRST) ? 1 : 0; return 0;
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t *>(arg) = static_cast<uint8_t>(d.bits); return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<uint32_t *>(arg) = d.speed_hz; return 0;
    default: return 1;  // not a read request
  }
}

bool is_setting_request(unsigned long request) {
  switch (request) {
    case SPI_IOC_RD_MODE: case SPI_IOC_RD_MODE32: case SPI_IOC_RD_LSB_FIRST:
    case SPI_IOC_RD_BITS_PER_WORD: case SPI_IOC_RD_MAX_SPEED_HZ:
    case SPI_IOC_WR_MODE: case SPI_IOC_WR_MODE32: case SPI_IOC_WR_LSB_FIRST:
    case SPI_IOC_WR_BITS_PER_WORD: case SPI_IOC_WR_MAX_SPEED_HZ:
      return true;
    default:
      return false;
  }
}

int write_request(Device &d, unsigned long request, const void *arg) {
  switch (request) {
    case SPI_IOC_WR_MODE: return set_mode(d, *static_cast<const uint8_t *>(arg));
    case SPI_IOC_WR_MODE32: return set_mode(d, *static_cast<const uint32_t *>(arg));
    case SPI_IOC_WR_LSB_FIRST: {
      uint32_t mode = *static_cast<const uint8_t *>(arg) ? (d.mode | SPI_LSB_FIRST) : (d.mode & ~SPI_LSB_FIRST);
      return set_mode(d, mode);
    }
    case SPI_IOC_WR_BITS_PER_WORD: {
      int bits = *static_cast<const uint8_t *>(arg);
      if (bits == 0) bits = kDefaultBits;  // spi_setup's default
      if (!valid_bits(bits)) return fail(EINVAL);
      d.bits = bits;
      return 0;
    }
    case SPI_IOC_WR_MAX_SPEED_HZ: {
      uint32_t hz = *static_cast<const uint32_t *>(arg);
      if (hz == 0) return fail(EINVAL);
      d.speed_hz = hz;
      return 0;
    }
    default: return 1;  // not a write request
  }
}

}  // namespace

void spidev_reset_all(bool fresh) {
  size_t bytes;
  void *area = share_area(AREA_SPIDEV, &bytes);
  g_devices = area && sizeof(Device) * kMaxDevices <= bytes ? static_cast<Device *>(area) : g_own_devices;
  g_kept = -1;
  if (!fresh && g_devices != g_own_devices) return;
  for (int i = 0; i < kMaxDevices; i++) {
    g_devices[i].mode = 0;
    g_devices[i].bits = kDefaultBits;
    g_devices[i].speed_hz = kernel().spi_max_speed_hz;
    for (int &n : g_devices[i].opens) n = 0;
  }
}

int spidev_index(const char *path) {
  const KernelSettings &k = kernel();
  for (int i = 0; i < k.spi_count && i < kMaxDevices; i++)
    if (k.spi_paths[i] == path) return i;
  return -1;
}

int spidev_open_file(int index, int flags, const char *path) {
  if (fault_on(VBOARD_FAULT_SPI_OPEN)) {
    long err = fault_arg(VBOARD_FAULT_SPI_OPEN);
    return fail(err > 0 ? static_cast<int>(err) : EACCES);
  }
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fail(EEXIST);
  if (flags & O_DIRECTORY) return fail(ENOTDIR);
  VFile *vf = vfile_new(FILE_SPIDEV, index, flags, path);
  if (!vf) return -1;
  g_devices[index].opens[share_me()]++;
  host_standby();  // a process that drives the chip keeps its clock if the host goes
  return vf->fd.load();
}

namespace {

// Whether a process other than this one has the device open (one that is
// gone closed its files as it died).
bool open_elsewhere(Device &d) {
  for (int slot = 0; slot < kShareProcesses; slot++) {
    if (slot == share_me() || d.opens[slot] <= 0) continue;
    if (share_alive(slot)) return true;
    d.opens[slot] = 0;
  }
  return false;
}

}  // namespace

void spidev_closed(VFile *vf) {
  Device &d = g_devices[vf->index];
  int &mine = d.opens[share_me()];
  if (mine > 0) mine--;
  if (mine == 0 && !open_elsewhere(d)) d.speed_hz = kernel().spi_max_speed_hz;
}

// A character device of spidev's major number, minor by order.
void spidev_describe(int index, StatInfo *out) {
  const unsigned kSpidevMajor = 153;
  describe_char_device(kSpidevMajor, static_cast<unsigned>(index), 0x53500000u + static_cast<uint64_t>(index), out);
}

int spidev_ioctl(VFile *vf, unsigned long request, void *arg) {
  if (fault_on(VBOARD_FAULT_IOCTL)) {
    long which = fault_arg(VBOARD_FAULT_IOCTL);
    if (which == 0 || static_cast<unsigned long>(which) == request) return fail(EINVAL);
  }
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return fail(ENOTTY);
  Device &d = g_devices[vf->index];
  if (is_setting_request(request)) {
    if (!arg) return fail(EFAULT);  // get_user/put_user on a bad address
    int r = read_request(d, request, arg);
    return r <= 0 ? r : write_request(d, request, arg);
  }
  // Anything else must be SPI_IOC_MESSAGE(n): spidev_get_ioc_message's checks.
  if (_IOC_NR(request) != _IOC_NR(SPI_IOC_MESSAGE(0)) || _IOC_DIR(request) != _IOC_WRITE) return fail(ENOTTY);
  unsigned size = _IOC_SIZE(request);
  if (size % sizeof(spi_ioc_transfer)) return fail(EINVAL);
  unsigned n = size / sizeof(spi_ioc_transfer);
  if (n == 0) return 0;
  if (!arg) return fail(EFAULT);
  return message(vf, static_cast<const spi_ioc_transfer *>(arg), n);
}

ssize_t spidev_read(VFile *vf, void *buf, size_t len) {
  if (len > kernel().spi_bufsiz) return fail(EMSGSIZE);
  Device &d = g_devices[vf->index];
  uint8_t *zeros = scratch(len + 1);
  if (!zeros) return fail(ENOMEM);
  memset(zeros, 0, len);
  message_begins(vf->index);
  bus_transfer(vf->index, zeros, static_cast<uint8_t *>(buf), static_cast<uint32_t>(len), d.speed_hz, 0, d.bits);
  message_ends(vf->index, false);
  return static_cast<ssize_t>(len);
}

ssize_t spidev_write(VFile *vf, const void *buf, size_t len) {
  if (len > kernel().spi_bufsiz) return fail(EMSGSIZE);
  Device &d = g_devices[vf->index];
  uint8_t *sink = scratch(len + 1);
  if (!sink) return fail(ENOMEM);
  message_begins(vf->index);
  bus_transfer(vf->index, static_cast<const uint8_t *>(buf), sink, static_cast<uint32_t>(len), d.speed_hz, 0, d.bits);
  message_ends(vf->index, false);
  return static_cast<ssize_t>(len);
}

}  // namespace vsim
