// What the driver's files share. Private to the driver: callers see only
// include/lora.h.
//
// The files, from the bottom up; each calls only the ones below it, and the
// registered callback (lora_wait.cpp calling into the binding) is the only
// call upward:
//   lora_locks.cpp      the driver and bus locks, the chip's ownership by a
//                       transmission, the clock, the program's hooks
//   lora_chip.cpp       descriptors and wiring, register access and the
//                       written-value cache, modes, power, reset, the dump
//   lora_airtime.cpp    time on air, a pure function of register values
//   lora_settings.cpp   the modem settings and their read-backs
//   lora_packets.cpp    the FIFO, sending, receiving, the held packet, RSSI, SNR
//   lora_wait.cpp       arming, reception waits, wake-ups, the listener thread
//   lora_lifecycle.cpp  set_pins, bring-up, shutdown, the fork handler
//
// Locks, in the order they are taken: `__lifecycle` (lora_lifecycle.cpp),
// `__registration` (lora_wait.cpp), `__mutex`, then `__bus` (lora_locks.cpp).
// The interpreter lock is never waited for while the driver lock is held.
#ifndef VOSTEL_LORA_INTERNAL_H
#define VOSTEL_LORA_INTERNAL_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>

#include "lora.h"
#include "sx127x.h"

// Bandwidth by RegModemConfig1's Bw field; the first nine are also the upper
// limits of the classes that lora_set_bandwidth maps a request into.
inline constexpr long kBandwidthHz[BW_INDEX_COUNT] = {7800,  10400, 15600,  20800,  31250,
                                                      41700, 62500, 125000, 250000, 500000};

inline int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---- the locks and the clock (lora_locks.cpp) ------------------------------

// `__mutex`, the driver lock, serialises every register sequence that must
// not interleave with another thread's (read-modify-writes, FIFO loads and
// unloads, the three frequency bytes). `__bus` keeps each access's
// chip-select framing and transfer whole, so that the reads made without the
// driver lock (read-backs, status queries, a transmission's TxDone polls)
// never cut into another thread's access. Never destroyed; set up afresh in
// a forked child.
extern pthread_mutex_t __mutex;
extern pthread_mutex_t __bus;

// A plain hold of one mutex.
struct Lock {
  explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  pthread_mutex_t &m_;
};

// A moment on the monotonic clock by which a wait ends, or none.
const uint64_t kNoDeadline = UINT64_MAX;
uint64_t monotonic_us();
uint64_t deadline_after(int timeout_ms);
// What is left until `deadline`, in whole milliseconds rounded up; -1 for none.
int ms_left(uint64_t deadline);
// Sleeps `usecs` in full, resuming after every signal that cuts it short.
void sleep_full(long usecs);

// Whether a signal handler ended this thread's wait (lora_set_wait_interrupt):
// asked outside every driver lock. `signalled`: a signal has just cut one of
// the wait's blocking calls short.
bool interrupted(int signalled);
// The program's hooks around a wait for the driver lock (lora_set_lock_wait).
void lock_wait_begins();
void lock_wait_ends();

// Whether a signal handler that raises may end a wait for the lock.
enum Interruptible { kUninterruptible, kInterruptible };
enum LockResult { kLockTaken, kLockInterrupted, kLockTimedOut };
// Takes the driver lock, with the chip free of other threads'
// transmissions, by `deadline`. Every path that takes the driver lock takes
// it here.
LockResult take_driver(Interruptible how, uint64_t deadline);

// The driver lock for a sequence that must run whole (bring-up, shutdown, the
// end of a transmission): it waits as long as it takes.
struct DriverLock {
  DriverLock() { (void)take_driver(kUninterruptible, kNoDeadline); }
  ~DriverLock() {
    pthread_mutex_unlock(&__mutex);
    lock_wait_ends();
  }
  DriverLock(const DriverLock &) = delete;
  DriverLock &operator=(const DriverLock &) = delete;
};

// A locked register sequence: the driver lock, and the bus lock for the
// whole of it, so that its accesses need no lock each. A signal whose handler
// raises while it waits for the driver lock ends the wait: nothing is held
// then, and the operation does nothing (the program learns it from the
// handler's exception).
struct DriverAndBusLock {
  DriverAndBusLock() : taken_(take_driver(kInterruptible, kNoDeadline) == kLockTaken) {
    if (taken_) pthread_mutex_lock(&__bus);
  }
  ~DriverAndBusLock() {
    if (taken_) {
      pthread_mutex_unlock(&__bus);
      pthread_mutex_unlock(&__mutex);
    }
    lock_wait_ends();
  }
  explicit operator bool() const { return taken_; }
  DriverAndBusLock(const DriverAndBusLock &) = delete;
  DriverAndBusLock &operator=(const DriverAndBusLock &) = delete;
  bool taken_;
};

// A transmission owns the chip from its first mode write until it has ended,
// though it holds the driver lock only while it writes: every other thread
// that takes the lock waits until it is over. Both under the driver lock.
void transmission_begins();
void transmission_ends();

void locks_after_fork();

// ---- the chip and its registers (lora_chip.cpp) ----------------------------

const int kDeviceNameSize = LORA_DEVICE_PATH_MAX + 1;  // the SPI device's path and its terminator

// Descriptors, -1 while closed. Opened, stored, closed and cleared by
// bring-up and shutdown only (lora_lifecycle.cpp, under __lifecycle); atomic,
// because a thread that waits on DIO0 reads them meanwhile.
extern std::atomic<int> __spi;
extern std::atomic<int> __cs;
extern std::atomic<int> __rst;
extern std::atomic<int> __irq;
// The wiring: written by lora_set_pins under __lifecycle and the driver lock
// while no descriptor is open, read by bring-up and shutdown.
extern char __spi_device_name[kDeviceNameSize];
extern int __cs_pin_number;
extern int __rst_pin_number;
extern int __irq_pin_number;
// From the end of a bring-up to the start of a shutdown (both write it, under
// __lifecycle): the radio counts as up only once it is brought up whole.
extern std::atomic<bool> __up;
// From the reset pulse of a bring-up (which leaves chip select high, every
// descriptor open) to the release of the descriptors: register accesses may
// go on the bus. Changed under __bus.
extern std::atomic<bool> __selectable;
// Set by the program's reset() until a bring-up: the chip is in FSK mode.
extern std::atomic<bool> __out_of_lora;

// Register accesses; the caller holds the bus.
void reg_write(int reg, int val);
int reg_read(int reg);
// Settings that the driver keeps as written (under the driver lock): the
// send's time limit is worked out from them, not read back on every send.
void write_setting(int reg, int val);
// A setting as last written, read from the chip only when not known.
int setting(int reg);
// A setting as last written, else `reset_value`: nothing is read.
int known_value(int reg, int reset_value);
// Read-modify-write of a setting; under the driver and bus locks.
void update_reg(int reg, int keep_mask, int set_bits);
// One mode write in a locked sequence of its own.
void write_mode(int mode);
// The reset pulse, whole, under the driver and bus locks; false when a
// signal handler ended the wait for the lock.
bool pulse_reset();

bool any_descriptor_open();
// Closes the descriptors without a word to the lines (a failed bring-up, a
// forked child).
void close_descriptors_plain();
// Closes the SPI device and closes and releases the three lines; the caller
// holds the driver lock.
void release_descriptors();
// The lines a bring-up opened are this process's own (not a forked child's
// inheritance), for the shutdown to release.
void lines_are_our_own();

void chip_after_fork();

// ---- airtime (lora_airtime.cpp): pure functions of register values ---------

// The registers a packet's time on air depends on.
struct ModemRegisters {
  int config1;   // RegModemConfig1: Bw, CodingRate, ImplicitHeaderModeOn
  int config2;   // RegModemConfig2: SpreadingFactor, RxPayloadCrcOn
  int config3;   // RegModemConfig3: LowDataRateOptimize
  int preamble;  // RegPreambleMsb:Lsb, in symbols
};

// Time on air of a packet of `size` bytes, in microseconds.
double lora_airtime_us(const ModemRegisters &m, int size);

// Whether a symbol at `sf` on the bandwidth of Bw field `bw_index` lasts more
// than 16 ms, where the datasheet mandates LowDataRateOptimize.
bool lora_needs_low_data_rate_optimize(int sf, int bw_index);

// ---- the modem settings (lora_settings.cpp) --------------------------------

// Whether the driver last set implicit header mode (the receive takes the
// length from RegPayloadLength then).
bool implicit_header();
// The carrier the chip is tuned to: the frequency last set, as the 24-bit
// carrier word holds it.
long tuned_frequency_hz();
// Time on air of a packet at the settings as last written; under the driver
// lock.
double packet_airtime_us(int size);

// ---- packets (lora_packets.cpp) --------------------------------------------

// Packets taken from the chip or the held slot so far: tells the listener
// whether its callback read the packet it was called for.
extern std::atomic<unsigned> __packets_taken;

// Whether a received packet waits to be read; under the driver and bus locks.
bool packet_waiting();
// After the callback: a packet it left unread (`taken` unchanged) is dropped.
void drop_unread_packet(unsigned taken);
// The held packet goes with the radio (shutdown); under the driver lock.
void forget_held_packet();

void packets_after_fork();

// ---- waiting and the listener (lora_wait.cpp) ------------------------------

// Guards the listener's slot, the reception waits' list and their spare
// wake-up descriptors, and whether a listener may start.
extern pthread_mutex_t __registration;

struct Listener;
// Whether a stop also closes registration and ends the waits in progress.
enum ListenerStop { kStopListenerOnly, kStopForShutdown };
// Takes the listener out of its slot and tells it to stop; the one that
// ran, still to be ended with end_listener, or null.
Listener *take_listener(ListenerStop how);
// Waits until a listener take_listener stopped has ended (on its own
// thread: leaves it to end after the callback).
void end_listener(Listener *l);
// Lets listeners start again (the end of a bring-up).
void open_registration();
// Until the reception waits that a shutdown ended have left.
void let_waits_leave();

void wait_after_fork();

#endif
