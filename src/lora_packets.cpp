// Packets: the FIFO, sending, receiving, the packet held across a
// transmission, and the last packet's RSSI and SNR.
//
// Both FIFO base addresses are 0, so loading a packet to send would
// overwrite one received but not yet read: a transmission unloads it first
// (the held packet), and the next receive serves it.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "lora.h"
#include "lora_internal.h"

std::atomic<unsigned> __packets_taken{0};

namespace {

const long kTxPollUsecs = 100;
// A transmission asks this often whether a signal handler raised.
const long kTxInterruptCheckMs = 50;

// The packet held across a transmission. Guarded by __mutex.
struct HeldPacket {
  bool valid;
  bool crc_error;
  int len;
  uint8_t data[LORA_MAX_PAYLOAD];
};
HeldPacket __held;

// Unloads the received packet from the FIFO into `buf`; under the driver and
// bus locks, the packet's flags cleared.
int unload_fifo(uint8_t *buf, int size) {
  reg_write(REG_OP_MODE, MODE_STDBY);
  int len = implicit_header() ? reg_read(REG_PAYLOAD_LENGTH) : reg_read(REG_RX_NB_BYTES);
  reg_write(REG_FIFO_ADDR_PTR, reg_read(REG_FIFO_RX_CURRENT_ADDR));
  if (len > size) len = size;
  for (int i = 0; i < len; i++) buf[i] = (uint8_t)reg_read(REG_FIFO);
  return len;
}

// Before a transmission overwrites the FIFO: keeps a packet that is waiting
// to be read. Under the driver and bus locks.
void hold_pending_packet() {
  int irq = reg_read(REG_IRQ_FLAGS);
  if ((irq & IRQ_RX_DONE) == 0) return;
  reg_write(REG_IRQ_FLAGS, irq);
  // One packet is held at most: a second one, also unread, is dropped (its
  // flags are clear, so nobody reads the bytes the transmission overwrites).
  if (__held.valid) return;
  __held.crc_error = (irq & IRQ_PAYLOAD_CRC_ERROR) != 0;
  __held.len = __held.crc_error ? 0 : unload_fifo(__held.data, LORA_MAX_PAYLOAD);
  __held.valid = true;
}

// Serves the held packet, as a receive from the chip would; the caller
// holds the driver lock.
int take_held_packet(uint8_t *buf, int size) {
  __held.valid = false;
  __packets_taken++;
  if (__held.crc_error) return 0;
  int len = __held.len < size ? __held.len : size;
  memcpy(buf, __held.data, (size_t)(len > 0 ? len : 0));
  return len;
}

// How long a transmission may take before the driver gives up on TxDone:
// twice the time on air and a fixed allowance for scheduling.
uint64_t tx_bound_us(int size) { return (uint64_t)(2.0 * packet_airtime_us(size)) + 250000u; }

// Loads the packet and starts the transmission, which from here on owns
// the chip; under the driver and bus locks. LORA_OK, or why nothing was sent.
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
  transmission_begins();
  reg_write(REG_OP_MODE, MODE_TX);
  return LORA_OK;
}

// Sleeps one poll interval of a transmission; true when a signal cut it short.
bool tx_pause() {
  struct timespec ts = {0, kTxPollUsecs * 1000};
  return nanosleep(&ts, nullptr) != 0 && errno == EINTR;
}

// Waits for TxDone until `bound`, holding no driver lock: each read takes
// the bus only, and the program is asked every kTxInterruptCheckMs, and at
// once after a signal, whether a signal handler raised (a Ctrl-C). LORA_OK,
// LORA_ERR_TIMEOUT, LORA_ERR_INTERRUPTED, or LORA_ERR_CLOSED when a handler
// that ran meanwhile closed the radio.
int await_tx_done(uint64_t bound) {
  uint64_t next_check = monotonic_us() + (uint64_t)kTxInterruptCheckMs * 1000u;
  for (;;) {
    if (lora_read_reg(REG_IRQ_FLAGS) & IRQ_TX_DONE) return LORA_OK;
    uint64_t now = monotonic_us();
    if (now > bound) return LORA_ERR_TIMEOUT;
    bool signalled = tx_pause();
    if (!signalled && now < next_check) continue;
    next_check = now + (uint64_t)kTxInterruptCheckMs * 1000u;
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
  DriverLock lock;
  Lock bus(__bus);
  if (res == LORA_OK)
    reg_write(REG_IRQ_FLAGS, IRQ_TX_DONE);
  else if (res != LORA_ERR_CLOSED)
    reg_write(REG_OP_MODE, MODE_STDBY);
  transmission_ends();
  return res;
}

}  // namespace

// ---- what the other files use -----------------------------------------------

// RxDone set, or the packet a transmission unloaded.
bool packet_waiting() { return __held.valid || (reg_read(REG_IRQ_FLAGS) & IRQ_RX_DONE) != 0; }

// A packet the callback left unread keeps RxDone set, and the next arming
// would find it waiting and call again for ever. Its flags are cleared
// instead (a held packet is dropped), so it is called once for each packet.
// `taken` is __packets_taken from before the call: when it moved, the
// callback read, and what waits now came later and is served by the next
// arming.
void drop_unread_packet(unsigned taken) {
  DriverAndBusLock lock;
  if (!lock) return;
  if (__packets_taken != taken) return;
  if (__held.valid) {
    __held.valid = false;
    return;
  }
  int irq = reg_read(REG_IRQ_FLAGS);
  if (irq & IRQ_RX_DONE) reg_write(REG_IRQ_FLAGS, irq);
}

void forget_held_packet() { __held.valid = false; }

void packets_after_fork() { __held.valid = false; }

// ---- the packet operations ------------------------------------------------------

int lora_send_packet(const uint8_t *buf, int size) {
  if (size < 1 || size > LORA_MAX_PAYLOAD) return LORA_ERR_SIZE;
  uint64_t bound;
  {
    DriverAndBusLock lock;
    if (!lock) return LORA_ERR_INTERRUPTED;
    int res = start_transmission(buf, size);
    if (res != LORA_OK) return res;
    bound = monotonic_us() + tx_bound_us(size);
  }
  return end_transmission(await_tx_done(bound));
}

int lora_take_packet(uint8_t *buf, int size) {
  // One lock hold from the flags to the last byte: a transmission that got in
  // between would load its payload over the packet before it is unloaded.
  DriverAndBusLock lock;
  if (!lock) return LORA_NO_PACKET;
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
  DriverAndBusLock lock;
  if (!lock) return 0;
  if (__held.valid) return 1;
  return (reg_read(REG_IRQ_FLAGS) & IRQ_RX_DONE) ? 1 : 0;
}

int lora_packet_rssi(void) {
  int v;
  {
    DriverAndBusLock lock;
    if (!lock) return 0;
    v = reg_read(REG_PKT_RSSI_VALUE);
  }
  // The port is that of the carrier the chip is tuned to.
  return v - (tuned_frequency_hz() >= RSSI_HF_FROM_HZ ? RSSI_OFFSET_HF : RSSI_OFFSET_LF);
}

float lora_packet_snr(void) {
  int v;
  {
    DriverAndBusLock lock;
    if (!lock) return 0;
    v = reg_read(REG_PKT_SNR_VALUE);
  }
  return (float)((int8_t)v * 0.25);
}
