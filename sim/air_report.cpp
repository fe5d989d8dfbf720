// The reports to monitors: the outcomes' names and words, and the text of
// each report (air_report.h).
#include "air_report.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "modem.h"
#include "text_out.h"

namespace vsim {

namespace {

// Turns packet outcomes and transmissions into the key=value text that monitors read, and
// recognises the hello by which a monitor makes itself known. One table gives each outcome its
// short name and its wording, and the lookups go through outcome_info. Both report builders write
// into the caller's buffer through an Out, start with the same magic line and return the count it
// kept; add_line, add_settings and add_detail append the shared parts. The functions keep no state
// between calls except the result of the table check.
struct OutcomeInfo {
  Outcome outcome;
  const char *name;
  const char *text;
};
// In the enum's order (checked at first use by outcome_info).
const OutcomeInfo kOutcomes[] = {
    {OUTCOME_NONE, "none", "no miss"},
    {OUTCOME_LOCKED, "locked", "being received"},
    {OUTCOME_RECEIVED, "received", "received"},
    {OUTCOME_CRC_ERROR, "crc-error", "CRC error"},
    {OUTCOME_CORRUPT_NO_CRC, "corrupt-no-crc", "received corrupted (no CRC)"},
    {OUTCOME_COLLISION, "collision", "lost: collision"},
    {OUTCOME_LOST, "lost", "lost: loss setting"},
    {OUTCOME_CUT, "cut", "lost: its sender stopped before the header"},
    {OUTCOME_LEFT_RX, "left-rx", "lost: left RX before the end"},
    {OUTCOME_BUSY, "busy", "missed: demodulator busy"},
    {OUTCOME_TOO_LATE, "too-late", "missed: entered RX too late"},
    {OUTCOME_IN_RESET, "in-reset", "missed: held in reset"},
    {OUTCOME_FSK_MODE, "fsk-mode", "missed: in FSK mode"},
    {OUTCOME_SLEEPING, "sleeping", "missed: sleeping"},
    {OUTCOME_TRANSMITTING, "transmitting", "missed: transmitting"},
    {OUTCOME_IN_CAD, "in-cad", "missed: doing CAD"},
    {OUTCOME_RX_WINDOW_ENDED, "rx-window-ended", "missed: its single RX window had ended"},
    {OUTCOME_NOT_IN_RX, "not-in-rx", "missed: not in RX"},
    {OUTCOME_WRONG_SF, "wrong-sf", "missed: wrong SF"},
    {OUTCOME_WRONG_BW, "wrong-bw", "missed: wrong bandwidth"},
    {OUTCOME_WRONG_CHANNEL, "wrong-channel", "missed: wrong channel"},
    {OUTCOME_WRONG_IQ, "wrong-iq", "missed: I/Q polarity differs"},
    {OUTCOME_IQ_INCONSISTENT, "iq-inconsistent", "missed: its I/Q registers disagree"},
    {OUTCOME_WRONG_SYNC_WORD, "wrong-sync-word", "missed: wrong sync word"},
    {OUTCOME_WRONG_LDRO, "wrong-ldro", "missed: LowDataRateOptimize differs"},
    {OUTCOME_WRONG_HEADER_MODE, "wrong-header-mode", "missed: wrong header mode"},
    {OUTCOME_WRONG_IMPLICIT_LENGTH, "wrong-implicit-length", "missed: implicit length differs"},
    {OUTCOME_WRONG_IMPLICIT_CR, "wrong-implicit-cr", "missed: implicit coding rate differs"},
};
// This catches a missing or extra entry when compiling, but not two that are swapped; outcome_info
// checks the order.
static_assert(sizeof kOutcomes / sizeof kOutcomes[0] == OUTCOME_COUNT, "one entry per outcome");

// Looks the outcome up by using its value as the index, which is right only while the table
// follows the enum. The order is checked once, on the first call, and the result kept. If one
// entry is out of place, every outcome reads as "none" rather than some under a wrong name.
const OutcomeInfo &outcome_info(Outcome o) {
  static const bool in_order = [] {
    for (int i = 0; i < OUTCOME_COUNT; i++)
      if (kOutcomes[i].outcome != i) return false;
    return true;
  }();
  // The range test comes before the indexing, so OUTCOME_COUNT or a negative value also gives the
  // "none" entry.
  if (!in_order || o < 0 || o >= OUTCOME_COUNT) return kOutcomes[OUTCOME_NONE];
  return kOutcomes[o];
}

const char kMagic[] = "VMON1";
const char kHello[] = "VMON1\nkind=hello\nmonitor=";

long long freq_hz(uint32_t frf) { return (long long)(frf * kFstepHz + 0.5); }

// A value on one line: what would end it is left out.
void add_line(Out *o, const char *key, const char *value) {
  o->add("%s=", key);
  // A newline becomes a space, so "a\nb" goes out as "a b" and cannot start a key of its own.
  for (const char *c = value; *c; c++) o->add("%c", *c == '\n' ? ' ' : *c);
  o->add("\n");
}

// `iq_inverted`: the sender's chirps, or the receiver's I and Q.
void add_settings(Out *o, const char *prefix, const ModemSettings &m, bool iq_inverted) {
  // The prefix is passed again before each value, so a new key needs both arguments, in order. The
  // stored coding rate 1 to 4 is written as 5 to 8, the denominator of 4/5 to 4/8.
  o->add("%sfreq_hz=%lld\n%ssf=%d\n%sbw_hz=%.0f\n%scr=%d\n%ssync=%d\n%sheader=%s\n%sldro=%d\n%siq=%s\n", prefix,
         freq_hz(m.frf), prefix, m.sf, prefix, bandwidth_hz(m.bw_index), prefix, m.cr + 4, prefix, m.sync_word, prefix,
         m.implicit_header ? "implicit" : "explicit", prefix, m.ldro ? 1 : 0, prefix, iq_inverted ? "inverted" : "normal");
}

// What the receiver's own settings add to a miss.
void add_detail(Out *o, Outcome outcome, const ModemSettings &m) {
  switch (outcome) {
    case OUTCOME_WRONG_CHANNEL: o->add("detail=listens on %.6f MHz\n", freq_hz(m.frf) / 1e6); break;
    case OUTCOME_WRONG_SF: o->add("detail=listens on SF%d\n", m.sf); break;
    // %g drops trailing zeros: 62500 Hz reads 62.5 and 125000 Hz reads 125.
    case OUTCOME_WRONG_BW: o->add("detail=listens on %g kHz\n", bandwidth_hz(m.bw_index) / 1e3); break;
    case OUTCOME_WRONG_IQ: o->add("detail=listens with %s I/Q\n", m.iq_rx_inverted ? "inverted" : "normal"); break;
    case OUTCOME_IQ_INCONSISTENT:
      o->add("detail=RegInvertIQ2 does not go with the %s I/Q of RegInvertIQ\n",
             m.iq_rx_inverted ? "inverted" : "normal");
      break;
    case OUTCOME_WRONG_SYNC_WORD: o->add("detail=listens for 0x%02x\n", m.sync_word); break;
    case OUTCOME_WRONG_LDRO: o->add("detail=listens with LowDataRateOptimize %s\n", m.ldro ? "on" : "off"); break;
    case OUTCOME_WRONG_HEADER_MODE:
      o->add("detail=listens in %s header mode\n", m.implicit_header ? "implicit" : "explicit");
      break;
    case OUTCOME_WRONG_IMPLICIT_LENGTH: o->add("detail=expects %d bytes\n", m.implicit_len); break;
    case OUTCOME_WRONG_IMPLICIT_CR: o->add("detail=expects CR 4/%d\n", m.cr + 4); break;
    // The other outcomes get no detail line.
    default: break;
  }
}

}  // namespace

const char *outcome_name(Outcome o) { return outcome_info(o).name; }
const char *outcome_text(Outcome o) { return outcome_info(o).text; }

size_t report_transmission(char *out, size_t n, const Reporter &from, const ModemSettings &m, const TxTimes &t,
                           const uint8_t *payload, int len, const char *to) {
  Out o{out, n, 0};
  o.add("%s\nkind=tx\nboard=%s\npid=%d\n", kMagic, from.board, (int)getpid());
  add_line(&o, "program", from.program);
  o.add("start=%llu\nend=%llu\n", (unsigned long long)t.start_us, (unsigned long long)t.end_us);
  // A planned end of 0 means the packet was not cut, and then neither key is written.
  if (t.planned_end_us) o.add("cut=1\nplanned_end=%llu\n", (unsigned long long)t.planned_end_us);
  add_settings(&o, "", m, m.iq_tx_inverted);
  o.add("preamble=%d\ncrc=%d\nlen=%d\nairtime_us=%.3f\ntime_scale=%g\npayload=", m.preamble, m.crc_on ? 1 : 0,
        len, t.airtime_us, t.time_scale);
  // Two digits for each byte, so 0x0a is "0a" and the length can be checked against len; an empty
  // payload leaves "payload=" with nothing after it.
  for (int i = 0; i < len; i++) o.add("%02x", payload[i]);
  o.add("\n");
  add_line(&o, "to", to);
  return o.used;
}

size_t report_outcome(char *out, size_t n, const Reporter &from, const char *sender, uint64_t start_us, Outcome outcome,
                      const ModemSettings *mine, const double *rssi_dbm, const double *snr_db, const char *note) {
  Out o{out, n, 0};
  // tx= joins the sender's name and start time, the same values as board= and start= in the
  // sender's own report, which lets a monitor match the two.
  o.add("%s\nkind=outcome\ntx=%s/%llu\nboard=%s\npid=%d\n", kMagic, sender, (unsigned long long)start_us, from.board,
        (int)getpid());
  add_line(&o, "program", from.program);
  o.add("outcome=%s\ntext=%s\n", outcome_name(outcome), outcome_text(outcome));
  // The rx_ prefix marks these as the receiver's settings, so the polarity given is the one it
  // receives with, not the one it sends with.
  if (mine) add_settings(&o, "rx_", *mine, mine->iq_rx_inverted);
  // A note takes the place of the detail drawn from the settings, so a report has at most one
  // detail line.
  if (note)
    add_line(&o, "detail", note);
  else if (mine)
    add_detail(&o, outcome, *mine);
  // Signal values are written as a pair or not at all.
  if (rssi_dbm && snr_db) o.add("rssi=%.1f\nsnr=%.2f\n", *rssi_dbm, *snr_db);
  return o.used;
}

// Checks the fixed head, copies the name into the caller's buffer and then tests it there, so the
// buffer may have been written even when the result is nullptr. The data needs no terminator, as
// len bounds the reads.
const char *monitor_hello(const char *data, size_t len, char *name, size_t n) {
  const size_t head = sizeof kHello - 1;
  // The length is tested first, so memcmp stays inside the data; a hello with nothing after the
  // head is refused too.
  if (len <= head || memcmp(data, kHello, head) != 0 || n == 0) return nullptr;
  size_t k = 0;
  // Stops at the newline, at the end of the data, or with one byte left for the terminator.
  for (size_t i = head; i < len && data[i] != '\n' && k + 1 < n; i++) name[k++] = data[i];
  name[k] = 0;
  size_t s = sizeof kMonitorSuffix - 1;
  // Something must stand before the suffix: ".monitor" alone has k equal to s and is refused. A
  // slash is refused because the name must be a single entry of the air's directory.
  if (k <= s || strcmp(name + k - s, kMonitorSuffix) != 0 || strchr(name, '/')) return nullptr;
  return name;
}

}  // namespace vsim
