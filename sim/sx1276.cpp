// The transceiver: a Semtech SX1276 at register level, LoRa mode.
//
// Bus. A frame starts when NSS falls. Its first byte is the address, bit 7
// set for a write; every further byte reads or writes that register and the
// address moves on to the next one, except for RegFifo (0x00), whose bytes
// go to or come from the FIFO at RegFifoAddrPtr, which moves on instead
// (wrapping at 256). The chip puts 0x00 on MISO during the address byte and
// during written bytes (and always, under the MISO fault VBOARD_FAULT_NO_CHIP,
// while it goes on taking writes). While RESET is low the chip is held in
// reset and ignores the bus; when RESET rises it starts again with its power-on values.
//
// Registers 0x0D to 0x3F are two pages: the LoRa page while LongRangeMode is
// set (and AccessSharedReg clear), the FSK page otherwise. The FSK page is
// plain storage here: only LoRa mode is modelled. LongRangeMode changes only
// in sleep: a RegOpMode write takes the bit when the chip is in sleep or the
// write itself asks for sleep, and keeps the old bit otherwise.
//
// LoRa modes: sleep (the FIFO is cleared and cannot be reached), standby,
// TX, continuous RX, single RX and CAD. FSTX and FSRX behave as standby. TX
// sends RegPayloadLength bytes of the FIFO from RegFifoTxBaseAddr, sets
// TxDone when the last bit has left and returns to standby. Entering either
// RX mode points the receiver at RegFifoRxBaseAddr; each packet is written
// where the previous one ended, and RegFifoRxCurrentAddr shows where the
// last one starts.
//
// Single RX listens for RegSymbTimeout symbols (RegModemConfig2 bits 1-0 and
// RegSymbTimeoutLsb). A packet whose preamble the receiver takes in that
// window is received as in continuous RX (ValidHeader, PayloadCrcError,
// RxDone), and the chip then stands by; when the window ends with none,
// RxTimeout is set and the chip stands by. CAD looks at the channel for one
// symbol (2^SF / BW), then sets CadDone, and CadDetected as well when a
// transmission with its carrier, spreading factor, bandwidth and chirp
// polarity was on air meanwhile, and stands by.
//
// A receiver demodulates only a sender with its LowDataRateOptimize setting
// and its I/Q polarity. RegInvertIQ bit 6 inverts the receiver's I and Q; bit
// 0 is the transmitter's, whose chirps are inverted while it is clear (its
// power-on 1 is normal). RegInvertIQ2 goes with the receiver's polarity:
// 0x1D normal, 0x19 inverted, as Semtech's drivers write it; the two differ
// in bit 2 only, and a receiver whose bit 2 does not go with its bit 6 (set
// for normal, clear for inverted) tracks the chirps the wrong way and
// demodulates nothing. After a reception RegFei holds the carrier offset,
// the receiver's carrier less the sender's, scaled as the datasheet has it.
// RegHopChannel's CrcOnPayload comes from the header; without one (implicit
// header mode) the datasheet does not define it and it keeps its last value.
//
// In either RX mode, RegRssiValue follows the channel: the level of another
// board's packet while one is on air in the receiver's band, else the noise
// floor (thermal noise over the bandwidth plus the receiver's noise figure,
// give or take a dB). RegRssiWideband's low four bits vary at random from
// read to read, as the datasheet's random number generation relies on. Out
// of RX both keep their last value.
//
// RegIrqFlags: writing 1 clears a flag; a flag whose bit is set in
// RegIrqFlagsMask is never set. DIO0, DIO1 and DIO3 follow RegDioMapping1
// (the datasheet's LoRa DIO mapping: DIO0 in bits 7-6, 00 RxDone, 01 TxDone,
// 10 CadDone; DIO1 in bits 5-4, 00 RxTimeout, 01 FhssChangeChannel, 10
// CadDetected; DIO3 in bits 1-0, 00 CadDone, 01 ValidHeader, 10
// PayloadCrcError; 11 none) and each is high while its mapped flag is set.
// DIO1 and DIO3 reach a line only where the board's wiring names one.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include "air_radio.h"
#include "counters.h"
#include "faults.h"
#include "host.h"
#include "lock.h"
#include "settings.h"
#include "share.h"
#include "sx1276.h"
#include "trace.h"
#include "trace_decode.h"

namespace vsim {

namespace {

// ---- register map (datasheet names) ---------------------------------------------

enum {
  REG_FIFO = 0x00,
  REG_OP_MODE = 0x01,
  REG_FRF_MSB = 0x06,
  REG_FRF_MID = 0x07,
  REG_FRF_LSB = 0x08,
  REG_PA_CONFIG = 0x09,
  REG_PA_RAMP = 0x0A,
  REG_OCP = 0x0B,
  REG_LNA = 0x0C,
  REG_FIFO_ADDR_PTR = 0x0D,
  REG_FIFO_TX_BASE_ADDR = 0x0E,
  REG_FIFO_RX_BASE_ADDR = 0x0F,
  REG_FIFO_RX_CURRENT_ADDR = 0x10,
  REG_IRQ_FLAGS_MASK = 0x11,
  REG_IRQ_FLAGS = 0x12,
  REG_RX_NB_BYTES = 0x13,
  REG_RX_HEADER_CNT_MSB = 0x14,
  REG_RX_HEADER_CNT_LSB = 0x15,
  REG_RX_PACKET_CNT_MSB = 0x16,
  REG_RX_PACKET_CNT_LSB = 0x17,
  REG_MODEM_STAT = 0x18,
  REG_PKT_SNR_VALUE = 0x19,
  REG_PKT_RSSI_VALUE = 0x1A,
  REG_RSSI_VALUE = 0x1B,
  REG_HOP_CHANNEL = 0x1C,
  REG_MODEM_CONFIG_1 = 0x1D,
  REG_MODEM_CONFIG_2 = 0x1E,
  REG_SYMB_TIMEOUT_LSB = 0x1F,
  REG_PREAMBLE_MSB = 0x20,
  REG_PREAMBLE_LSB = 0x21,
  REG_PAYLOAD_LENGTH = 0x22,
  REG_MAX_PAYLOAD_LENGTH = 0x23,
  REG_FIFO_RX_BYTE_ADDR = 0x25,
  REG_MODEM_CONFIG_3 = 0x26,
  REG_FEI_MSB = 0x28,
  REG_FEI_MID = 0x29,
  REG_FEI_LSB = 0x2A,
  REG_RSSI_WIDEBAND = 0x2C,
  REG_DETECT_OPTIMIZE = 0x31,
  REG_INVERT_IQ = 0x33,
  REG_DETECTION_THRESHOLD = 0x37,
  REG_SYNC_WORD = 0x39,
  REG_INVERT_IQ_2 = 0x3B,
  REG_DIO_MAPPING_1 = 0x40,
  REG_DIO_MAPPING_2 = 0x41,
  REG_VERSION = 0x42,
  REG_TCXO = 0x4B,
  REG_PA_DAC = 0x4D,
  REG_COUNT = 0x80,
};

const int kPageFirst = 0x0D;  // registers 0x0D..0x3F exist once per modem
const int kPageLast = 0x3F;

// RegOpMode fields.
enum {
  OP_LONG_RANGE = 0x80,
  OP_ACCESS_SHARED = 0x40,
  OP_LOW_FREQUENCY = 0x08,
  OP_MODE_MASK = 0x07,
  MODE_SLEEP = 0,
  MODE_STDBY = 1,
  MODE_TX = 3,
  MODE_RX_CONTINUOUS = 5,
  MODE_RX_SINGLE = 6,
  MODE_CAD = 7,
};

// RegIrqFlags bits.
enum {
  IRQ_RX_TIMEOUT = 0x80,
  IRQ_RX_DONE = 0x40,
  IRQ_PAYLOAD_CRC_ERROR = 0x20,
  IRQ_VALID_HEADER = 0x10,
  IRQ_TX_DONE = 0x08,
  IRQ_CAD_DONE = 0x04,
  IRQ_FHSS_CHANGE_CHANNEL = 0x02,
  IRQ_CAD_DETECTED = 0x01,
};

// RegModemStat bits; RxCodingRate in bits 7-5.
enum {
  STAT_SIGNAL_DETECTED = 0x01,
  STAT_SIGNAL_SYNCHRONIZED = 0x02,
  STAT_RX_ONGOING = 0x04,
  STAT_HEADER_VALID = 0x08,
  STAT_MODEM_CLEAR = 0x10,
  STAT_CODING_RATE_SHIFT = 5,
  STAT_CODING_RATE_MASK = 0xE0,
};

// RegModemConfig1/2/3 and RegHopChannel fields.
enum {
  MC1_BW_SHIFT = 4,
  MC1_CR_SHIFT = 1,
  MC1_CR_FIELD = 0x07,
  MC1_IMPLICIT = 0x01,
  MC2_SF_SHIFT = 4,
  MC2_CRC_ON = 0x04,
  MC2_SYMB_TIMEOUT_MSB_MASK = 0x03,  // SymbTimeout(9:8)
  MC3_LOW_DATA_RATE_OPTIMIZE = 0x08,
  HOP_CRC_ON_PAYLOAD = 0x40,
  SF_MIN = 6,
  SF_MAX = 12,
};

// RegInvertIQ and RegInvertIQ2 bits.
enum {
  INVERT_IQ_RX = 0x40,
  INVERT_IQ_TX_NORMAL = 0x01,      // clear: the transmitter's chirps are inverted
  INVERT_IQ2_RX_NORMAL = 0x04,     // 0x1D normal, 0x19 inverted
};

// FreqError in RegFeiMsb (bits 3-0), RegFeiMid, RegFeiLsb: 20 bits, two's
// complement. F_error = FreqError * 2^24 / Fxtal * BW[kHz] / 500.
const double kFeiScaleHz = 16777216.0;  // 2^24
const double kFeiBandwidthHz = 500e3;
const long kFeiMax = (1L << 19) - 1;
const int kFeiMsbMask = 0x0F;

// The DIO pins the LoRa mapping of RegDioMapping1 drives: the field's shift
// and the flag each of its values selects (11: none).
struct DioPin {
  int shift;
  uint8_t flag[4];
};
enum { DIO0, DIO1, DIO3, DIO_PINS };
const int kDioNumber[DIO_PINS] = {0, 1, 3};
const char *const kDioName[DIO_PINS] = {"DIO0", "DIO1", "DIO3"};  // the live trace's
const DioPin kDioPins[DIO_PINS] = {
    {6, {IRQ_RX_DONE, IRQ_TX_DONE, IRQ_CAD_DONE, 0}},
    {4, {IRQ_RX_TIMEOUT, IRQ_FHSS_CHANGE_CHANNEL, IRQ_CAD_DETECTED, 0}},
    {0, {IRQ_CAD_DONE, IRQ_VALID_HEADER, IRQ_PAYLOAD_CRC_ERROR, 0}},
};

const int kVersion = 0x12;
const int kFifoSize = 256;

// Power-on values. RegOpMode starts in FSK standby with LowFrequencyModeOn;
// the LoRa page values are those the datasheet gives for LoRa mode.
struct RegValue {
  int reg;
  int value;
};
const RegValue kCommonResets[] = {
    {REG_OP_MODE, 0x09}, {0x02, 0x1A}, {0x03, 0x0B}, {0x04, 0x00}, {0x05, 0x52},
    {REG_FRF_MSB, 0x6C}, {REG_FRF_MID, 0x80}, {REG_FRF_LSB, 0x00}, {REG_PA_CONFIG, 0x4F},
    {REG_PA_RAMP, 0x09}, {REG_OCP, 0x2B}, {REG_LNA, 0x20}, {REG_DIO_MAPPING_1, 0x00},
    {REG_DIO_MAPPING_2, 0x00}, {REG_VERSION, kVersion}, {REG_TCXO, 0x09}, {REG_PA_DAC, 0x84},
};
const RegValue kLoraResets[] = {
    {REG_FIFO_ADDR_PTR, 0x00}, {REG_FIFO_TX_BASE_ADDR, 0x80}, {REG_FIFO_RX_BASE_ADDR, 0x00},
    {REG_IRQ_FLAGS_MASK, 0x00}, {REG_IRQ_FLAGS, 0x00}, {REG_MODEM_STAT, STAT_MODEM_CLEAR},
    {REG_MODEM_CONFIG_1, 0x72}, {REG_MODEM_CONFIG_2, 0x70}, {REG_SYMB_TIMEOUT_LSB, 0x64},
    {REG_PREAMBLE_MSB, 0x00}, {REG_PREAMBLE_LSB, 0x08}, {REG_PAYLOAD_LENGTH, 0x01},
    {REG_MAX_PAYLOAD_LENGTH, 0xFF}, {REG_MODEM_CONFIG_3, 0x00}, {REG_DETECT_OPTIMIZE, 0xC3},
    {REG_INVERT_IQ, 0x27}, {REG_DETECTION_THRESHOLD, 0x0A}, {REG_SYNC_WORD, 0x12},
    {REG_INVERT_IQ_2, 0x1D},
};

// LoRa registers the chip alone writes; the bus cannot.
bool lora_read_only(int reg) {
  switch (reg) {
    case REG_FIFO_RX_CURRENT_ADDR: case REG_RX_NB_BYTES: case REG_RX_HEADER_CNT_MSB:
    case REG_RX_HEADER_CNT_LSB: case REG_RX_PACKET_CNT_MSB: case REG_RX_PACKET_CNT_LSB:
    case REG_MODEM_STAT: case REG_PKT_SNR_VALUE: case REG_PKT_RSSI_VALUE: case REG_RSSI_VALUE:
    case REG_HOP_CHANNEL: case REG_FIFO_RX_BYTE_ADDR: case REG_FEI_MSB: case REG_FEI_MID:
    case REG_FEI_LSB: case REG_RSSI_WIDEBAND:
      return true;
    default:
      return false;
  }
}

// Packet strength offsets of the two RF ports (RegPktRssiValue), and the
// carrier above which the HF port is in use.
const double kRssiOffsetHf = -157.0;
const double kRssiOffsetLf = -164.0;
const double kHfPortFromHz = 779e6;

const double kThermalNoiseDbmHz = -174.0;
const double kNoiseFigureDb = 6.0;
const int kWidebandBase = 0x40;  // what RegRssiWideband reads above its random bits
const int kWidebandRandomMask = 0x0F;

// ---- state ---------------------------------------------------------------------------

struct Chip {
  uint8_t common[REG_COUNT];  // 0x00..0x0C and 0x40..0x7F, and the LoRa page
  uint8_t fsk[REG_COUNT];     // the FSK page
  uint8_t fifo[kFifoSize];
  bool in_reset;
  int nss;
  // The open bus frame.
  bool window;              // NSS low
  uint64_t window_owner;    // thread that drove it low
  bool window_overlapped;   // another thread touched the bus inside it
  bool have_addr;
  int addr;
  bool writing;
  // Radio.
  uint32_t tx_gen;          // a timer's transmission is current only while this holds
  bool tx_stuck;            // the process that started it has the no-TxDone fault on
  uint32_t rx_session;
  uint8_t rx_write;         // where the receiver writes the next packet
  bool rx_crc_on;           // the incoming packet carries a payload CRC
  bool rx_locked;           // the demodulator has a packet of RX session rx_locked_session
  uint32_t rx_locked_session;
  uint64_t window_end_us;   // single RX: when its window ends (now_us() time)
  bool window_ended;        // in standby since a single-RX window ended with no packet
  uint32_t cad_gen;         // a CAD timer is current only while this holds
  uint64_t cad_start_us;
  int dio[DIO_PINS];        // the levels the chip drives on DIO0, DIO1, DIO3
  uint64_t noise;           // the receiver's noise: xorshift state, never 0
};
// The chip: this process's own, or on a shared board the one in the
// mapping, which every process on the board drives.
Chip g_own_chip;  // trivially destructible
Chip *g_chip = &g_own_chip;

bool lora() { return (g_chip->common[REG_OP_MODE] & OP_LONG_RANGE) != 0; }
int mode() { return g_chip->common[REG_OP_MODE] & OP_MODE_MASK; }

uint8_t &reg_ref(int reg) {
  bool paged = reg >= kPageFirst && reg <= kPageLast;
  bool lora_page = lora() && !(g_chip->common[REG_OP_MODE] & OP_ACCESS_SHARED);
  return (paged && !lora_page) ? g_chip->fsk[reg] : g_chip->common[reg];
}

uint8_t &lreg(int reg) { return g_chip->common[reg]; }  // a LoRa page register

void (*g_dio_wire)(int dio, int level);  // the line model's, once it attached

void drive_dio(int d, int level) {
  if (g_dio_wire) g_dio_wire(kDioNumber[d], level);
}

void update_dios() {
  for (int d = 0; d < DIO_PINS; d++) {
    int level = 0;
    if (!g_chip->in_reset && lora()) {
      int flag = kDioPins[d].flag[(lreg(REG_DIO_MAPPING_1) >> kDioPins[d].shift) & 3];
      level = (lreg(REG_IRQ_FLAGS) & flag) != 0;
    }
    if (level == g_chip->dio[d]) continue;
    g_chip->dio[d] = level;
    if (trace_live()) trace_live_pin(kDioName[d], level);
    drive_dio(d, level);
  }
}

void set_irq(int bit) {
  if (!(lreg(REG_IRQ_FLAGS_MASK) & bit)) lreg(REG_IRQ_FLAGS) |= static_cast<uint8_t>(bit);
}

void power_on_registers() {
  memset(g_chip->common, 0, sizeof g_chip->common);
  memset(g_chip->fsk, 0, sizeof g_chip->fsk);
  memset(g_chip->fifo, 0, sizeof g_chip->fifo);
  for (const RegValue &r : kCommonResets) g_chip->common[r.reg] = static_cast<uint8_t>(r.value);
  for (const RegValue &r : kLoraResets) g_chip->common[r.reg] = static_cast<uint8_t>(r.value);
  g_chip->tx_gen++;
  g_chip->rx_session++;
  g_chip->cad_gen++;
  g_chip->rx_locked = false;
  g_chip->window_ended = false;
  g_chip->rx_write = 0;
}

void settings(ModemSettings *m) {
  uint8_t mc1 = lreg(REG_MODEM_CONFIG_1), mc2 = lreg(REG_MODEM_CONFIG_2);
  m->frf = (static_cast<uint32_t>(lreg(REG_FRF_MSB)) << 16) | (static_cast<uint32_t>(lreg(REG_FRF_MID)) << 8) |
           lreg(REG_FRF_LSB);
  int sf = mc2 >> MC2_SF_SHIFT;
  m->sf = sf < SF_MIN ? SF_MIN : sf > SF_MAX ? SF_MAX : sf;
  m->bw_index = mc1 >> MC1_BW_SHIFT;
  m->cr = (mc1 >> MC1_CR_SHIFT) & MC1_CR_FIELD;
  m->preamble = (lreg(REG_PREAMBLE_MSB) << 8) | lreg(REG_PREAMBLE_LSB);
  m->sync_word = lreg(REG_SYNC_WORD);
  m->implicit_header = (mc1 & MC1_IMPLICIT) != 0;
  m->implicit_len = lreg(REG_PAYLOAD_LENGTH);
  m->crc_on = (mc2 & MC2_CRC_ON) != 0;
  m->ldro = (lreg(REG_MODEM_CONFIG_3) & MC3_LOW_DATA_RATE_OPTIMIZE) != 0;
  uint8_t iq = lreg(REG_INVERT_IQ);
  m->iq_tx_inverted = !(iq & INVERT_IQ_TX_NORMAL);
  m->iq_rx_inverted = (iq & INVERT_IQ_RX) != 0;
  m->iq_rx_consistent = ((lreg(REG_INVERT_IQ_2) & INVERT_IQ2_RX_NORMAL) != 0) == !m->iq_rx_inverted;
  m->rx_session = g_chip->rx_session;
}

// ---- transmission ------------------------------------------------------------------

void tx_end(uint64_t gen) {
  if (gen != g_chip->tx_gen || g_chip->in_reset || !lora() || mode() != MODE_TX) return;
  // The chip stays in TX for good, whichever process's clock ends it.
  if (g_chip->tx_stuck || fault_on(VBOARD_FAULT_NO_TXDONE)) return;
  set_irq(IRQ_TX_DONE);
  lreg(REG_OP_MODE) = static_cast<uint8_t>((lreg(REG_OP_MODE) & ~OP_MODE_MASK) | MODE_STDBY);
  update_dios();
}

void tx_start() {
  uint8_t payload[kFifoSize];
  int len = lreg(REG_PAYLOAD_LENGTH);
  int base = lreg(REG_FIFO_TX_BASE_ADDR);
  for (int i = 0; i < len; i++) payload[i] = g_chip->fifo[(base + i) % kFifoSize];
  ModemSettings m;
  settings(&m);
  g_chip->tx_stuck = fault_on(VBOARD_FAULT_NO_TXDONE);
  uint64_t end = air_transmit(m, payload, len);
  clock_at(CLOCK_TX_END, end, ++g_chip->tx_gen);
}

// ---- single RX and CAD ---------------------------------------------------------------

bool receive_mode(int m) { return m == MODE_RX_CONTINUOUS || m == MODE_RX_SINGLE; }

bool in_mode(int m) { return !g_chip->in_reset && lora() && mode() == m; }

void modem_clear() {
  lreg(REG_MODEM_STAT) = static_cast<uint8_t>((lreg(REG_MODEM_STAT) & STAT_CODING_RATE_MASK) | STAT_MODEM_CLEAR);
}

// The chip goes back to standby by itself (the end of single RX or of CAD).
void stand_by() {
  lreg(REG_OP_MODE) = static_cast<uint8_t>((lreg(REG_OP_MODE) & ~OP_MODE_MASK) | MODE_STDBY);
  modem_clear();
}

bool locked_now() { return g_chip->rx_locked && g_chip->rx_locked_session == g_chip->rx_session; }

void rx_timeout() {
  set_irq(IRQ_RX_TIMEOUT);
  stand_by();
  g_chip->window_ended = true;
  update_dios();
}

// Scaled microseconds of `symbols` symbols at the chip's settings.
uint64_t symbols_us(const ModemSettings &m, double symbols) {
  const double us = symbols * symbol_us(m) * time_scale();
  return static_cast<uint64_t>(llround(us > 0 ? us : 0));
}

// The window of single RX session `session` ends. A packet that began before
// now and is still queued on the air is taken in first; one the demodulator
// holds then decides at its end instead.
void rx_window_end(uint64_t session) {
  if (session != g_chip->rx_session || !in_mode(MODE_RX_SINGLE)) return;
  air_catch_up();
  if (!in_mode(MODE_RX_SINGLE) || locked_now()) return;
  rx_timeout();
}

void rx_single_start() {
  ModemSettings m;
  settings(&m);
  int symbols = (lreg(REG_MODEM_CONFIG_2) & MC2_SYMB_TIMEOUT_MSB_MASK) << 8 | lreg(REG_SYMB_TIMEOUT_LSB);
  g_chip->window_end_us = now_us() + symbols_us(m, symbols);
  clock_at(CLOCK_RX_WINDOW_END, g_chip->window_end_us, g_chip->rx_session);
}

void cad_end(uint64_t gen) {
  if (gen != g_chip->cad_gen || !in_mode(MODE_CAD)) return;
  air_catch_up();
  ModemSettings m;
  settings(&m);
  bool seen = air_activity(m, g_chip->cad_start_us, now_us());
  set_irq(IRQ_CAD_DONE);
  if (seen) set_irq(IRQ_CAD_DETECTED);
  stand_by();
  update_dios();
}

void cad_start() {
  ModemSettings m;
  settings(&m);
  air_listen();  // on the air, to hear what is sent meanwhile
  g_chip->cad_start_us = now_us();
  clock_at(CLOCK_CAD_END, g_chip->cad_start_us + symbols_us(m, 1), ++g_chip->cad_gen);
}

// ---- RegOpMode --------------------------------------------------------------------------

void write_op_mode(int value) {
  int old = lreg(REG_OP_MODE);
  int old_mode = old & OP_MODE_MASK, new_mode = value & OP_MODE_MASK;
  int long_range = (old_mode == MODE_SLEEP || new_mode == MODE_SLEEP) ? (value & OP_LONG_RANGE) : (old & OP_LONG_RANGE);
  lreg(REG_OP_MODE) = static_cast<uint8_t>(long_range | (value & ~OP_LONG_RANGE));
  g_chip->window_ended = false;
  if (!lora()) {
    update_dios();
    return;
  }
  bool was_lora = (old & OP_LONG_RANGE) != 0;
  if (new_mode == MODE_SLEEP && (old_mode != MODE_SLEEP || !was_lora)) {
    memset(g_chip->fifo, 0, sizeof g_chip->fifo);  // the FIFO does not survive sleep
    lreg(REG_RX_HEADER_CNT_MSB) = lreg(REG_RX_HEADER_CNT_LSB) = 0;
    lreg(REG_RX_PACKET_CNT_MSB) = lreg(REG_RX_PACKET_CNT_LSB) = 0;
  }
  if (old_mode == MODE_TX && new_mode != MODE_TX) {  // the transmission is cut
    g_chip->tx_gen++;
    air_cut_transmission();
  }
  bool entered = old_mode != new_mode || !was_lora;
  if (receive_mode(old_mode) && new_mode != old_mode) modem_clear();
  if (new_mode == MODE_TX && entered) tx_start();
  if (receive_mode(new_mode) && entered) {
    g_chip->rx_session++;
    g_chip->rx_write = lreg(REG_FIFO_RX_BASE_ADDR);
    if (new_mode == MODE_RX_SINGLE) rx_single_start();
    air_listen();
  }
  if (new_mode == MODE_CAD && entered) cad_start();
  update_dios();
}

// ---- register access ---------------------------------------------------------------------

bool fifo_reachable() { return lora() && mode() != MODE_SLEEP; }

bool receiving() { return !g_chip->in_reset && lora() && receive_mode(mode()); }

uint64_t noise_bits() {
  uint64_t &x = g_chip->noise;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

void seed_noise() { g_chip->noise = (now_us() ^ (uint64_t)getpid() << 32) | 1; }

double carrier_hz() {
  return lreg(REG_FRF_MSB) * 65536.0 * kFstepHz + lreg(REG_FRF_MID) * 256.0 * kFstepHz + lreg(REG_FRF_LSB) * kFstepHz;
}

// RSSI[dBm] = offset + register value, the offset of the RF port in use.
double rssi_offset() { return carrier_hz() >= kHfPortFromHz ? kRssiOffsetHf : kRssiOffsetLf; }

int clamp_byte(long v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v); }

void settings(ModemSettings *m);

// The live registers, as a read finds them.
void refresh_live(int reg) {
  if (!receiving()) return;
  if (reg == REG_RSSI_WIDEBAND) {
    lreg(reg) = static_cast<uint8_t>(kWidebandBase | (noise_bits() & kWidebandRandomMask));
  } else if (reg == REG_RSSI_VALUE) {
    ModemSettings m;
    settings(&m);
    double dbm;
    if (!air_signal(m, &dbm))
      dbm = kThermalNoiseDbmHz + 10 * log10(bandwidth_hz(m.bw_index)) + kNoiseFigureDb +
            static_cast<double>(noise_bits() % 3) - 1;
    lreg(reg) = static_cast<uint8_t>(clamp_byte(lround(dbm - rssi_offset())));
  }
}

bool live_register(int reg) {
  return (reg == REG_RSSI_VALUE || reg == REG_RSSI_WIDEBAND) && lora() &&
         !(g_chip->common[REG_OP_MODE] & OP_ACCESS_SHARED);
}

int read_reg(int reg) {
  if (reg == REG_FIFO) {
    if (!fifo_reachable()) return 0;
    uint8_t &ptr = lreg(REG_FIFO_ADDR_PTR);
    return g_chip->fifo[ptr++];
  }
  if (reg == REG_VERSION && fault_on(VBOARD_FAULT_VERSION)) return static_cast<int>(fault_arg(VBOARD_FAULT_VERSION) & 0xFF);
  if (live_register(reg)) refresh_live(reg);
  return reg_ref(reg);
}

bool lora_page_selected(int reg) { return &reg_ref(reg) == &g_chip->common[reg] && lora(); }

void write_reg(int reg, int value) {
  uint8_t v = static_cast<uint8_t>(value);
  if (reg == REG_FIFO) {
    if (fifo_reachable()) g_chip->fifo[lreg(REG_FIFO_ADDR_PTR)++] = v;
    return;
  }
  if (reg == REG_OP_MODE) {
    write_op_mode(v);
    return;
  }
  if (reg == REG_VERSION) return;
  bool lora_reg = lora_page_selected(reg);
  if (lora_reg && lora_read_only(reg)) return;
  if (lora_reg && reg == REG_IRQ_FLAGS) {
    lreg(REG_IRQ_FLAGS) &= static_cast<uint8_t>(~v);
    update_dios();
    return;
  }
  reg_ref(reg) = v;
  if (reg == REG_DIO_MAPPING_1) update_dios();
}

int rssi_register(double rssi_dbm, double snr_db) {
  // Packet strength = offset + PacketRssi, plus PacketSnr * 0.25 when the
  // SNR is negative.
  double raw = rssi_dbm - rssi_offset() - (snr_db < 0 ? snr_db : 0);
  return clamp_byte(lround(raw));
}

int snr_register(double snr_db) {
  long v = lround(snr_db * 4);  // two's complement, quarter dB
  if (v < -128) v = -128;
  if (v > 127) v = 127;
  return static_cast<int>(v) & 0xFF;
}

void attach_receiver();  // below, with the receiving side

void count_up(int msb_reg) {
  int n = ((lreg(msb_reg) << 8) | lreg(msb_reg + 1)) + 1;
  lreg(msb_reg) = static_cast<uint8_t>(n >> 8);
  lreg(msb_reg + 1) = static_cast<uint8_t>(n);
}

// What the live trace needs to decode an access to `reg`.
RegContext trace_context(int reg) {
  RegContext c;
  c.lora_page = lora_page_selected(reg);
  c.frf = (static_cast<uint32_t>(lreg(REG_FRF_MSB)) << 16) | (static_cast<uint32_t>(lreg(REG_FRF_MID)) << 8) |
          lreg(REG_FRF_LSB);
  return c;
}

}  // namespace

// ---- internal interface ------------------------------------------------------------------

namespace {

// What this process's chip runs on: the board's clock and the air (at every
// reset, whether or not the chip powers on).
void connect() {
  clock_handle(CLOCK_TX_END, tx_end);
  clock_handle(CLOCK_RX_WINDOW_END, rx_window_end);
  clock_handle(CLOCK_CAD_END, cad_end);
  attach_receiver();
}

void power_on() {
  seed_noise();
  g_chip->in_reset = false;
  g_chip->nss = 1;
  g_chip->window = false;
  g_chip->have_addr = false;
  power_on_registers();
  for (int d = 0; d < DIO_PINS; d++) {
    g_chip->dio[d] = 0;
    drive_dio(d, 0);
  }
}

}  // namespace

void chip_reset(bool fresh) {
  size_t bytes;
  void *area = share_area(AREA_CHIP, &bytes);
  g_chip = area && sizeof(Chip) <= bytes ? static_cast<Chip *>(area) : &g_own_chip;
  connect();
  if (fresh || g_chip == &g_own_chip) power_on();
}

void chip_nss(int level) {
  uint64_t me = thread_id();
  if (g_chip->window && me != g_chip->window_owner && !g_chip->window_overlapped) {
    g_chip->window_overlapped = true;
    count(VBOARD_CNT_BUS_OVERLAPS);
  }
  if (level == 0 && !g_chip->window) {
    g_chip->window = true;
    g_chip->window_owner = me;
    g_chip->window_overlapped = false;
    g_chip->have_addr = false;
  } else if (level != 0) {
    g_chip->window = false;
  }
  if (level != g_chip->nss && trace_live()) trace_live_pin("NSS", level);
  g_chip->nss = level;
}

void chip_nreset(int level) {
  if ((level == 0) != g_chip->in_reset && trace_live()) trace_live_pin("RESET", level);
  if (level == 0 && !g_chip->in_reset) {
    g_chip->in_reset = true;
    g_chip->tx_gen++;
    update_dios();
  } else if (level != 0 && g_chip->in_reset) {
    g_chip->in_reset = false;
    power_on_registers();
    count(VBOARD_CNT_CHIP_RESETS);
    update_dios();
  }
}

bool chip_selected() { return g_chip->window; }

void chip_transfer(const uint8_t *tx, uint8_t *rx, uint32_t len) {
  if (thread_id() != g_chip->window_owner && !g_chip->window_overlapped) {
    g_chip->window_overlapped = true;
    count(VBOARD_CNT_BUS_OVERLAPS);
  }
  // With the MISO fault the chip works as ever but nothing it sends back
  // reaches the controller.
  bool miso = !fault_on(VBOARD_FAULT_NO_CHIP);
  for (uint32_t i = 0; i < len; i++) {
    rx[i] = 0;
    if (g_chip->in_reset) continue;
    if (!g_chip->have_addr) {
      g_chip->have_addr = true;
      g_chip->addr = tx[i] & 0x7F;
      g_chip->writing = (tx[i] & 0x80) != 0;
      continue;
    }
    int reg = g_chip->addr;
    const bool live = trace_live();
    if (live) trace_live_access_begins();
    if (g_chip->writing) {
      write_reg(reg, tx[i]);
      trace_reg(reg, tx[i], true);
      if (live) trace_live_reg(reg, tx[i], true, trace_context(reg));
    } else {
      int v = read_reg(reg);
      if (miso) rx[i] = static_cast<uint8_t>(v);
      trace_reg(reg, rx[i], false);
      if (live) trace_live_reg(reg, rx[i], false, trace_context(reg));
    }
    if (reg != REG_FIFO) g_chip->addr = (reg + 1) & 0x7F;
  }
}

int chip_dio0() { return g_chip->dio[DIO0]; }

void chip_after_fork() {
  if (g_chip == &g_own_chip) seed_noise();  // a copy of its own: not the parent's noise
}

int chip_peek(int reg) {
  if (reg < 0 || reg >= REG_COUNT) return -1;
  if (reg == REG_FIFO) return g_chip->fifo[lreg(REG_FIFO_ADDR_PTR)];
  if (live_register(reg)) refresh_live(reg);
  return reg_ref(reg);
}

void chip_poke(int reg, int value) {
  if (reg < 0 || reg >= REG_COUNT) return;
  // Flags and the chip's own registers are set as given, so that a test can
  // build any state; everything else is written as over the bus.
  if (lora_page_selected(reg) && (reg == REG_IRQ_FLAGS || lora_read_only(reg))) {
    lreg(reg) = static_cast<uint8_t>(value);
    update_dios();
    return;
  }
  write_reg(reg, value);
}

int chip_fifo_peek(int addr) { return g_chip->fifo[addr & 0xFF]; }
void chip_fifo_poke(int addr, int value) { g_chip->fifo[addr & 0xFF] = static_cast<uint8_t>(value); }

// ---- the chip's receiving side, as the air reaches it ---------------------------

namespace {

// The demodulator's estimate of the carrier offset: the receiver's carrier
// less the sender's, so that subtracting it from the receiver's, as the
// datasheet corrects it, lands on the sender's.
void set_fei(const ModemSettings &own, const ModemSettings &sender) {
  double error_hz = (static_cast<double>(own.frf) - static_cast<double>(sender.frf)) * kFstepHz;
  long v = lround(error_hz * kFxoscHz / kFeiScaleHz * kFeiBandwidthHz / bandwidth_hz(own.bw_index));
  v = v > kFeiMax ? kFeiMax : v < -kFeiMax ? -kFeiMax : v;
  unsigned long bits = static_cast<unsigned long>(v) & 0xFFFFF;
  lreg(REG_FEI_MSB) = static_cast<uint8_t>((bits >> 16) & kFeiMsbMask);
  lreg(REG_FEI_MID) = static_cast<uint8_t>(bits >> 8);
  lreg(REG_FEI_LSB) = static_cast<uint8_t>(bits);
}

// True while the chip is in continuous or single RX; fills in its current
// settings.
bool listening(ModemSettings *out) {
  if (!receiving()) return false;
  if (out) settings(out);
  return true;
}

ChipState state() {
  if (g_chip->in_reset) return CHIP_IN_RESET;
  if (!lora()) return CHIP_FSK;
  switch (mode()) {
    case MODE_RX_CONTINUOUS:
    case MODE_RX_SINGLE: return CHIP_RX;
    case MODE_SLEEP: return CHIP_SLEEP;
    case MODE_TX: return CHIP_TX;
    case MODE_CAD: return CHIP_CAD;
    default: return g_chip->window_ended ? CHIP_RX_WINDOW_ENDED : CHIP_OTHER;
  }
}

// A packet that matches starts arriving (RegModemStat shows it).
void rx_start(const ModemSettings &sender, int len) {
  (void)len;
  ModemSettings own;
  if (!listening(&own)) return;
  bool explicit_header = !own.implicit_header;
  int cr = explicit_header ? sender.cr : own.cr;
  g_chip->rx_crc_on = explicit_header ? sender.crc_on : own.crc_on;
  uint8_t stat = STAT_SIGNAL_DETECTED | STAT_SIGNAL_SYNCHRONIZED | STAT_RX_ONGOING;
  if (explicit_header) {
    stat |= STAT_HEADER_VALID;
    set_irq(IRQ_VALID_HEADER);
    count_up(REG_RX_HEADER_CNT_MSB);
    uint8_t &hop = lreg(REG_HOP_CHANNEL);
    hop = static_cast<uint8_t>(sender.crc_on ? (hop | HOP_CRC_ON_PAYLOAD) : (hop & ~HOP_CRC_ON_PAYLOAD));
  }
  lreg(REG_MODEM_STAT) = static_cast<uint8_t>(stat | (cr << STAT_CODING_RATE_SHIFT));
  set_fei(own, sender);
  g_chip->rx_locked = true;
  g_chip->rx_locked_session = g_chip->rx_session;
  update_dios();
}

// It ended: FIFO, RxNbBytes, RxCurrentAddr, signal registers, flags, DIO
// pins; single RX stands by. True when the chip flagged PayloadCrcError (a
// broken payload in a packet that carries a CRC).
bool rx_done(const uint8_t *payload, int len, bool crc_broken, double rssi_dbm, double snr_db) {
  if (!listening(nullptr)) return false;
  uint8_t start = g_chip->rx_write;
  for (int i = 0; i < len; i++) g_chip->fifo[(start + i) % kFifoSize] = payload[i];
  g_chip->rx_write = static_cast<uint8_t>(start + len);
  lreg(REG_FIFO_RX_CURRENT_ADDR) = start;
  lreg(REG_RX_NB_BYTES) = static_cast<uint8_t>(len);
  lreg(REG_FIFO_RX_BYTE_ADDR) = static_cast<uint8_t>(start + len - 1);
  lreg(REG_PKT_SNR_VALUE) = static_cast<uint8_t>(snr_register(snr_db));
  lreg(REG_PKT_RSSI_VALUE) = static_cast<uint8_t>(rssi_register(rssi_dbm, snr_db));
  bool crc_error = crc_broken && g_chip->rx_crc_on;
  if (crc_error)
    set_irq(IRQ_PAYLOAD_CRC_ERROR);
  else
    count_up(REG_RX_PACKET_CNT_MSB);
  set_irq(IRQ_RX_DONE);
  modem_clear();
  g_chip->rx_locked = false;
  if (mode() == MODE_RX_SINGLE) stand_by();
  update_dios();
  return crc_error;
}

// It ended without a packet (collision, loss, receiver left RX).
void rx_abort() {
  modem_clear();
  bool mine = locked_now();
  g_chip->rx_locked = false;
  // Single RX whose window ended while it held the packet: nothing came.
  if (mine && in_mode(MODE_RX_SINGLE) && now_us() >= g_chip->window_end_us) rx_timeout();
}

const AirReceiver kReceiver = {listening, state, rx_start, rx_done, rx_abort};

void attach_receiver() { air_attach(&kReceiver); }

}  // namespace

void chip_wire_dios(void (*drive)(int dio, int level)) { g_dio_wire = drive; }

bool chip_inject(const uint8_t *payload, int len, bool crc_broken, double rssi_dbm, double snr_db) {
  ModemSettings m;
  if (len < 0 || len > 255 || (len > 0 && !payload) || !listening(&m)) return false;
  rx_start(m, len);
  rx_done(payload, len, crc_broken, rssi_dbm, snr_db);
  return true;
}

}  // namespace vsim
