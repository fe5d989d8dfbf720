// The radio's life: the wiring (set_pins), bring-up, shutdown, and what a
// forked child does with the radio it inherits.
//
// `__lifecycle` makes each bring-up and each shutdown whole: descriptors are
// opened, stored, closed and cleared only under it, so that an init() and a
// close() on two threads never leave a descriptor or an exported line
// behind. Nobody waits for the listener while holding it (the callback may
// itself call close() or init()).
//
// A forked child has the parent's memory and descriptors but none of its
// other threads. The radio, its lines and the listener stay the parent's: the
// child forgets them without a word to the chip or the lines, and may bring
// up a radio of its own from scratch.
#include <string.h>

#include "gpio.h"
#include "lora.h"
#include "lora_internal.h"
#include "spi.h"

namespace {

pthread_mutex_t __lifecycle = PTHREAD_MUTEX_INITIALIZER;

// The child handler of fork(), calling each file's own step from the top
// down. The child runs only the thread that forked; a lock another thread
// held at that moment stays held for ever, and the listener and every wait
// in progress are gone. Nothing writes to a device or a line: the parent
// still uses them.
void forget_the_parents_radio() {
  pthread_mutex_init(&__lifecycle, nullptr);
  wait_after_fork();
  packets_after_fork();
  chip_after_fork();
  locks_after_fork();
}

pthread_once_t __fork_handler_once = PTHREAD_ONCE_INIT;

void install_fork_handler() { pthread_atfork(nullptr, nullptr, forget_the_parents_radio); }

// Releases the device and the lines, and the packet held with them.
void release_all() {
  DriverLock lock;
  forget_held_packet();  // a packet not read by now goes with the radio
  release_descriptors();
}

// Puts the chip to sleep and releases the device and the lines; the caller
// holds __lifecycle, and no listener runs.
void shut_down() {
  let_waits_leave();
  // In one hold of the driver lock: a receive on another thread between the
  // sleep (which clears the FIFO) and the release would unload a packet of
  // zeros.
  DriverLock lock;
  lora_write_reg(REG_OP_MODE, MODE_SLEEP);
  forget_held_packet();
  release_descriptors();
}

// Opens the three lines, in order; a negative result closes everything
// opened so far.
int open_lines() {
  struct {
    std::atomic<int> *fd;
    int pin;
    int output;
  } lines[] = {{&__cs, __cs_pin_number, 1}, {&__rst, __rst_pin_number, 1}, {&__irq, __irq_pin_number, 0}};
  for (auto &l : lines) {
    *l.fd = gpio_line_open(l.pin, l.output);
    if (*l.fd < 0) {
      int res = *l.fd;
      close_descriptors_plain();
      return res;
    }
  }
  return LORA_OK;
}

// The defaults a bring-up writes, in LoRa sleep: both FIFO bases at 0, the
// LNA boost, AgcAutoOn. Fresh from reset the chip is at SF7 on 125 kHz,
// where a symbol lasts 1 ms: no LowDataRateOptimize.
void write_defaults() {
  DriverLock lock;  // whole: a bring-up is never left half done
  Lock bus(__bus);
  reg_write(REG_FIFO_RX_BASE_ADDR, 0);
  reg_write(REG_FIFO_TX_BASE_ADDR, 0);
  reg_write(REG_LNA, reg_read(REG_LNA) | LNA_BOOST_HF);
  write_setting(REG_MODEM_CONFIG_3, MC3_AGC_AUTO_ON);
}

// The bring-up proper; the caller holds __lifecycle, and no listener runs.
int bring_up() {
  // A second bring-up first shuts the first one down (also one whose
  // descriptor 0 makes it count as not initialised).
  if (any_descriptor_open()) shut_down();
  __spi = spi_init(__spi_device_name);
  if (__spi < 0) return __spi;
  // From the first descriptor on, a forked child forgets what it inherits.
  // (Installed only now, after the C library's wrappers, if any, have set up
  // their own fork handlers: those of the child run in that order.)
  pthread_once(&__fork_handler_once, install_fork_handler);
  if (gpio_lines_setup() < 0) {
    close_descriptors_plain();
    return -1;
  }
  int res = open_lines();
  if (res != LORA_OK) return res;
  (void)pulse_reset();  // whole: init() waits without the interpreter's signal checks
  uint8_t version = (uint8_t)lora_read_reg(REG_VERSION);
  if (version != VERSION_SX1276) {
    release_all();
    return LORA_ERR_VERSION;
  }
  lora_sleep();  // also selects LoRa mode, before any other setting
  write_defaults();
  lora_set_tx_power(TX_POWER_MAX);
  lora_idle();
  __out_of_lora = false;
  open_registration();
  lines_are_our_own();
  __up = true;
  return LORA_OK;
}

// Runs `step` under __lifecycle once no listener runs. A listener that does
// is stopped first and ended outside the lock, where its callback can finish
// (it may be calling close() or init() itself); registration stays closed
// meanwhile, but a bring-up on another thread may open it again, so the
// check is repeated.
template <typename Step>
auto with_no_listener(Step step) -> decltype(step()) {
  for (;;) {
    Listener *l;
    {
      Lock life(__lifecycle);
      __up = false;
      l = take_listener(kStopForShutdown);
      if (l == nullptr) return step();
    }
    end_listener(l);
  }
}

}  // namespace

int lora_set_pins(const char *spidev, int cs, int rst, int irq) {
  // A path that does not fit is refused, with the rest: nothing changes.
  if (spidev != nullptr && strnlen(spidev, kDeviceNameSize) >= (size_t)kDeviceNameSize) return LORA_ERR_PATH;
  Lock life(__lifecycle);  // a bring-up or shutdown on another thread reads them
  DriverLock lock;         // and so does the arming of a wait
  // A radio that is open (its bring-up may have ended while this waited)
  // keeps its lines: the shutdown releases the lines the bring-up opened.
  if (any_descriptor_open()) return LORA_ERR_OPEN;
  if (spidev != nullptr) memcpy(__spi_device_name, spidev, strlen(spidev) + 1);
  if (cs >= 0) __cs_pin_number = cs;
  if (rst >= 0) __rst_pin_number = rst;
  if (irq >= 0) __irq_pin_number = irq;
  return LORA_OK;
}

int lora_initialized(void) { return __up && __spi > 0 && __cs > 0 && __rst > 0 && __irq > 0; }

int lora_init(void) { return with_no_listener(bring_up); }

void lora_close(void) {
  // The listener goes first: a callback that is unloading a packet finishes
  // with it (sleep clears the FIFO), and an arming can no longer follow the
  // sleep and leave the chip receiving.
  with_no_listener(shut_down);
}
