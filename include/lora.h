// Radio driver for one Semtech SX1276/77/78/79 in LoRa mode.
//
// One transceiver per process: the driver keeps its state in process-wide
// variables and has no handle. Register traffic that must not interleave is
// serialised by the driver lock; every single register access is also kept
// whole on the bus by a lock of its own, so the unlocked read-backs can run
// while another thread transmits.
#ifndef VOSTEL_LORA_H
#define VOSTEL_LORA_H

#include <stdint.h>

// The read-backs and status queries exist in every build unless a build
// leaves them out (the Python 2.7 module does); the register dump is in
// every build.
#ifndef VOSTEL_READBACKS
#define VOSTEL_READBACKS 1
#endif

// Results of lora_init, lora_send_packet and lora_on_receive besides the
// negative results of failed system calls (which are -1).
#define LORA_OK 1
#define LORA_ERR_VERSION (-2)  // RegVersion is not 0x12: no chip, or another chip
#define LORA_ERR_TIMEOUT (-3)  // TxDone did not come within the packet's bound
#define LORA_ERR_THREAD (-4)   // the listener thread could not be started
#define LORA_ERR_CLOSED (-5)   // the radio is closed or being brought up: no listener starts, no packet goes
#define LORA_ERR_NOT_LORA (-6) // reset since the bring-up: the chip is in FSK mode
#define LORA_ERR_INTERRUPTED (-7) // a signal handler raised: the packet was cut short or never started
#define LORA_ERR_SIZE (-8)     // a payload of no byte, or of more than LORA_MAX_PAYLOAD: nothing sent
#define LORA_ERR_PATH (-9)     // a device path longer than LORA_DEVICE_PATH_MAX: nothing changed
#define LORA_ERR_OPEN (-10)    // set_pins while a radio is open: nothing changed

// What a packet carries: 1 to LORA_MAX_PAYLOAD bytes.
#define LORA_MAX_PAYLOAD 255
// The longest SPI device path lora_set_pins takes, in characters.
#define LORA_DEVICE_PATH_MAX 79

#ifdef __cplusplus
extern "C" {
#endif

// Bring-up and shutdown. lora_set_pins (NULL or a negative number: keep the
// setting) returns LORA_OK, or changes nothing: LORA_ERR_PATH for a path
// that does not fit, LORA_ERR_OPEN while a radio is open. init and close may
// be called from any threads at once.
int lora_set_pins(const char *spidev, int cs, int rst, int irq);
int lora_initialized(void);
int lora_init(void);
void lora_close(void);

// Chip access, modes and power.
void lora_reset(void);
// 0 from a reset pulse until the next bring-up: the chip is then in FSK mode
// with its power-on settings, and lora_send_packet refuses (LORA_ERR_NOT_LORA).
int lora_in_lora_mode(void);
void lora_idle(void);
void lora_sleep(void);
void lora_receive(void);
void lora_set_tx_power(int level);
void lora_write_reg(int reg, int val);
int lora_read_reg(int reg);
void lora_dump_registers(void);

// Modem settings and status.
void lora_explicit_header_mode(void);
void lora_implicit_header_mode(int size);
void lora_set_frequency(long frequency);
void lora_set_spreading_factor(int sf);
void lora_set_bandwidth(long sbw);
void lora_set_coding_rate(int denominator);
void lora_set_preamble_length(long length);
void lora_set_sync_word(int sw);
void lora_enable_crc(void);
void lora_disable_crc(void);
#if VOSTEL_READBACKS
long lora_get_frequency(void);
int lora_get_spreading_factor(void);
long lora_get_bandwidth(void);
int lora_is_receiving(void);
int lora_is_transmitting(void);
#endif

// Packets. lora_send_packet returns LORA_OK, or why nothing (or not all)
// went out: LORA_ERR_SIZE, LORA_ERR_CLOSED, LORA_ERR_NOT_LORA,
// LORA_ERR_TIMEOUT, LORA_ERR_INTERRUPTED.
int lora_send_packet(const uint8_t *buf, int size);
int lora_receive_packet(uint8_t *buf, int size);
// lora_receive_packet, telling "no packet" (LORA_NO_PACKET) from a packet
// dropped for its failed CRC (0): the test and the unloading in one hold of
// the driver lock, so that no other thread takes the packet in between.
#define LORA_NO_PACKET (-1)
int lora_take_packet(uint8_t *buf, int size);
int lora_received(void);
int lora_packet_rssi(void);
float lora_packet_snr(void);

// How a thread that must wait for the driver lock (another thread is in a
// locked sequence or a transmission) lets the program's other threads run:
// `begins` is called on it before it waits, `ends` once the operation has
// let the lock go again (never while it holds it). Either may be NULL.
// Process-wide. While it waits, the program is asked every 50 ms whether a
// signal ends the wait (lora_set_wait_interrupt); the operation then does
// nothing, and lora_send_packet returns LORA_ERR_INTERRUPTED. A transmission
// asks the same while it waits for TxDone, and ends on a yes: the chip is put
// in standby, the lock let go.
void lora_set_lock_wait(void (*begins)(void), void (*ends)(void));

// Reception wait and the listener thread. lora_on_receive(cb) registers cb
// and starts the listener if none runs (LORA_OK; LORA_ERR_THREAD, after a
// reset() LORA_ERR_NOT_LORA or, once a shutdown has begun, LORA_ERR_CLOSED,
// with nothing registered);
// lora_on_receive(NULL) stops it and returns 1 when one ran, else 0.
// A wait returns within `timeout` ms (negative: none) of its call, the wait
// for the driver lock included; it never ends the reception of a packet
// already under way.
// It returns LORA_OK, or LORA_ERR_NOT_LORA after a reset() (no LoRa packet
// would end it) without waiting.
int lora_wait_for_packet(int timeout);
int lora_on_receive(void (*cb)(void));
// Lets reception waits end on a signal in every stage: `interrupted` is
// called on the waiting thread, outside every driver lock, while a wait
// waits for the driver lock (every 50 ms), once it has armed the chip,
// before it polls, and each time a signal cuts its poll short (`signalled`
// 1; else 0). A nonzero result ends the wait there; after 0 a poll goes on
// for the time that is left. NULL (the default) for none. Process-wide.
void lora_set_wait_interrupt(int (*interrupted)(int signalled));
// The listener thread's body; `p` is its control block.
void *__thread_wait(void *p);

#ifdef __cplusplus
}
#endif

#endif
