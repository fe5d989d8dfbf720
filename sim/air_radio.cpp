// The air's radio rules: who hears what. The transport below
// (air_transport.cpp) carries every transmission to every board on the
// air; here a board decides what its chip hears of them.
//
// A packet that the chip, in an RX mode when it starts, would demodulate
// (same spreading factor, bandwidth, sync word, LowDataRateOptimize and I/Q
// polarity, carrier within a quarter of the bandwidth, and in implicit
// header mode the expected length and coding rate) is shown as incoming and
// handed to the chip when its last bit arrives, if the chip is still in the
// same RX session then. A chip that enters an RX mode while such a packet's
// preamble is under way locks
// onto it as well, as long as enough preamble symbols remain for the
// demodulator to detect it (airtime.cpp has the figure); the packets that
// began recently are kept for that.
//
// Link settings of the receiving board decide what arrives: the RSSI and SNR
// it reports, a loss rate and a corruption rate, drawn from a seeded
// generator so that a run can be repeated. Two packets that overlap in time
// on one channel (carrier within the tolerance, same spreading factor and
// bandwidth; other spreading factors are orthogonal) both fail at every
// receiver that hears them: neither is delivered.
//
// A transmission cut short (its chip left TX before the last bit) is told to
// the others by a notice with the moment it stopped. A receiver that had
// not yet got the header by then loses the packet, as if it had never come;
// one that had demodulates noise for the rest of the length the header gave.
//
// What became of each packet at this board (an Outcome, air_report.h) is
// reported to the air's monitors, if there are any: a miss when the packet
// begins (a receiver that catches it later says so then), a packet taken in
// when it ends. The sender reports the transmission, and again when it is
// cut short. With no monitor, no report is made, and nothing else depends on
// them.
//
// The chip is reached only through the receiver it attached (air_attach).
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "air_radio.h"
#include "air_report.h"
#include "air_transport.h"
#include "host.h"
#include "lock.h"
#include "settings.h"
#include "share.h"

namespace vsim {

namespace {

// ---- settings --------------------------------------------------------------

const char kRssiEnv[] = "VOSTEL_SIM_RSSI";
const char kSnrEnv[] = "VOSTEL_SIM_SNR";
const char kLossEnv[] = "VOSTEL_SIM_LOSS";
const char kCorruptEnv[] = "VOSTEL_SIM_CORRUPT";
const char kSeedEnv[] = "VOSTEL_SIM_SEED";

const double kDefaultRssiDbm = -60.0;
const double kDefaultSnrDb = 9.0;

// A LoRa demodulator locks onto a carrier offset up to a quarter of its
// bandwidth; further off it sees nothing. So does CAD.
const double kCarrierToleranceOfBw = 0.25;

// ---- process-wide state (never destroyed: the reader thread may run while
// the process exits; board lock) -----------------------------------------------

struct Link {
  double rssi_dbm;
  double snr_db;
  double loss;
  double corrupt;
};

// A packet this board heard begin, kept until it ends: to find collisions,
// and for a receiver that starts listening while its preamble is on air.
struct Heard {
  bool used;
  bool clashed;  // it overlaps another packet on its channel
  Frame f;
  char from[kBoardNameMax];  // the sender
};
const int kHeardSlots = 32;

// A frame that a process of a shared board other than the host sends: the
// host's antenna puts it on the air (with what its report needs).
struct Outgoing {
  Frame f;
  double airtime_us;        // unscaled
  uint64_t planned_end_us;  // a cut's notice: when the packet would have ended; else 0
};
const int kOutbox = 8;

// The board's radio: this process's own, or on a shared board the one in
// the mapping, whichever process's antenna hears for it.
struct Radio {
  Link link;
  uint64_t rng;
  // The packet the chip is demodulating, if any.
  bool rx_active;
  bool rx_spoiled;
  bool rx_cut;        // its sender stopped before the header was out
  int rx_noise_from;  // payload bytes from here on were never sent (its sender stopped)
  uint32_t rx_session;
  Frame rx;
  char rx_from[kBoardNameMax];
  Heard heard[kHeardSlots];
  // This board's last transmission, for the notice if it is cut short.
  Frame last_tx;
  bool tx_on_air;
  // Frames for the host to send, oldest at out_head.
  uint32_t out_head, out_tail;
  Outgoing out[kOutbox];
};

Radio g_own_radio;  // trivially destructible
Radio *g_radio = &g_own_radio;
const AirReceiver *g_chip;  // the chip's receiving side in this process; null before it attached

Radio &air() { return *g_radio; }

// ---- environment -----------------------------------------------------------

double env_in(const char *name, double fallback, double lo, double hi) {
  double v = env_double(name, fallback);
  return v < lo ? lo : (v > hi ? hi : v);
}

uint64_t env_seed() {
  uint64_t v;
  if (env_u64(kSeedEnv, &v)) return v;
  // No seed named: a different run each time.
  return (uint64_t)getpid() << 32 ^ now_us();
}

Link clamp_link(double rssi_dbm, double snr_db, double loss, double corrupt) {
  Link l;
  l.rssi_dbm = isfinite(rssi_dbm) ? rssi_dbm : kDefaultRssiDbm;
  l.snr_db = isfinite(snr_db) ? snr_db : kDefaultSnrDb;
  l.loss = loss > 0 ? (loss < 1 ? loss : 1) : 0;  // NaN counts as 0
  l.corrupt = corrupt > 0 ? (corrupt < 1 ? corrupt : 1) : 0;
  return l;
}

Link env_link() {
  return clamp_link(env_in(kRssiEnv, kDefaultRssiDbm, -200, 50), env_in(kSnrEnv, kDefaultSnrDb, -40, 40),
                    env_in(kLossEnv, 0, 0, 1), env_in(kCorruptEnv, 0, 0, 1));
}

void load_settings(Radio *a) {
  a->link = env_link();
  a->rng = env_seed();
}

// ---- the seeded generator (splitmix64) -------------------------------------

uint64_t next_random() {
  uint64_t z = (air().rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double random_unit() { return (next_random() >> 11) * (1.0 / 9007199254740992.0); }

// ---- channel rules ---------------------------------------------------------

bool carrier_within(uint32_t a, uint32_t b, int bw_index) {
  double off = fabs((double)a - (double)b) * kFstepHz;
  return off <= kCarrierToleranceOfBw * bandwidth_hz(bw_index);
}

bool same_channel(const Frame &h, const Frame &f) {
  return h.sf == f.sf && h.bw_index == f.bw_index && carrier_within(h.frf, f.frf, f.bw_index);
}

bool overlap(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// Two packets on one channel at once: neither survives.
bool collide(const Frame &h, const Frame &f) {
  return same_channel(h, f) && overlap(h.start_us, h.end_us, f.start_us, f.end_us);
}

// Why the chirps of this packet are not the ones the receiver's correlator
// sees (its spreading factor and bandwidth, its channel, its I/Q polarity):
// OUTCOME_NONE when they are.
Outcome chirp_miss(const Frame &f, const ModemSettings &rx) {
  if (f.sf != rx.sf) return OUTCOME_WRONG_SF;
  if (f.bw_index != rx.bw_index) return OUTCOME_WRONG_BW;
  if (!carrier_within(f.frf, rx.frf, rx.bw_index)) return OUTCOME_WRONG_CHANNEL;
  if ((f.iq_inverted != 0) != rx.iq_rx_inverted) return OUTCOME_WRONG_IQ;
  return OUTCOME_NONE;
}

bool chirps_seen(const Frame &f, const ModemSettings &rx) { return chirp_miss(f, rx) == OUTCOME_NONE; }

// Why a receiver with settings `rx` would not demodulate this packet:
// OUTCOME_NONE when it would. Beside the chirps, the receiver's I/Q
// settings must agree with each other, and the sync word and
// LowDataRateOptimize, which changes how payload symbols carry bits, must
// be the sender's.
Outcome miss_reason(const Frame &f, const ModemSettings &rx) {
  const Outcome chirps = chirp_miss(f, rx);
  if (chirps != OUTCOME_NONE) return chirps;
  if (!rx.iq_rx_consistent) return OUTCOME_IQ_INCONSISTENT;
  if (f.sync_word != rx.sync_word) return OUTCOME_WRONG_SYNC_WORD;
  if ((f.ldro != 0) != rx.ldro) return OUTCOME_WRONG_LDRO;
  if ((f.implicit_header != 0) != rx.implicit_header) return OUTCOME_WRONG_HEADER_MODE;
  // Without a header the receiver relies on its own length and coding rate.
  if (rx.implicit_header && f.len != rx.implicit_len) return OUTCOME_WRONG_IMPLICIT_LENGTH;
  if (rx.implicit_header && f.cr != rx.cr) return OUTCOME_WRONG_IMPLICIT_CR;
  return OUTCOME_NONE;
}

bool demodulates(const Frame &f, const ModemSettings &rx) { return miss_reason(f, rx) == OUTCOME_NONE; }

// ---- reports to monitors ---------------------------------------------------

// Why a chip that is not in an RX mode misses a packet.
Outcome idle_outcome(ChipState s) {
  switch (s) {
    case CHIP_IN_RESET: return OUTCOME_IN_RESET;
    case CHIP_FSK: return OUTCOME_FSK_MODE;
    case CHIP_SLEEP: return OUTCOME_SLEEPING;
    case CHIP_TX: return OUTCOME_TRANSMITTING;
    case CHIP_CAD: return OUTCOME_IN_CAD;
    case CHIP_RX_WINDOW_ENDED: return OUTCOME_RX_WINDOW_ENDED;
    default: return OUTCOME_NOT_IN_RX;
  }
}

// What became here of packet `f` from board `from`. `mine`: the receiver's
// settings while it is in an RX mode (else nullptr); `delivered`: the link's
// RSSI and SNR go with it; `note`: more than the settings say.
void report(const Frame &f, const char *from, Outcome o, const ModemSettings *mine, bool delivered = false,
            const char *note = nullptr) {
  if (!transport_monitored()) return;
  const Radio &a = air();
  char text[kReportMax];
  const Reporter me = {transport_board_name(), transport_program()};
  size_t n = report_outcome(text, sizeof text, me, from, f.start_us, o, mine, delivered ? &a.link.rssi_dbm : nullptr,
                            delivered ? &a.link.snr_db : nullptr, note);
  transport_report(text, n);
}

// Notes a packet that began; true when it collides with one already heard.
bool note_heard(const Frame &f, const char *from, uint64_t now) {
  Radio &a = air();
  bool clash = false;
  int slot = -1;
  for (int i = 0; i < kHeardSlots; i++) {
    Heard &h = a.heard[i];
    if (h.used && h.f.end_us <= now) h.used = false;
    if (h.used && collide(h.f, f)) clash = h.clashed = true;
    if (!h.used && slot < 0) slot = i;
  }
  if (slot < 0) {  // all busy: the one ending first makes room
    slot = 0;
    for (int i = 1; i < kHeardSlots; i++)
      if (a.heard[i].f.end_us < a.heard[slot].f.end_us) slot = i;
  }
  Heard &h = a.heard[slot];
  h.used = true;
  h.clashed = clash;
  h.f = f;
  snprintf(h.from, sizeof h.from, "%s", from);
  return clash;
}

// ---- receiving (the transport's reader thread, board lock held) -------------

void packet_ends();

// Whether the chip is in an RX mode, with its settings.
bool listening(ModemSettings *mine) {
  return g_chip && g_chip->listening(mine);
}

// The demodulator locks onto packet `f` in RX session `session`; it is
// handed over (or missed) when its last bit has arrived.
void lock_on(const Frame &f, const char *from, bool spoiled, const ModemSettings &mine) {
  Radio &a = air();
  a.rx_active = true;
  a.rx_spoiled = spoiled;
  a.rx_cut = false;
  a.rx_noise_from = f.len;
  a.rx_session = mine.rx_session;
  a.rx = f;
  snprintf(a.rx_from, sizeof a.rx_from, "%s", from);
  g_chip->rx_start(settings_of(f), f.len);
  report(f, from, OUTCOME_LOCKED, &mine);
}

void packet_begins(const Frame &f, const char *from) {
  Radio &a = air();
  const uint64_t now = now_us();
  const bool clash = note_heard(f, from, now);
  // One that has ended is handed over first, even when the reader takes in
  // the next packet before it has seen the end: the demodulator is free
  // again from the last bit on.
  if (a.rx_active && a.rx.end_us <= now) packet_ends();
  // A datagram taken in late (a loaded machine, a small time scale) still
  // counts as heard from its start: the chip's state now stands for its
  // state then, and the packet ends at once.
  ModemSettings mine{};
  const bool in_rx = listening(&mine);
  const Outcome miss = in_rx ? miss_reason(f, mine) : idle_outcome(g_chip ? g_chip->state() : CHIP_OTHER);
  if (a.rx_active) {
    // The demodulator is busy with the first one; on its channel both are lost.
    const bool clashes = collide(a.rx, f);
    if (clashes) a.rx_spoiled = true;
    report(f, from, miss != OUTCOME_NONE ? miss : clashes ? OUTCOME_COLLISION : OUTCOME_BUSY, in_rx ? &mine : nullptr);
    return;
  }
  if (miss != OUTCOME_NONE) {
    report(f, from, miss, in_rx ? &mine : nullptr);
    return;
  }
  lock_on(f, from, clash, mine);
}

// The sender of a packet this board heard begin stopped at `cut.end_us`.
// Before the header was out the packet is lost (the demodulator finds no
// header); after it, RxDone comes at the time the whole packet would have
// ended, with the payload broken from the cut on (PayloadCrcError when it
// carries a CRC).
bool same_packet(const Frame &f, const char *f_from, const Frame &cut, const char *cut_from) {
  return f.start_us == cut.start_us && f.frf == cut.frf && strcmp(f_from, cut_from) == 0;
}

void packet_cut(const Frame &cut, const char *from) {
  Radio &a = air();
  for (Heard &h : a.heard)
    if (h.used && same_packet(h.f, h.from, cut, from)) h.f.end_us = cut.end_us;
  if (!a.rx_active || !same_packet(a.rx, a.rx_from, cut, from)) return;
  const ModemSettings m = settings_of(a.rx);
  const double sent_us = (double)(cut.end_us - cut.start_us);
  const double header_end_us = header_us(m) * time_scale();
  if (sent_us < header_end_us) {
    a.rx_cut = true;
    a.rx.end_us = cut.end_us;
    return;
  }
  const double payload_us = (double)(a.rx.end_us - a.rx.start_us) - header_end_us;
  const double share = payload_us > 0 ? (sent_us - header_end_us) / payload_us : 1.0;
  const int whole = (int)(share * a.rx.len);
  a.rx_noise_from = whole < a.rx.len ? whole : a.rx.len;
}

// A frame from another board: a packet that begins, or the notice that one
// was cut short.
void frame_arrives(const Frame &f, const char *from) {
  if (f.cut)
    packet_cut(f, from);
  else
    packet_begins(f, from);
}

// The chip has just entered an RX mode: a packet that began before, and
// of whose preamble enough symbols remain for the demodulator to detect it,
// is received as if the chip had listened from its start. Later than that,
// the receiver sees only the rest of a packet it cannot lock onto. One the
// demodulator had taken in an earlier RX session was dropped when the chip
// left it; it is caught again like any other while still in its window.
void catch_packet_under_way() {
  Radio &a = air();
  ModemSettings mine{};
  if (!listening(&mine) || (a.rx_active && a.rx_session == mine.rx_session)) return;
  const uint64_t now = now_us();
  for (const Heard &h : a.heard) {
    if (!h.used || now < h.f.start_us || now >= h.f.end_us || !demodulates(h.f, mine)) continue;
    if ((double)(now - h.f.start_us) >= lock_window_us(settings_of(h.f)) * time_scale()) {
      report(h.f, h.from, OUTCOME_TOO_LATE, &mine);
      continue;
    }
    lock_on(h.f, h.from, h.clashed, mine);
    transport_wake();  // it waits for this packet's end from now on
    return;
  }
}

// Flips one to three bytes of a corrupted payload.
void corrupt_bytes(uint8_t *p, int len) {
  if (len <= 0) return;
  int flips = 1 + (int)(next_random() % 3);
  for (int i = 0; i < flips; i++) p[next_random() % (uint64_t)len] ^= (uint8_t)(1 + next_random() % 255);
}

void packet_ends() {
  Radio &a = air();
  a.rx_active = false;
  // Both draws are made for every packet, so a seed gives the same sequence
  // whatever the rates are.
  const bool lost = random_unit() < a.link.loss;
  const bool corrupted = random_unit() < a.link.corrupt;
  ModemSettings mine{};
  const bool in_rx = listening(&mine);
  Outcome o = OUTCOME_LEFT_RX;
  if (in_rx && mine.rx_session == a.rx_session) o = miss_reason(a.rx, mine);  // settings changed under it
  if (o == OUTCOME_NONE && a.rx_cut) o = OUTCOME_CUT;
  if (o == OUTCOME_NONE && a.rx_spoiled) o = OUTCOME_COLLISION;
  if (o == OUTCOME_NONE && lost) o = OUTCOME_LOST;
  if (o != OUTCOME_NONE) {
    g_chip->rx_abort();
    report(a.rx, a.rx_from, o, in_rx ? &mine : nullptr);
    return;
  }
  uint8_t payload[kMaxPayload];
  memcpy(payload, a.rx.payload, (size_t)a.rx.len);
  if (corrupted) corrupt_bytes(payload, a.rx.len);
  // What the demodulator made of the noise after a sender that stopped.
  for (int i = a.rx_noise_from; i < a.rx.len; i++) payload[i] = (uint8_t)next_random();
  const bool broken = corrupted || a.rx_noise_from < a.rx.len;
  // The chip flags the broken CRC if the packet carries one (the header
  // says so, or in implicit header mode the receiver's own setting).
  const bool crc_error = g_chip->rx_done(payload, a.rx.len, broken, a.link.rssi_dbm, a.link.snr_db);
  char note[64];
  const bool cut = a.rx_noise_from < a.rx.len;
  if (cut) snprintf(note, sizeof note, "its sender stopped after %d of %d bytes", a.rx_noise_from, a.rx.len);
  report(a.rx, a.rx_from, crc_error ? OUTCOME_CRC_ERROR : broken ? OUTCOME_CORRUPT_NO_CRC : OUTCOME_RECEIVED, &mine,
         true, cut ? note : nullptr);
}

// Milliseconds until the packet coming in has ended, -1 when none is.
int wait_ms() {
  const Radio &a = air();
  if (!a.rx_active) return -1;
  uint64_t now = now_us();
  if (a.rx.end_us <= now) return 0;
  uint64_t ms = (a.rx.end_us - now + 999) / 1000;
  return ms > 60000 ? 60000 : (int)ms;
}

void tick() {
  const Radio &a = air();
  if (a.rx_active && a.rx.end_us <= now_us()) packet_ends();
}

const TransportClient kClient = {frame_arrives, wait_ms, tick};

}  // namespace

// ---- the chip's side -------------------------------------------------------

namespace {

// The sender's report of frame `f` to the monitors: `airtime_us` unscaled;
// `planned_end_us` when it would have ended, for one cut short (else 0).
void report_sent(const Frame &f, double airtime_us, uint64_t planned_end_us, const char *to) {
  if (!transport_monitored()) return;
  char text[kReportMax];
  const Reporter me = {transport_board_name(), transport_program()};
  const TxTimes t = {f.start_us, f.end_us, planned_end_us, airtime_us, time_scale()};
  transport_report(text, report_transmission(text, sizeof text, me, settings_of(f), t, f.payload, f.len, to));
}

// Only the host's antenna is on the air: another process leaves its frame
// in the outbox, and the host sends it.
void post(const Frame &f, double airtime_us, uint64_t planned_end_us) {
  Radio &a = air();
  if (a.out_tail - a.out_head >= static_cast<uint32_t>(kOutbox)) a.out_head++;  // the oldest never goes
  a.out[a.out_tail % kOutbox] = Outgoing{f, airtime_us, planned_end_us};
  a.out_tail++;
  host_post(JOB_SEND);
}

void send_frame(const Frame &f, double airtime_us, uint64_t planned_end_us) {
  char to[kReportMax / 2];
  transport_send(f, to, sizeof to);
  report_sent(f, airtime_us, planned_end_us, to);
}

// The outbox goes out in order. Asked by its sender, the host sends each
// frame, however late (a receiver counts a packet from its start); a host
// that takes over from one gone leaves out the packets that have ended
// since, which would only come late, but not the notices of a cut.
void send_from_outbox(bool late_too) {
  Radio &a = air();
  while (a.out_head != a.out_tail) {
    const Outgoing o = a.out[a.out_head % kOutbox];
    a.out_head++;
    const bool current = late_too || o.f.cut || o.f.end_us > now_us();
    if (current && transport_join()) send_frame(o.f, o.airtime_us, o.planned_end_us);
  }
}

void send_outbox() { send_from_outbox(true); }

void listen_here() {
  if (transport_join()) catch_packet_under_way();
}

// A process that takes the antenna over sends what is left and, if the
// chip listens, goes on the air for it.
void take_antenna() {
  send_from_outbox(false);
  if (listening(nullptr)) listen_here();
}

}  // namespace

void air_attach(const AirReceiver *rx) { g_chip = rx; }

void air_listen() {
  if (host_claim())
    listen_here();
  else
    host_post(JOB_LISTEN);
}

uint64_t air_transmit(const ModemSettings &m, const uint8_t *payload, int len) {
  // Binding and starting the reader is not airtime: the host joins first.
  const bool host = host_claim();
  const bool joined = host ? transport_join() : true;
  const uint64_t start = now_us();
  const double airtime = airtime_us(m, len);
  const double scaled = airtime * time_scale();
  const uint64_t end = start + (uint64_t)llround(scaled > 0 ? scaled : 0);
  Radio &a = air();
  a.last_tx = frame_of(m, payload, len, start, end);
  a.tx_on_air = joined;
  if (!joined) return end;
  if (host)
    send_frame(a.last_tx, airtime, 0);
  else
    post(a.last_tx, airtime, 0);
  return end;
}

void air_cut_transmission() {
  Radio &a = air();
  const uint64_t now = now_us();
  if (!a.tx_on_air || now >= a.last_tx.end_us) return;
  a.tx_on_air = false;
  Frame notice = a.last_tx;
  notice.end_us = now;
  notice.cut = 1;
  const double scale = time_scale();
  const double sent_us = scale > 0 ? (double)(now - notice.start_us) / scale : 0;
  if (host_claim())
    send_frame(notice, sent_us, a.last_tx.end_us);
  else
    post(notice, sent_us, a.last_tx.end_us);
}

void air_catch_up() {
  const Radio &a = air();
  const bool was_active = a.rx_active;
  transport_catch_up();
  if (a.rx_active && !was_active) transport_wake();  // it waits for this packet's end from now on
}

bool air_activity(const ModemSettings &rx, uint64_t from_us, uint64_t to_us) {
  for (const Heard &h : air().heard)
    if (h.used && chirps_seen(h.f, rx) && overlap(h.f.start_us, h.f.end_us, from_us, to_us)) return true;
  return false;
}

bool air_signal(const ModemSettings &rx, double *dbm) {
  const Radio &a = air();
  const uint64_t now = now_us();
  for (const Heard &h : a.heard) {
    if (!h.used || now < h.f.start_us || now >= h.f.end_us) continue;
    double off = fabs((double)h.f.frf - (double)rx.frf) * kFstepHz;
    if (off < (bandwidth_hz(h.f.bw_index) + bandwidth_hz(rx.bw_index)) / 2) {
      *dbm = a.link.rssi_dbm;
      return true;
    }
  }
  return false;
}

void air_set_link(double rssi_dbm, double snr_db, double loss, double corrupt) {
  air().link = clamp_link(rssi_dbm, snr_db, loss, corrupt);
}

void air_reset(bool fresh) {
  size_t bytes;
  void *area = share_area(AREA_RADIO, &bytes);
  static_assert(sizeof(Radio) <= 64 * 1024, "the radio outgrew its part of the mapping");
  g_radio = area && sizeof(Radio) <= bytes ? static_cast<Radio *>(area) : &g_own_radio;
  if (g_radio == &g_own_radio) fresh = true;
  transport_attach(&kClient);
  host_handle(JOB_SEND, send_outbox);
  host_handle(JOB_LISTEN, listen_here);
  host_handle(JOB_TAKE_OVER, take_antenna);
  transport_reset();
  if (!fresh) return;
  Radio &a = air();
  load_settings(&a);
  a.rx_active = false;
  a.tx_on_air = false;
  a.out_head = a.out_tail = 0;
  memset(a.heard, 0, sizeof a.heard);
}

void air_after_fork() {
  transport_after_fork();
  if (g_radio != &g_own_radio) return;  // the board's: the child hears with it
  Radio &a = air();
  a.rx_active = false;
  a.tx_on_air = false;
  a.out_head = a.out_tail = 0;
  memset(a.heard, 0, sizeof a.heard);
}

}  // namespace vsim
