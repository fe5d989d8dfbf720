// Internal interfaces between the parts of the virtual board.
//
//   preload.cpp     the exported libc wrappers; everything else is internal
//   board.cpp       board-wide lock, wiring, faults, trace, counters, C API glue
//   spidev.cpp      the spidev character devices and their ioctls
//   sysfs_gpio.cpp  the /sys/class/gpio tree: export, direction, value, edge, poll
//   sx1276.cpp      the transceiver at register level (modes, FIFO, IRQ, DIO0)
//   airtime.cpp     LoRa time on air from the modem settings
//   air.cpp         the medium shared by boards in several processes
//
// Unless a comment says otherwise, functions here are called with the board
// lock held. Internal code never calls a wrapped libc function by its public
// name: it goes through the real_* pointers, so the wrappers cannot recurse.
#ifndef VOSTEL_SIM_BOARD_INTERNAL_H
#define VOSTEL_SIM_BOARD_INTERNAL_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "vostel_board.h"

namespace vsim {

// ---- real libc entry points (preload.cpp) --------------------------------
struct RealLibc {
  int (*open)(const char *, int, ...);
  int (*openat)(int, const char *, int, ...);
  int (*close)(int);
  ssize_t (*read)(int, void *, size_t);
  ssize_t (*write)(int, const void *, size_t);
  ssize_t (*pread)(int, void *, size_t, off_t);
  ssize_t (*pwrite)(int, const void *, size_t, off_t);
  off_t (*lseek)(int, off_t, int);
  int (*ioctl)(int, unsigned long, ...);
  int (*poll)(struct pollfd *, nfds_t, int);
  int (*access)(const char *, int);
};
const RealLibc &real();  // resolved once; aborts loudly if a symbol is missing

// ---- board-wide state (board.cpp) ----------------------------------------
void lock();
void unlock();
struct Guard {
  Guard() { lock(); }
  ~Guard() { unlock(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

struct Wiring {
  std::string spidev;  // the device whose bus reaches the chip
  int nss;             // GPIO numbers of the chip's NSS, RESET and DIO0 pins
  int reset;
  int dio0;
};
const Wiring &wiring();

bool fault_on(int fault);
long fault_arg(int fault);

uint64_t now_us();         // CLOCK_MONOTONIC, shared by every process on the machine
double time_scale();       // airtimes are multiplied by this
uint64_t thread_id();      // kernel tid of the caller

void count(int counter);
void trace_reg(int reg, int value, bool write);
void trace_gpio_write(const char *path, const void *data, size_t len);
void trace_spi(uint32_t speed_hz, int delay_usecs, int bits, uint32_t len, bool cs_low);

// ---- GPIO lines (sysfs_gpio.cpp) -----------------------------------------
// Level of a line as the chip sees it: an unexported line or an input floats
// to `pulled` (the chip's NSS and RESET pins have pull-ups).
int gpio_level(int pin, int pulled);
// The chip drives its DIO0 pin; reaches the wired line (edges wake pollers).
void gpio_chip_drives(int pin, int level);
void gpio_reset_all();

// ---- spidev (spidev.cpp) -------------------------------------------------
void spidev_reset_all();

// ---- the transceiver (sx1276.cpp) ----------------------------------------
void chip_power_on();                  // datasheet reset values, FIFO cleared
void chip_nss(int level);              // chip select changed (0 = selected)
void chip_nreset(int level);           // RESET pin changed (0 = held in reset)
// One transfer while NSS is low; continues the frame that NSS opened.
void chip_transfer(const uint8_t *tx, uint8_t *rx, uint32_t len);
int chip_dio0();
void chip_after_fork();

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

}  // namespace vsim

#endif
