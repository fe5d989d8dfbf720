// The air's transport (air_transport.cpp): how packets travel between the
// boards of one machine. An air is a directory; each board on it binds one
// Unix datagram socket there, and a transmission is one frame, a datagram,
// to every other socket. A reader thread per board takes the frames in.
//
// The transport knows nothing of radio: the radio rules above it
// (air_radio.cpp) attach a client, which the reader calls with each
// well-formed frame and asks how long it may sleep.
#ifndef VOSTEL_SIM_AIR_TRANSPORT_H
#define VOSTEL_SIM_AIR_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "modem.h"

namespace vsim {

const int kMaxPayload = 255;  // RegPayloadLength is one byte

// ---- one packet on air, as it travels between processes ------------------
const uint32_t kFrameMagic = 0x52494156;  // "VAIR"
const uint32_t kFrameVersion = 2;

struct Frame {
  uint32_t magic;
  uint32_t version;
  uint64_t start_us;  // CLOCK_MONOTONIC, shared by all processes
  uint64_t end_us;
  uint32_t frf;
  int32_t sf;
  int32_t bw_index;
  int32_t cr;
  int32_t preamble;
  int32_t sync_word;
  int32_t implicit_len;
  uint8_t implicit_header;
  uint8_t crc_on;
  uint8_t ldro;
  uint8_t iq_inverted;  // the sender's chirps
  uint8_t cut;  // a notice: the transmission that began at start_us ended at end_us, cut short
  int32_t len;
  uint8_t payload[kMaxPayload];
};
const size_t kFrameHeader = offsetof(Frame, payload);

// The frame of a packet sent with `m` from `start` to `end` (now_us() time);
// the payload is cut to kMaxPayload.
Frame frame_of(const ModemSettings &m, const uint8_t *payload, int len, uint64_t start, uint64_t end);
// The sender's settings a frame carries (rx_session 0).
ModemSettings settings_of(const Frame &f);

// ---- the transport -------------------------------------------------------
// A board's name on the air: its socket's name without the suffix,
// "<pid>-<8 hex digits>".
const size_t kBoardNameMax = 32;

// What the transport's reader thread calls, board lock held.
struct TransportClient {
  // A well-formed frame from the board `from` on this air.
  void (*frame)(const Frame &f, const char *from);
  int (*wait_ms)();               // how long the reader may sleep: -1 for as long as it likes
  void (*tick)();                 // after every wake of the reader
};
void transport_attach(const TransportClient *c);

// Puts this board on its air if it is not yet, or anew when the air's
// directory was removed (and made again) since: false when it cannot be (no
// directory, no socket); the board then works alone, and has said why on
// standard error, once per air.
bool transport_join();
// One datagram to every other board on the air (joined first). A socket
// whose process is gone is cleared away; a board whose queue is full misses
// it, which is counted (VBOARD_CNT_AIR_SEND_FAILURES) and said once, as any
// other failure is. `to` (n bytes, may be 0) gets "board:status,..." of every
// board it went to, status sent, full (its queue), gone or failed.
void transport_send(const Frame &f, char *to, size_t n);
// Frames already queued for this board are handed to the client now, as the
// reader would hand them (board lock held).
void transport_catch_up();

// Monitors (air_report.h has what they are told): whether any is on the
// air, as far as this board knows (lock held); this board's name and
// program; a report to each of them. A monitor that is gone is forgotten; a
// report that finds a monitor's queue full is lost to it.
bool transport_monitored();
const char *transport_board_name();
const char *transport_program();
void transport_report(const char *text, size_t len);
// The reader asks its client again how long it may sleep.
void transport_wake();
// A fresh board: the air's directory is read again from the environment
// (VOSTEL_AIR); a board that names another leaves the old one.
void transport_reset();
// A descriptor of the air's directory (made when private, trusted as the
// air is; what is wrong said once), for the boards joined by name; -1 when
// there is none. No lock needed: the board's first use.
int transport_dir_fd();
// In a forked child (single-threaded, no lock): the child leaves the parent's
// socket and reader thread alone and makes its own on next use.
void transport_after_fork();

}  // namespace vsim

#endif
