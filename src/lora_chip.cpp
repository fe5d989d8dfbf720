// The chip and its registers: the descriptors and wiring, one register
// access framed by chip select, the settings the driver keeps as written,
// modes, power, the reset pulse and the register dump.
#include <stdio.h>
#include <unistd.h>

#include "gpio.h"
#include "lora.h"
#include "lora_internal.h"
#include "spi.h"

std::atomic<int> __spi{-1};
std::atomic<int> __cs{-1};
std::atomic<int> __rst{-1};
std::atomic<int> __irq{-1};

char __spi_device_name[kDeviceNameSize] = "/dev/spidev0.0";
int __cs_pin_number = 25;
int __rst_pin_number = 17;
int __irq_pin_number = 4;

std::atomic<bool> __up{false};
std::atomic<bool> __selectable{false};

// The chip comes out of reset in FSK mode with its power-on settings
// (RegOpMode 0x09); only a bring-up selects LoRa mode again (in sleep, the
// one mode in which the bit changes) and sets up the FIFO that the packet
// path relies on. Known from the driver's own pulse (a bring-up's own does
// not count), so the packet path reads no register to learn it.
std::atomic<bool> __out_of_lora{false};

namespace {

const long kResetPulseUsecs = 300;
const long kResetSettleUsecs = 10000;
const int kDumpLastReg = 0x25;

// What the driver last wrote to each register since the chip's last reset.
// Guarded by __mutex.
struct Written {
  uint8_t value;
  bool known;
};
Written __written[SPI_ADDR_MASK + 1];

void forget_written() {
  for (Written &w : __written) w.known = false;
}

// One access: chip select low, the two-byte transfer, chip select high. The
// caller holds the bus.
void transfer(const uint8_t out[2], uint8_t in[2]) {
  // A radio being brought up or shut down on another thread may have its
  // device open but not yet its chip select, or chip select still low from
  // its export: nothing goes on the bus then.
  if (!__selectable) return;
  gpio_line_set(__cs, 0);
  spi_transfer(__spi, out, in, 2);
  gpio_line_set(__cs, 1);
}

}  // namespace

// ---- register access --------------------------------------------------------

void reg_write(int reg, int val) {
  uint8_t out[2] = {(uint8_t)(SPI_WRITE_FLAG | (reg & SPI_ADDR_MASK)), (uint8_t)val};
  uint8_t in[2] = {0, 0};
  transfer(out, in);
}

int reg_read(int reg) {
  uint8_t out[2] = {(uint8_t)reg, SPI_READ_FILL};
  uint8_t in[2] = {0, 0};
  transfer(out, in);
  return in[1];
}

void write_setting(int reg, int val) {
  reg_write(reg, val);
  __written[reg & SPI_ADDR_MASK] = Written{(uint8_t)val, true};
}

int setting(int reg) {
  Written &w = __written[reg & SPI_ADDR_MASK];
  if (!w.known) w = Written{(uint8_t)reg_read(reg), true};
  return w.value;
}

// `reset_value`: the power-on value that a bring-up's reset pulse put there.
int known_value(int reg, int reset_value) {
  const Written &w = __written[reg & SPI_ADDR_MASK];
  return w.known ? w.value : reset_value;
}

void update_reg(int reg, int keep_mask, int set_bits) {
  write_setting(reg, (reg_read(reg) & keep_mask) | set_bits);
}

void write_mode(int mode) {
  DriverAndBusLock lock;
  if (!lock) return;
  reg_write(REG_OP_MODE, mode);
}

// One access from outside a locked sequence: the bus lock keeps it whole.
// (A setting written this way is not among those the driver keeps as
// written.)
void lora_write_reg(int reg, int val) {
  Lock bus(__bus);
  reg_write(reg, val);
}

int lora_read_reg(int reg) {
  Lock bus(__bus);
  return reg_read(reg);
}

// ---- reset, modes, power, dump ------------------------------------------------

// Under the driver lock, so a reset never cuts a locked sequence short on
// the chip, and under the bus lock, so it never cuts into an unlocked
// read-back's access.
bool pulse_reset() {
  DriverAndBusLock lock;
  if (!lock) return false;
  forget_written();  // the chip is back at its power-on values
  gpio_line_set(__cs, 1);
  gpio_line_set(__rst, 0);
  sleep_full(kResetPulseUsecs);
  gpio_line_set(__rst, 1);
  sleep_full(kResetSettleUsecs);
  __selectable = __spi >= 0 && __cs >= 0;
  return true;
}

// A reset() of the program's own leaves the chip in FSK mode until the next
// bring-up.
void lora_reset(void) {
  if (pulse_reset()) __out_of_lora = true;
}

int lora_in_lora_mode(void) { return __out_of_lora ? 0 : 1; }

void lora_idle(void) { write_mode(MODE_STDBY); }
void lora_sleep(void) { write_mode(MODE_SLEEP); }
void lora_receive(void) { write_mode(MODE_RX_CONTINUOUS); }

void lora_set_tx_power(int level) {
  level = clamp(level, TX_POWER_MIN, TX_POWER_MAX);
  DriverAndBusLock lock;
  if (!lock) return;
  reg_write(REG_PA_CONFIG, PA_BOOST | (level - TX_POWER_MIN));
}

void lora_dump_registers(void) {
  // Reading RegFifo moves RegFifoAddrPtr: under the driver lock, so that the
  // read never falls inside another thread's load or unload of the FIFO (the
  // dump waits for a transmission in progress). Printed after the unlock, so
  // a slow standard output holds up no other thread.
  int values[kDumpLastReg + 1];
  {
    DriverAndBusLock lock;
    if (!lock) return;
    for (int i = 0; i <= kDumpLastReg; i++) values[i] = reg_read(i);
  }
  for (int i = 0; i <= kDumpLastReg; i++) printf("%02x -> %02x\n", i, values[i]);
}

// ---- the descriptors ----------------------------------------------------------

namespace {

// Set in a forked child until it brings up a radio of its own: the line
// numbers name the parent's lines, which a shutdown must not release.
// Written by the fork handler and by a bring-up (lines_are_our_own).
std::atomic<bool> __lines_are_the_parents{false};

}  // namespace

bool any_descriptor_open() { return __spi >= 0 || __cs >= 0 || __rst >= 0 || __irq >= 0; }

void close_descriptors_plain() {
  __selectable = false;
  if (__spi >= 0) close(__spi);
  if (__cs >= 0) close(__cs);
  if (__rst >= 0) close(__rst);
  if (__irq >= 0) close(__irq);
  __spi = __cs = __rst = __irq = -1;
}

// The bus lock is taken, so no single access is in flight on another thread
// while the descriptors go.
void release_descriptors() {
  Lock bus(__bus);
  __selectable = false;
  if (__lines_are_the_parents) {
    close_descriptors_plain();
    return;
  }
  if (__spi >= 0) close(__spi);
  gpio_line_close(__cs_pin_number, __cs);
  gpio_line_close(__rst_pin_number, __rst);
  gpio_line_close(__irq_pin_number, __irq);
  __spi = __cs = __rst = __irq = -1;
}

void lines_are_our_own() { __lines_are_the_parents = false; }

// Nothing here writes to a device or a line: the parent still uses them.
void chip_after_fork() {
  __up = false;
  if (any_descriptor_open()) __lines_are_the_parents = true;
  close_descriptors_plain();
}
