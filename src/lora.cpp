// Driver for one SX1276/77/78/79 in LoRa mode.
//
// Locks. `__mutex` serialises every register sequence that must not
// interleave with another thread's (read-modify-writes, FIFO loads and
// unloads, the three frequency bytes). A transmission owns the chip from its
// first mode write until it has ended, but holds `__mutex` only while it
// writes: every other thread that takes `__mutex` (take_driver) waits until
// the transmission is over, and the transmitting thread meanwhile runs the
// program's signal handlers, so that a Ctrl-C stops it. A thread that has
// to wait for `__mutex` first lets the program's other threads run
// (lora_set_lock_wait: the binding lets go of the interpreter lock), and
// takes nothing back until it has let `__mutex` go again.
// `__bus` keeps each access's chip-select framing and transfer whole, so the
// reads made without `__mutex` (read-backs, status queries, a transmission's
// TxDone polls) never cut into another thread's access on the bus: a read of
// its own takes it for the one access, a locked sequence (a Hold) once for
// all of its accesses. Order: `__mutex`, then `__bus`.
// `__registration` guards starting and stopping the listener thread; nobody
// waits for a thread while holding it. `__lifecycle` makes each bring-up and
// each shutdown whole: descriptors are opened, stored, closed and cleared
// only under it, so that an init() and a close() on two threads never leave
// a descriptor or an exported line behind. Nobody waits for the listener
// while holding it either (the callback may itself call close() or init()).
// Order: `__lifecycle`, `__registration`, `__mutex`, `__bus`.
//
// The listener thread is never cancelled. It waits on DIO0 and on a wake-up
// descriptor in one poll; a stop sets its flag and wakes it, and it ends at
// its next check, outside any driver lock and outside the interpreter. Every
// reception wait has such a descriptor too, so a shutdown ends it at once.
//
// A forked child has the parent's memory and descriptors but none of its
// other threads. The radio, its lines and the listener stay the parent's: the
// child forgets them without a word to the chip or the lines, and may bring
// up a radio of its own from scratch.
#include "lora.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "gpio.h"
#include "spi.h"
#include "lora_internal.h"
#include "sx127x.h"

namespace {

const int kDeviceNameSize = 80;
const long kResetPulseUsecs = 300;
const long kResetSettleUsecs = 10000;
const long kTxPollUsecs = 100;
const int kDumpLastReg = 0x25;
// A wait on DIO0 that fails at once (edge file gone, poll error) is retried
// after this pause instead of spinning.
const int kListenerRetryMs = 100;
// A reception wait waiting for the driver lock (a transmission may hold it
// for seconds) asks this often whether a signal should end it.
const long kInterruptCheckMs = 50;
// How long a shutdown waits at most for the reception waits it ended to leave.
const int kWaitsLeaveMs = 1000;

// Descriptors: -1 while closed. Atomic, because a thread that waits on
// DIO0 reads them while another may be closing the radio.
std::atomic<int> __spi{-1};
std::atomic<int> __cs{-1};
std::atomic<int> __rst{-1};
std::atomic<int> __irq{-1};

// Configuration, changed by lora_set_pins while not initialised.
char __spi_device_name[kDeviceNameSize] = "/dev/spidev0.0";
int __cs_pin_number = 25;
int __rst_pin_number = 17;
int __irq_pin_number = 4;

std::atomic<int> __implicit{0};
std::atomic<long> __frequency{0};

pthread_mutex_t __mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t __bus = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t __registration = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t __lifecycle = PTHREAD_MUTEX_INITIALIZER;

// From the end of a bring-up to the start of a shutdown: the radio counts as
// up only once it is brought up whole, not as soon as its descriptors exist.
std::atomic<bool> __up{false};
// From the reset pulse of a bring-up (which leaves chip select high, every
// descriptor open) to the release of the descriptors: register accesses
// may go on the bus. Changed under __bus.
std::atomic<bool> __selectable{false};

// Packets taken from the chip (unloaded, or dropped for a failed CRC) or
// from the held slot so far: tells the listener whether its callback read
// the packet it was called for.
std::atomic<unsigned> __packets_taken{0};

// Asked by a reception wait, on the waiting thread and outside every driver
// lock, whether a signal has come that ends it (lora_set_wait_interrupt).
std::atomic<int (*)(int)> __wait_interrupted{nullptr};

// The listener thread and what stops it. One block per thread, so a thread
// that is still finishing after a stop never mistakes a newer thread's state
// for its own.
struct Listener {
  pthread_t thid;
  int wakefd;
  std::atomic<bool> stop{false};
  std::atomic<bool> detached{false};
  // The signals blocked on the thread that started the listener: the
  // listener runs with them, callback included, so that what the callback
  // starts (threads, programs, which inherit the mask) sees the program's
  // signals. Its waits block every signal (`all`) for as long as they wait.
  sigset_t program_mask;
  sigset_t all;
};
std::atomic<void (*)(void)> __callback{nullptr};
std::atomic<Listener *> __listener{nullptr};
// Whether a listener may be started: from a bring-up until a shutdown
// begins, so that no registration racing a close() leaves one behind.
// Guarded by __registration.
bool __accepting = false;
thread_local Listener *tls_listener = nullptr;  // set on the listener thread

// A reception wait in progress, kept on the waiting thread's stack; a
// shutdown wakes it through `wakefd`. The list is guarded by __registration.
struct Wait {
  int wakefd;
  std::atomic<bool> ended{false};  // set with the wake-up: it arms no chip after that
  bool poked = false;              // woken to look again (poke_other_waiters); __registration
  Wait *next;
};
Wait *__waits = nullptr;

// Wake-up descriptors of reception waits that ended, kept for the next
// ones: making and closing one for every wait would cost two system calls.
// Guarded by __registration; kept only while the radio is up, so a closed
// radio holds none.
const int kSpareWakefds = 4;
int __spare_wakefds[kSpareWakefds];
int __spare_count = 0;

// Set in a forked child until it brings up a radio of its own: the line
// numbers name the parent's lines, which a shutdown must not unexport.
std::atomic<bool> __lines_are_the_parents{false};

// Whether the chip is known to be out of LoRa mode: from a reset() of the
// program's own until a bring-up (whose own pulse it does not count). The chip comes out of reset in FSK mode with its power-on
// settings (RegOpMode 0x09); only a bring-up selects LoRa mode again (in
// sleep, the one mode in which the bit changes) and sets up the FIFO that
// the packet path relies on. Known from the driver's own pulse, so the
// packet path reads no register to learn it.
std::atomic<bool> __out_of_lora{false};

// A packet that was received but not yet read when a transmission starts.
// Both FIFO base addresses are 0, so loading the packet to send would
// overwrite it: the transmit unloads it first, and the next receive serves
// it. Guarded by __mutex.
struct HeldPacket {
  bool valid;
  bool crc_error;
  int len;
  uint8_t data[MAX_PAYLOAD];
};
HeldPacket __held;

// Sleeps `usecs` in full: a signal that interrupts the sleep does not cut it
// short (the chip needs its reset pulse and its settling time whatever the
// program's timers do). Measured against an end on the monotonic clock, so
// the resumed sleeps add up to exactly the time asked.
void sleep_full(long usecs) {
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += usecs / 1000000;
  end.tv_nsec += (usecs % 1000000) * 1000;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec++;
    end.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

uint64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Whether a signal ends the wait of this thread: asked of the program
// (lora_set_wait_interrupt) outside every driver lock. `signalled` says that
// a signal has just cut one of the wait's blocking calls short.
bool interrupted(int signalled) {
  int (*check)(int) = __wait_interrupted.load();
  return check != nullptr && check(signalled) != 0;
}

// A moment on the monotonic clock by which a wait ends, or none.
const uint64_t kNoDeadline = UINT64_MAX;

uint64_t deadline_after(int timeout_ms) {
  return timeout_ms < 0 ? kNoDeadline : monotonic_us() + (uint64_t)timeout_ms * 1000u;
}

// What is left of a wait until `deadline`, in whole milliseconds rounded up
// (a poll never ends before the deadline); -1 for none.
int ms_left(uint64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  uint64_t now = monotonic_us();
  if (now >= deadline) return 0;
  uint64_t ms = (deadline - now + 999) / 1000;
  return ms > (uint64_t)INT32_MAX ? INT32_MAX : (int)ms;
}

// The CLOCK_REALTIME moment, which pthread_mutex_timedlock counts on, of
// the next slice of a wait for a lock: kInterruptCheckMs on, or `deadline`
// when that comes first.
struct timespec slice_end(uint64_t deadline) {
  long slice_ns = kInterruptCheckMs * 1000000L;
  if (deadline != kNoDeadline) {
    uint64_t now = monotonic_us();
    uint64_t left_ns = now >= deadline ? 0 : (deadline - now) * 1000u;
    if (left_ns < (uint64_t)slice_ns) slice_ns = (long)left_ns;
  }
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += slice_ns;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  return until;
}

enum LockResult { kLockTaken, kLockInterrupted, kLockTimedOut };

// How a thread that must wait for the driver lock lets the program's other
// threads run meanwhile (lora_set_lock_wait): `begins` before it waits,
// `ends` once it has let the lock go again.
std::atomic<void (*)(void)> __lock_wait_begins{nullptr};
std::atomic<void (*)(void)> __lock_wait_ends{nullptr};

void lock_wait_begins() {
  if (void (*f)(void) = __lock_wait_begins.load()) f();
}

void lock_wait_ends() {
  if (void (*f)(void) = __lock_wait_ends.load()) f();
}

// A transmission owns the chip from its first mode write until it has ended,
// though it holds __mutex only while it writes: the wait for TxDone runs
// without it, so that its thread can run the program's signal handlers
// (which may take the interpreter lock) and stop it. Every other thread
// that takes __mutex waits until it is over. Guarded by __mutex;
// __transmission_over is signalled as it ends.
bool __transmitting = false;
pthread_t __transmitter;
pthread_cond_t __transmission_over = PTHREAD_COND_INITIALIZER;

// Whether a transmission of another thread owns the chip; the caller holds
// __mutex. (A signal handler that runs inside a transmission runs its calls
// inside it.)
bool other_transmits() { return __transmitting && !pthread_equal(__transmitter, pthread_self()); }

// __mutex itself, by `deadline`. With `interruptible`, the wait for it is
// cut into slices, and between two the program is asked whether a signal
// ends it.
LockResult lock_mutex(bool interruptible, uint64_t deadline) {
  if (pthread_mutex_trylock(&__mutex) == 0) return kLockTaken;
  lock_wait_begins();
  for (;;) {
    struct timespec until = slice_end(deadline);
    int rc = pthread_mutex_timedlock(&__mutex, &until);
    if (rc == 0) return kLockTaken;
    if (rc != ETIMEDOUT) return kLockInterrupted;
    if (deadline != kNoDeadline && monotonic_us() >= deadline) return kLockTimedOut;
    if (interruptible && interrupted(0)) return kLockInterrupted;
  }
}

// Takes __mutex, with the chip free of other threads' transmissions, by
// `deadline`; with `interruptible`, a signal whose handler raises ends the
// wait. Every path that takes __mutex takes it here.
LockResult take_driver(bool interruptible, uint64_t deadline) {
  for (;;) {
    LockResult r = lock_mutex(interruptible, deadline);
    if (r != kLockTaken || !other_transmits()) return r;
    lock_wait_begins();
    struct timespec until = slice_end(deadline);
    pthread_cond_timedwait(&__transmission_over, &__mutex, &until);
    if (!other_transmits()) return kLockTaken;
    pthread_mutex_unlock(&__mutex);
    if (deadline != kNoDeadline && monotonic_us() >= deadline) return kLockTimedOut;
    if (interruptible && interrupted(0)) return kLockInterrupted;
  }
}

// The driver lock for a sequence that must run whole (bring-up, shutdown):
// it waits as long as it takes.
struct DriverLock {
  DriverLock() { (void)take_driver(false, kNoDeadline); }
  ~DriverLock() {
    pthread_mutex_unlock(&__mutex);
    lock_wait_ends();
  }
  DriverLock(const DriverLock &) = delete;
  DriverLock &operator=(const DriverLock &) = delete;
};

struct Lock {
  explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  pthread_mutex_t &m_;
};

// A locked register sequence: the driver lock, and `__bus` for the whole of
// it, so that its accesses need no lock each. A signal whose handler raises
// while it waits for the lock ends the wait: the Hold is then not taken,
// and the operation does nothing (the program learns it from the handler's
// exception).
struct Hold {
  Hold() : taken_(take_driver(true, kNoDeadline) == kLockTaken) {
    if (taken_) pthread_mutex_lock(&__bus);
  }
  ~Hold() {
    if (taken_) {
      pthread_mutex_unlock(&__bus);
      pthread_mutex_unlock(&__mutex);
    }
    lock_wait_ends();
  }
  explicit operator bool() const { return taken_; }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;
  bool taken_;
};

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

// Register accesses inside a Hold.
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

// What the driver last wrote to each register since the chip's last reset:
// the settings a transmission's time on air is worked out from are taken
// from here rather than read back on every send. Guarded by __mutex.
struct Written {
  uint8_t value;
  bool known;
};
Written __written[SPI_ADDR_MASK + 1];

void forget_written() {
  for (Written &w : __written) w.known = false;
}

void write_setting(int reg, int val) {
  reg_write(reg, val);
  __written[reg & SPI_ADDR_MASK] = Written{(uint8_t)val, true};
}

// A setting as last written, read from the chip only when not known.
int setting(int reg) {
  Written &w = __written[reg & SPI_ADDR_MASK];
  if (!w.known) w = Written{(uint8_t)reg_read(reg), true};
  return w.value;
}

void write_mode(int mode) {
  Hold hold;
  if (!hold) return;
  reg_write(REG_OP_MODE, mode);
}

// What a modem register holds as far as the driver knows: as it last wrote
// it, else its power-on value (`reset_value`: a bring-up's reset pulse put it
// there). Nothing is read from the chip for it.
int known_value(int reg, int reset_value) {
  const Written &w = __written[reg & SPI_ADDR_MASK];
  return w.known ? w.value : reset_value;
}

// LowDataRateOptimize follows the symbol time: the datasheet mandates it
// wherever a symbol lasts more than 16 ms, and a receiver demodulates only
// frames sent with its own setting. Written only when the bit changes, so
// that settings that leave it alone cost no access. Inside a Hold.
void follow_symbol_time() {
  int sf = clamp(known_value(REG_MODEM_CONFIG_2, MC2_RESET) >> MC2_SF_SHIFT, SF_MIN, SF_MAX);
  int bw = known_value(REG_MODEM_CONFIG_1, MC1_RESET) >> MC1_BW_SHIFT;
  int mc3 = known_value(REG_MODEM_CONFIG_3, MC3_AGC_AUTO_ON);
  int want = lora_needs_low_data_rate_optimize(sf, bw) ? (mc3 | MC3_LOW_DATA_RATE_OPTIMIZE)
                                                       : (mc3 & ~MC3_LOW_DATA_RATE_OPTIMIZE);
  if (want != mc3) write_setting(REG_MODEM_CONFIG_3, want);
}

// Read-modify-write of a setting; inside a Hold.
void update_reg(int reg, int keep_mask, int set_bits) {
  write_setting(reg, (reg_read(reg) & keep_mask) | set_bits);
}

// The 24-bit carrier word for a frequency, worked in 32 bits whatever the
// host's long, as on the target; and the frequency a word tunes the chip to.
uint32_t frf_of(long frequency) {
  int32_t f = (int32_t)frequency;
  return (uint32_t)((((uint64_t)(int64_t)f << FRF_SHIFT) / FXOSC_HZ) & 0xFFFFFF);
}

long hz_of_frf(uint32_t frf) { return (long)(uint32_t)(((uint64_t)frf * FXOSC_HZ) >> FRF_SHIFT); }

// Time on air of a packet at the chip's current settings, in microseconds;
// inside a Hold.
double packet_airtime_us(int size) {
  ModemRegisters m;
  m.config1 = setting(REG_MODEM_CONFIG_1);
  m.config2 = setting(REG_MODEM_CONFIG_2);
  m.config3 = setting(REG_MODEM_CONFIG_3);
  m.preamble = (setting(REG_PREAMBLE_MSB) << 8) | setting(REG_PREAMBLE_LSB);
  return lora_airtime_us(m, size);
}

// How long a transmission may take before the driver gives up on TxDone:
// twice the time on air and a fixed allowance for scheduling.
uint64_t tx_bound_us(int size) { return (uint64_t)(2.0 * packet_airtime_us(size)) + 250000u; }

// Unloads the received packet from the FIFO into `buf`; inside a Hold, the
// packet's flags cleared.
int unload_fifo(uint8_t *buf, int size) {
  reg_write(REG_OP_MODE, MODE_STDBY);
  int len = __implicit ? reg_read(REG_PAYLOAD_LENGTH) : reg_read(REG_RX_NB_BYTES);
  reg_write(REG_FIFO_ADDR_PTR, reg_read(REG_FIFO_RX_CURRENT_ADDR));
  if (len > size) len = size;
  for (int i = 0; i < len; i++) buf[i] = (uint8_t)reg_read(REG_FIFO);
  return len;
}

// Before a transmission overwrites the FIFO: keeps a packet that is waiting
// to be read. Inside a Hold.
void hold_pending_packet() {
  int irq = reg_read(REG_IRQ_FLAGS);
  if ((irq & IRQ_RX_DONE) == 0) return;
  reg_write(REG_IRQ_FLAGS, irq);
  // One packet is held at most: a second one, also unread, is dropped (its
  // flags are clear, so nobody reads the bytes the transmission overwrites).
  if (__held.valid) return;
  __held.crc_error = (irq & IRQ_PAYLOAD_CRC_ERROR) != 0;
  __held.len = __held.crc_error ? 0 : unload_fifo(__held.data, MAX_PAYLOAD);
  __held.valid = true;
}

// Serves the held packet, as a receive from the chip would; the caller
// holds __mutex.
int take_held_packet(uint8_t *buf, int size) {
  __held.valid = false;
  __packets_taken++;
  if (__held.crc_error) return 0;
  int len = __held.len < size ? __held.len : size;
  memcpy(buf, __held.data, (size_t)(len > 0 ? len : 0));
  return len;
}

// Loads the packet and starts the transmission, which from here on owns
// the chip; inside a Hold. LORA_OK, or why nothing was sent.
int start_transmission(const uint8_t *buf, int size) {
  // A radio closed, or being brought up, since the caller checked: nothing
  // to send with, and a time limit worked out from its registers would be
  // worked out from zeros.
  if (!__up) return LORA_ERR_CLOSED;
  // An FSK chip would take the FIFO and "send" without a word: refused.
  if (__out_of_lora) return LORA_ERR_NOT_LORA;
  reg_write(REG_OP_MODE, MODE_STDBY);
  hold_pending_packet();
  // A reception wait masks TxDone; a masked flag is never set, so unmask it
  // and leave the receive interrupts as they were.
  int mask = reg_read(REG_IRQ_FLAGS_MASK);
  if (mask & IRQ_TX_DONE) reg_write(REG_IRQ_FLAGS_MASK, mask & ~IRQ_TX_DONE);
  // A TxDone left over from a transmission that timed out must not end this one.
  reg_write(REG_IRQ_FLAGS, IRQ_TX_DONE);
  reg_write(REG_FIFO_ADDR_PTR, 0);
  for (int i = 0; i < size; i++) reg_write(REG_FIFO, buf[i]);
  reg_write(REG_PAYLOAD_LENGTH, size);
  __transmitting = true;
  __transmitter = pthread_self();
  reg_write(REG_OP_MODE, MODE_TX);
  return LORA_OK;
}

// Sleeps one poll interval of a transmission; true when a signal cut it short.
bool tx_pause() {
  struct timespec ts = {0, kTxPollUsecs * 1000};
  return nanosleep(&ts, nullptr) != 0 && errno == EINTR;
}

// Waits for TxDone until `bound`, holding no driver lock: each read takes
// the bus only, and the program is asked every kInterruptCheckMs, and at
// once after a signal, whether a signal handler raised (a Ctrl-C). LORA_OK,
// LORA_ERR_TIMEOUT, LORA_ERR_INTERRUPTED, or LORA_ERR_CLOSED when a handler
// that ran meanwhile closed the radio.
int await_tx_done(uint64_t bound) {
  uint64_t next_check = monotonic_us() + (uint64_t)kInterruptCheckMs * 1000u;
  for (;;) {
    if (lora_read_reg(REG_IRQ_FLAGS) & IRQ_TX_DONE) return LORA_OK;
    uint64_t now = monotonic_us();
    if (now > bound) return LORA_ERR_TIMEOUT;
    bool signalled = tx_pause();
    if (!signalled && now < next_check) continue;
    next_check = now + (uint64_t)kInterruptCheckMs * 1000u;
    // A signal ends a transmission only through a handler that raises, on
    // every interpreter: a transmission never ended on a signal before.
    if (interrupted(0)) return LORA_ERR_INTERRUPTED;
    // Released by a handler's own close() (another thread's close waits
    // for the transmission): there is no chip to wait for any more.
    if (!__selectable) return LORA_ERR_CLOSED;
  }
}

// Ends the transmission with `res`: TxDone cleared, or the chip put in
// standby (stopping the carrier) when it did not come; the chip is free
// for the other threads from here on.
int end_transmission(int res) {
  {
    DriverLock lock;
    Lock bus(__bus);
    if (res == LORA_OK)
      reg_write(REG_IRQ_FLAGS, IRQ_TX_DONE);
    else if (res != LORA_ERR_CLOSED)
      reg_write(REG_OP_MODE, MODE_STDBY);
    __transmitting = false;
    pthread_cond_broadcast(&__transmission_over);
  }
  return res;
}

void close_descriptors_plain() {
  __selectable = false;
  if (__spi >= 0) close(__spi);
  if (__cs >= 0) close(__cs);
  if (__rst >= 0) close(__rst);
  if (__irq >= 0) close(__irq);
  __spi = __cs = __rst = __irq = -1;
}

// Closes the SPI device and closes and unexports the three lines; the caller
// holds __mutex (release_all takes it), and __bus is taken, so no locked
// sequence or single access is in flight on another thread while the
// descriptors go.
void release_locked() {
  Lock bus(__bus);
  __selectable = false;
  __held.valid = false;  // a packet not read by now goes with the radio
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

void release_all() {
  DriverLock lock;
  release_locked();
}

bool any_descriptor_open() { return __spi >= 0 || __cs >= 0 || __rst >= 0 || __irq >= 0; }

// Whether a received packet waits to be read: RxDone set, or the packet a
// transmission unloaded. The caller holds __mutex and the bus.
bool packet_waiting() { return __held.valid || (reg_read(REG_IRQ_FLAGS) & IRQ_RX_DONE) != 0; }

// Whether the chip already listens as an arming would leave it: continuous
// receive, only the receive interrupts unmasked, DIO0 on RxDone. An arming
// over it then writes nothing: standby would end the reception of a packet
// that is on the air now. Inside a Hold.
bool armed_for_rx() {
  return reg_read(REG_OP_MODE) == MODE_RX_CONTINUOUS &&
         reg_read(REG_IRQ_FLAGS_MASK) == IRQ_MASK_RX_ONLY &&
         reg_read(REG_DIO_MAPPING_1) == DIO_MAPPING_RX_DONE;
}

// The arming proper, under __mutex: DIO0 routed to RxDone, the edge selected
// and acknowledged, continuous receive. The edge is acknowledged before the
// chip listens, so a packet that ends at once still wakes the poll. The
// line's result, negative when it cannot be armed; *waiting tells whether a
// packet already waits to be read.
int arm_locked(bool *waiting) {
  Lock bus(__bus);  // the arming is a held sequence
  bool armed = armed_for_rx();
  if (!armed) {
    reg_write(REG_OP_MODE, MODE_STDBY);
    reg_write(REG_IRQ_FLAGS_MASK, IRQ_MASK_RX_ONLY);
    reg_write(REG_DIO_MAPPING_1, DIO_MAPPING_RX_DONE);
  }
  int res = gpio_line_arm(__irq);
  *waiting = packet_waiting();
  if (!armed) reg_write(REG_OP_MODE, MODE_RX_CONTINUOUS);
  return res;
}

// Polls DIO0 until `deadline`. A signal that cuts the poll short ends the
// wait only when the program says so (a handler raised); otherwise the poll
// goes on for the time that is left. `ended` (a shutdown began, or this
// process is a child forked meanwhile) ends it as a wake-up does.
int poll_until(uint64_t deadline, int wakefd, const std::atomic<bool> &ended, bool interruptible) {
  for (;;) {
    int res = gpio_line_wait(__irq, ms_left(deadline), wakefd);
    if (res != -1 || errno != EINTR) return res;
    if (!interruptible || interrupted(1)) return -EINTR;
    if (ended) return GPIO_WOKEN;
  }
}

void poke_other_waiters(int mine);

// Arms the chip so that DIO0 rises on RxDone, enters continuous receive and
// waits until `deadline`, the wait for the lock included. Returns the
// wait's result: 1 for a packet, 0 when the time ran out (also before the
// chip could be armed), GPIO_WOKEN when `wakefd` fired or, without a word to
// the chip, when `ended` was set first: a shutdown has begun, and the radio
// may be another one by now; -EINTR when `interruptible` and a signal ended
// it. A packet that already waits keeps DIO0 high, so that no edge would
// ever come for it or any packet after it: the wait ends at once (1), and
// the packet stays for the reader.
int arm_and_wait(uint64_t deadline, int wakefd, const std::atomic<bool> &ended, bool interruptible) {
  switch (take_driver(interruptible, deadline)) {
    case kLockTaken:
      break;
    case kLockTimedOut:
      return 0;
    case kLockInterrupted:
      return -EINTR;
  }
  if (ended) {
    pthread_mutex_unlock(&__mutex);
    lock_wait_ends();
    return GPIO_WOKEN;
  }
  bool waiting;
  int res = arm_locked(&waiting);
  pthread_mutex_unlock(&__mutex);
  lock_wait_ends();
  if (res < 0) return res;
  if (waiting) {
    poke_other_waiters(wakefd);
    return 1;
  }
  // A signal that came while the lock was taken has run its handler by now,
  // and interrupts no poll any more.
  if (interruptible && interrupted(0)) return -EINTR;
  return poll_until(deadline, wakefd, ended, interruptible);
}

// After the callback: a packet it left unread keeps RxDone set, and the next
// arming would find it waiting and call again for ever. Its flags are cleared
// instead (a held packet is dropped), so it is called once for each packet.
// `taken` is __packets_taken from before the call: when it moved, the callback
// read, and what waits now came later and is served by the next arming.
void drop_unread_packet(unsigned taken) {
  Hold hold;
  if (!hold) return;
  if (__packets_taken != taken) return;
  if (__held.valid) {
    __held.valid = false;
    return;
  }
  int irq = reg_read(REG_IRQ_FLAGS);
  if (irq & IRQ_RX_DONE) reg_write(REG_IRQ_FLAGS, irq);
}

void wake(int wakefd) {
  uint64_t one = 1;
  if (write(wakefd, &one, sizeof one) < 0) {
    // An eventfd write fails only when its counter is full: it is awake.
  }
}

// Takes back every wake-up written so far, so the next poll sleeps again.
void drain_wakeups(int wakefd) {
  uint64_t n;
  if (read(wakefd, &n, sizeof n) < 0) {
    // EAGAIN: nothing was pending.
  }
}

// Pauses for `ms` with the signals of `mask` blocked; true, with the
// wake-ups taken back, when `wakefd` ended it.
bool pause_or_wake(int wakefd, int ms, const sigset_t *mask) {
  struct pollfd pfd;
  pfd.fd = wakefd;
  pfd.events = POLLIN;
  pfd.revents = 0;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  if (ppoll(&pfd, 1, &ts, mask) <= 0 || (pfd.revents & POLLIN) == 0) return false;
  drain_wakeups(wakefd);
  return true;
}

// Ends every reception wait in progress; the caller holds __registration.
void wake_waits() {
  for (Wait *w = __waits; w != nullptr; w = w->next) {
    w->ended = true;
    wake(w->wakefd);
  }
}

// An arming acknowledges the edges caught so far on DIO0, also those that
// another thread's wait has not yet taken: that one would then sleep on,
// with the packet that made the edge waiting and DIO0 high for good. So the
// arming that finds a packet waiting wakes every other wait and the listener
// (not the one on `mine`): each looks again, finds the packet, and ends as
// for an edge; a wait woken after it had ended takes the wake-up back when
// it leaves.
void poke_other_waiters(int mine) {
  Lock reg(__registration);
  for (Wait *w = __waits; w != nullptr; w = w->next) {
    if (w->wakefd == mine) continue;
    w->poked = true;
    wake(w->wakefd);
  }
  Listener *l = __listener.load();
  if (l != nullptr && l->wakefd != mine && l->wakefd >= 0) wake(l->wakefd);
}

// A wake-up descriptor for a reception wait, or -1; the caller holds
// __registration.
int take_wakefd() {
  if (__spare_count > 0) return __spare_wakefds[--__spare_count];
  return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Keeps the descriptor of a wait that ended for the next one, with the
// wake-up it got (`woken`) taken back; the caller holds __registration.
void give_back_wakefd(int fd, bool woken) {
  if (woken) drain_wakeups(fd);
  if (__accepting && __spare_count < kSpareWakefds) {
    __spare_wakefds[__spare_count++] = fd;
  } else {
    close(fd);
  }
}

void close_spare_wakefds() {
  while (__spare_count > 0) close(__spare_wakefds[--__spare_count]);
}

void free_listener(Listener *l) {
  if (l->wakefd >= 0) close(l->wakefd);
  delete l;
}

// Takes the listener thread out of its slot and tells it to stop; with
// `closing`, also closes registration (no listener starts until the next
// bring-up) and ends every reception wait in progress. The listener that
// ran, still to be ended with end_listener, or null.
Listener *take_listener(bool closing) {
  Lock reg(__registration);
  if (closing) {
    __accepting = false;
    wake_waits();
    close_spare_wakefds();
  }
  __callback = nullptr;
  Listener *l = __listener.exchange(nullptr);
  if (l != nullptr) l->stop = true;
  return l;
}

// Wakes a listener that take_listener stopped and waits until it has ended.
// On the listener thread itself (a callback stopping it) the thread is only
// left to end once the callback returns. Never under __lifecycle, nor with
// the interpreter lock held: the callback may be waiting for either.
void end_listener(Listener *l) {
  if (l == tls_listener) {
    l->detached = true;
    pthread_detach(pthread_self());
    return;
  }
  wake(l->wakefd);
  pthread_join(l->thid, nullptr);
  free_listener(l);
}

// Stops the listener thread, if one runs, and waits until it has ended; true
// when there was one.
bool stop_listener() {
  Listener *l = take_listener(false);
  if (l == nullptr) return false;
  end_listener(l);
  return true;
}

int start_listener() {
  Listener *l = new (std::nothrow) Listener;
  if (l == nullptr) return LORA_ERR_THREAD;
  l->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wakefd < 0) {
    delete l;
    return LORA_ERR_THREAD;
  }
  // The listener takes no signals while it waits: they belong to the
  // program's threads (a Ctrl-C must reach the interpreter's main thread,
  // not cut a wait short). It starts with all blocked, and runs with the
  // starter's mask from its first statement on.
  sigfillset(&l->all);
  pthread_sigmask(SIG_SETMASK, &l->all, &l->program_mask);
  int rc = pthread_create(&l->thid, nullptr, __thread_wait, l);
  pthread_sigmask(SIG_SETMASK, &l->program_mask, nullptr);
  if (rc != 0) {
    free_listener(l);
    return LORA_ERR_THREAD;
  }
  __listener = l;
  return LORA_OK;
}

// The child handler of fork(). The child runs only the thread that forked;
// a lock another thread held at that moment stays held for ever, and the
// listener and every wait in progress are gone. Nothing here writes to a
// device or a line: the parent still uses them.
void forget_the_parents_radio() {
  pthread_mutex_init(&__mutex, nullptr);
  pthread_mutex_init(&__bus, nullptr);
  pthread_mutex_init(&__registration, nullptr);
  pthread_mutex_init(&__lifecycle, nullptr);
  pthread_cond_init(&__transmission_over, nullptr);
  __transmitting = false;  // another thread's, or the one this child goes on with
  __up = false;
  __accepting = false;
  // A wait of the thread that forked (from a signal handler run inside it)
  // ends when the handler returns: the child has no radio to wait on.
  for (Wait *w = __waits; w != nullptr; w = w->next) w->ended = true;
  __waits = nullptr;
  close_spare_wakefds();  // shared with the parent, whose waits use them
  __callback = nullptr;
  // The listener's wake-up descriptor is shared with the parent's listener:
  // the child never writes to it.
  Listener *l = __listener.exchange(nullptr);
  if (l != nullptr && l != tls_listener) {
    close(l->wakefd);
    delete l;
  }
  if (tls_listener != nullptr) {
    // Forked from inside the callback: this thread ends, and frees its
    // block, once the callback returns. Until then it is a thread of the
    // child's program like any other, whose waits have descriptors of
    // their own.
    Listener *self = tls_listener;
    close(self->wakefd);
    self->wakefd = -1;
    self->stop = true;
    self->detached = true;
    tls_listener = nullptr;
    gpio_waits_block(nullptr);
  }
  __held.valid = false;
  if (any_descriptor_open()) __lines_are_the_parents = true;
  close_descriptors_plain();
}

pthread_once_t __fork_handler_once = PTHREAD_ONCE_INIT;

void install_fork_handler() { pthread_atfork(nullptr, nullptr, forget_the_parents_radio); }

}  // namespace

// ---- register access ------------------------------------------------------

// One access from outside a Hold: the bus lock keeps it whole. (A setting
// written this way is not among those the driver keeps as written.)
void lora_write_reg(int reg, int val) {
  Lock bus(__bus);
  reg_write(reg, val);
}

int lora_read_reg(int reg) {
  Lock bus(__bus);
  return reg_read(reg);
}

// ---- bring-up and shutdown --------------------------------------------------

void lora_set_pins(const char *spidev, int cs, int rst, int irq) {
  Lock life(__lifecycle);  // a bring-up or shutdown on another thread reads them
  DriverLock lock;      // and so does the arming of a wait
  // A radio that is open (its bring-up may have ended while this waited)
  // keeps its lines: the shutdown releases the lines the bring-up opened.
  if (any_descriptor_open()) return;
  // A path that does not fit is refused: the current one stays.
  if (spidev != nullptr && strnlen(spidev, kDeviceNameSize) < (size_t)kDeviceNameSize)
    memcpy(__spi_device_name, spidev, strlen(spidev) + 1);
  if (cs >= 0) __cs_pin_number = cs;
  if (rst >= 0) __rst_pin_number = rst;
  if (irq >= 0) __irq_pin_number = irq;
}

int lora_initialized(void) { return __up && __spi > 0 && __cs > 0 && __rst > 0 && __irq > 0; }

namespace {

// The reset pulse. Under __mutex, so a reset never cuts a locked sequence
// short on the chip, and under __bus, so it never cuts into an unlocked
// read-back's access. The chip comes out of it in FSK mode with its
// power-on settings; a bring-up selects LoRa mode again at once, a reset()
// of the program's own leaves it so (lora_reset).
bool pulse_reset() {
  Hold hold;
  if (!hold) return false;
  forget_written();  // the chip is back at its power-on values
  gpio_line_set(__cs, 1);
  gpio_line_set(__rst, 0);
  sleep_full(kResetPulseUsecs);
  gpio_line_set(__rst, 1);
  sleep_full(kResetSettleUsecs);
  __selectable = __spi >= 0 && __cs >= 0;
  return true;
}

// Until the reception waits that take_listener woke have left (a bound
// keeps a wait that runs a signal handler calling close() from holding this
// up for ever): a wait polls DIO0's descriptor without a lock, and a number
// closed under it could name another file of the next bring-up by then.
void let_waits_leave() {
  for (int i = 0; i < kWaitsLeaveMs; i++) {
    {
      Lock reg(__registration);
      if (__waits == nullptr) return;
    }
    usleep(1000);
  }
}

// Puts the chip to sleep and releases the device and the lines; the caller
// holds __lifecycle, and no listener runs.
void shut_down() {
  let_waits_leave();
  // In one hold of __mutex: a receive on another thread between the sleep
  // (which clears the FIFO) and the release would unload a packet of zeros.
  DriverLock lock;
  lora_write_reg(REG_OP_MODE, MODE_SLEEP);
  release_locked();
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
  int face = gpio_lines_setup();
  if (face < 0) {
    close_descriptors_plain();
    return -1;
  }
  __cs = gpio_line_open(__cs_pin_number, 1);
  if (__cs < 0) {
    int res = __cs;
    close_descriptors_plain();
    return res;
  }
  __rst = gpio_line_open(__rst_pin_number, 1);
  if (__rst < 0) {
    int res = __rst;
    close_descriptors_plain();
    return res;
  }
  __irq = gpio_line_open(__irq_pin_number, 0);
  if (__irq < 0) {
    int res = __irq;
    close_descriptors_plain();
    return res;
  }
  __callback = nullptr;
  (void)pulse_reset();  // whole: init() waits without the interpreter's signal checks
  uint8_t version = (uint8_t)lora_read_reg(REG_VERSION);
  if (version != VERSION_SX1276) {
    release_all();
    return LORA_ERR_VERSION;
  }
  lora_sleep();  // also selects LoRa mode, before any other setting
  {
    DriverLock lock;  // whole: a bring-up is never left half done
    Lock bus(__bus);
    reg_write(REG_FIFO_RX_BASE_ADDR, 0);
    reg_write(REG_FIFO_TX_BASE_ADDR, 0);
    reg_write(REG_LNA, reg_read(REG_LNA) | LNA_BOOST_HF);
    // Fresh from reset the chip is at SF7 on 125 kHz, where a symbol lasts
    // 1 ms: no LowDataRateOptimize.
    write_setting(REG_MODEM_CONFIG_3, MC3_AGC_AUTO_ON);
  }
  lora_set_tx_power(TX_POWER_MAX);
  lora_idle();
  __out_of_lora = false;
  {
    Lock reg(__registration);
    __accepting = true;
  }
  __lines_are_the_parents = false;  // they are this process's own from now on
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
      l = take_listener(true);
      if (l == nullptr) return step();
    }
    end_listener(l);
  }
}

}  // namespace

int lora_init(void) { return with_no_listener(bring_up); }

void lora_close(void) {
  // The listener goes first: a callback that is unloading a packet finishes
  // with it (sleep clears the FIFO), and an arming can no longer follow the
  // sleep and leave the chip receiving.
  with_no_listener(shut_down);
}

// ---- modes, power, reset, dump ---------------------------------------------

void lora_reset(void) {
  if (pulse_reset()) __out_of_lora = true;
}

int lora_in_lora_mode(void) { return __out_of_lora ? 0 : 1; }

void lora_idle(void) { write_mode(MODE_STDBY); }
void lora_sleep(void) { write_mode(MODE_SLEEP); }
void lora_receive(void) { write_mode(MODE_RX_CONTINUOUS); }

void lora_set_tx_power(int level) {
  level = clamp(level, TX_POWER_MIN, TX_POWER_MAX);
  Hold hold;
  if (!hold) return;
  reg_write(REG_PA_CONFIG, PA_BOOST | (level - TX_POWER_MIN));
}

void lora_dump_registers(void) {
  // Reading RegFifo moves RegFifoAddrPtr: under __mutex, so that the read
  // never falls inside another thread's load or unload of the FIFO (the dump
  // waits for a transmission in progress). Printed after the unlock, so a
  // slow standard output holds up no other thread.
  int values[kDumpLastReg + 1];
  {
    Hold hold;
    if (!hold) return;
    for (int i = 0; i <= kDumpLastReg; i++) values[i] = reg_read(i);
  }
  for (int i = 0; i <= kDumpLastReg; i++) printf("%02x -> %02x\n", i, values[i]);
}

// ---- modem settings -----------------------------------------------------------

void lora_explicit_header_mode(void) {
  __implicit = 0;
  Hold hold;
  if (!hold) return;
  update_reg(REG_MODEM_CONFIG_1, 0xFF & ~MC1_IMPLICIT, 0);
}

void lora_implicit_header_mode(int size) {
  __implicit = 1;
  Hold hold;
  if (!hold) return;
  update_reg(REG_MODEM_CONFIG_1, 0xFF, MC1_IMPLICIT);
  reg_write(REG_PAYLOAD_LENGTH, size & 0xFF);
}

void lora_set_frequency(long frequency) {
  __frequency = (int32_t)frequency;
  uint32_t frf = frf_of(frequency);
  Hold hold;
  if (!hold) return;
  reg_write(REG_FRF_MSB, (int)((frf >> 16) & 0xFF));
  reg_write(REG_FRF_MID, (int)((frf >> 8) & 0xFF));
  reg_write(REG_FRF_LSB, (int)(frf & 0xFF));
}

void lora_set_spreading_factor(int sf) {
  sf = clamp(sf, SF_MIN, SF_MAX);
  Hold hold;
  if (!hold) return;
  if (sf == SF_MIN) {
    reg_write(REG_DETECT_OPTIMIZE, DETECT_OPTIMIZE_SF6);
    reg_write(REG_DETECTION_THRESHOLD, DETECTION_THRESHOLD_SF6);
  } else {
    reg_write(REG_DETECT_OPTIMIZE, DETECT_OPTIMIZE_SF7_12);
    reg_write(REG_DETECTION_THRESHOLD, DETECTION_THRESHOLD_SF7_12);
  }
  update_reg(REG_MODEM_CONFIG_2, MC2_KEEP_SF, sf << MC2_SF_SHIFT);
  follow_symbol_time();
}

void lora_set_bandwidth(long sbw) {
  int32_t req = (int32_t)sbw;
  int bw = BW_INDEX_COUNT - 1;
  for (int i = 0; i < BW_INDEX_COUNT - 1; i++) {
    if (req <= kBandwidthHz[i]) {
      bw = i;
      break;
    }
  }
  Hold hold;
  if (!hold) return;
  update_reg(REG_MODEM_CONFIG_1, MC1_KEEP_BW, bw << MC1_BW_SHIFT);
  follow_symbol_time();
}

void lora_set_coding_rate(int denominator) {
  int cr = clamp(denominator, CR_DENOMINATOR_MIN, CR_DENOMINATOR_MAX) - 4;
  Hold hold;
  if (!hold) return;
  update_reg(REG_MODEM_CONFIG_1, MC1_KEEP_CR, cr << MC1_CR_SHIFT);
}

void lora_set_preamble_length(long length) {
  uint32_t len = (uint32_t)(int32_t)length;
  Hold hold;
  if (!hold) return;
  write_setting(REG_PREAMBLE_MSB, (int)((len >> 8) & 0xFF));
  write_setting(REG_PREAMBLE_LSB, (int)(len & 0xFF));
}

void lora_set_sync_word(int sw) {
  Hold hold;
  if (!hold) return;
  reg_write(REG_SYNC_WORD, sw & 0xFF);
}

void lora_enable_crc(void) {
  Hold hold;
  if (!hold) return;
  update_reg(REG_MODEM_CONFIG_2, 0xFF, MC2_CRC_ON);
}

void lora_disable_crc(void) {
  Hold hold;
  if (!hold) return;
  update_reg(REG_MODEM_CONFIG_2, 0xFF & ~MC2_CRC_ON, 0);
}

#if VOSTEL_READBACKS
// The read-backs and status queries read without __mutex, so that they answer
// while a transmission holds it. None of the registers they read changes
// anything in the chip when read (only RegFifo does, which they never read),
// and `__bus` keeps each access whole.
long lora_get_frequency(void) {
  uint32_t msb = (uint32_t)lora_read_reg(REG_FRF_MSB);
  uint32_t mid = (uint32_t)lora_read_reg(REG_FRF_MID);
  uint32_t lsb = (uint32_t)lora_read_reg(REG_FRF_LSB);
  return hz_of_frf((msb << 16) | (mid << 8) | lsb);
}

int lora_get_spreading_factor(void) { return lora_read_reg(REG_MODEM_CONFIG_2) >> MC2_SF_SHIFT; }

long lora_get_bandwidth(void) {
  int bw = (lora_read_reg(REG_MODEM_CONFIG_1) >> MC1_BW_SHIFT) & 0x0F;
  return bw < BW_INDEX_COUNT ? kBandwidthHz[bw] : -1;
}

int lora_is_receiving(void) { return (lora_read_reg(REG_MODEM_STAT) & MODEM_STAT_RECEIVING) ? 1 : 0; }

int lora_is_transmitting(void) {
  if ((lora_read_reg(REG_OP_MODE) & MODE_TX_TEST_MASK) == MODE_TX_TEST_MASK) return 1;
  if (lora_read_reg(REG_IRQ_FLAGS) & IRQ_TX_DONE) {
    Hold hold;
    if (!hold) return 0;
    reg_write(REG_IRQ_FLAGS, IRQ_TX_DONE);
  }
  return 0;
}
#endif

// ---- packets ------------------------------------------------------------------

int lora_send_packet(const uint8_t *buf, int size) {
  uint64_t bound;
  {
    Hold hold;
    if (!hold) return LORA_ERR_INTERRUPTED;
    int res = start_transmission(buf, size);
    if (res != LORA_OK) return res;
    bound = monotonic_us() + tx_bound_us(size);
  }
  return end_transmission(await_tx_done(bound));
}

int lora_take_packet(uint8_t *buf, int size) {
  // One lock hold from the flags to the last byte: a transmission that got in
  // between would load its payload over the packet before it is unloaded.
  Hold hold;
  if (!hold) return LORA_NO_PACKET;
  if (__held.valid) return take_held_packet(buf, size);
  int irq = reg_read(REG_IRQ_FLAGS);
  reg_write(REG_IRQ_FLAGS, irq);
  if ((irq & IRQ_RX_DONE) == 0) return LORA_NO_PACKET;
  __packets_taken++;
  // A packet whose CRC failed is dropped unread and the mode is left as it
  // is: in continuous receive the chip goes on listening for the next one.
  // Only a packet that is unloaded ends in standby.
  if (irq & IRQ_PAYLOAD_CRC_ERROR) return 0;
  return unload_fifo(buf, size);
}

int lora_receive_packet(uint8_t *buf, int size) {
  int len = lora_take_packet(buf, size);
  return len == LORA_NO_PACKET ? 0 : len;
}

int lora_received(void) {
  Hold hold;
  if (!hold) return 0;
  if (__held.valid) return 1;
  return (reg_read(REG_IRQ_FLAGS) & IRQ_RX_DONE) ? 1 : 0;
}

int lora_packet_rssi(void) {
  int v;
  {
    Hold hold;
    if (!hold) return 0;
    v = reg_read(REG_PKT_RSSI_VALUE);
  }
  // The port is that of the carrier the chip is tuned to: the frequency last
  // set, as the 24-bit carrier word holds it.
  long tuned = hz_of_frf(frf_of(__frequency));
  return v - (tuned >= RSSI_HF_FROM_HZ ? RSSI_OFFSET_HF : RSSI_OFFSET_LF);
}

float lora_packet_snr(void) {
  int v;
  {
    Hold hold;
    if (!hold) return 0;
    v = reg_read(REG_PKT_SNR_VALUE);
  }
  return (float)((int8_t)v * 0.25);
}

// ---- reception wait and listener ------------------------------------------------

void lora_wait_for_packet(int timeout) {
  const uint64_t deadline = deadline_after(timeout);  // the whole call counts
  // A callback that waits uses the listener's own descriptor, so that
  // stopping the listener also ends the wait it is in.
  Listener *self = tls_listener;
  Wait w;
  bool up;
  {
    Lock reg(__registration);
    up = __accepting;  // a shutdown that already began leaves nothing to wait on
    w.wakefd = !up ? -1 : self != nullptr ? self->wakefd : take_wakefd();
    if (w.wakefd >= 0) {
      w.next = __waits;
      __waits = &w;
    }
  }
  if (!up) return;
  if (w.wakefd < 0) {
    // No descriptor left: a wait that cannot be set up returns after arming.
    (void)arm_and_wait(deadline_after(0), -1, w.ended, true);
    return;
  }
  // Woken to look again (poked), it ends as for an edge: the packet that
  // another arming found is waiting.
  (void)arm_and_wait(deadline, w.wakefd, w.ended, true);
  Lock reg(__registration);
  // A fork in a signal handler during the wait leaves the child with an
  // empty list: there is nothing to take this wait out of then.
  for (Wait **p = &__waits; *p != nullptr; p = &(*p)->next) {
    if (*p == &w) {
      *p = w.next;
      break;
    }
  }
  if (self == nullptr) give_back_wakefd(w.wakefd, w.ended || w.poked);
}

void *__thread_wait(void *p) {
  Listener *self = static_cast<Listener *>(p);
  if (self == nullptr) return nullptr;  // only lora_on_receive starts a listener
  tls_listener = self;
  gpio_waits_block(&self->all);
  pthread_sigmask(SIG_SETMASK, &self->program_mask, nullptr);
  { Lock reg(__registration); }  // until the starter has published this thread
  while (!self->stop) {
    unsigned taken = __packets_taken;
    int res = arm_and_wait(kNoDeadline, self->wakefd, self->stop, false);
    // A wake-up is a stop, or one meant for nobody (it is taken back either
    // way, or the poll would return at once for ever): no packet, no call.
    if (res == GPIO_WOKEN) {
      drain_wakeups(self->wakefd);
      continue;
    }
    if (res < 0 && pause_or_wake(self->wakefd, kListenerRetryMs, &self->all)) continue;
    if (self->stop) break;
    void (*cb)(void) = __callback.load();
    if (cb == nullptr) continue;
    cb();
    drop_unread_packet(taken);
  }
  tls_listener = nullptr;
  gpio_waits_block(nullptr);  // `all` goes with the block
  if (self->detached) free_listener(self);
  return nullptr;
}

void lora_set_wait_interrupt(int (*interrupted)(int signalled)) { __wait_interrupted = interrupted; }

void lora_set_lock_wait(void (*begins)(void), void (*ends)(void)) {
  __lock_wait_begins = begins;
  __lock_wait_ends = ends;
}

int lora_on_receive(void (*cb)(void)) {
  if (cb == nullptr) return stop_listener() ? 1 : 0;
  Lock reg(__registration);
  if (!__accepting) return LORA_ERR_CLOSED;
  __callback = cb;
  if (__listener.load() != nullptr) return LORA_OK;
  int res = start_listener();
  if (res != LORA_OK) __callback = nullptr;
  return res;
}
