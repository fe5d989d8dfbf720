// Register names and meanings for the live trace, written from the SX1276
// datasheet's register tables (the common registers, the LoRa page and the
// FSK/OOK page of 0x0D..0x3F) apart from the chip model's own constants, so
// that the trace names what the datasheet names, whatever the model does.
#include "trace_decode.h"

#include <stdio.h>
#include <string.h>

#include "modem.h"
#include "text_out.h"

namespace vsim {

namespace {

// One row of a register table. find() scans the rows in order, so their order does not matter, and
// an address without a row simply has no name.
struct Name {
  int reg;
  const char *name;
};

// 0x00..0x0C and 0x40..0x7F: the same in both modes.
const Name kCommon[] = {
    {0x00, "RegFifo"},         {0x01, "RegOpMode"},      {0x02, "RegBitrateMsb"},  {0x03, "RegBitrateLsb"},
    {0x04, "RegFdevMsb"},      {0x05, "RegFdevLsb"},     {0x06, "RegFrfMsb"},      {0x07, "RegFrfMid"},
    {0x08, "RegFrfLsb"},       {0x09, "RegPaConfig"},    {0x0A, "RegPaRamp"},      {0x0B, "RegOcp"},
    {0x0C, "RegLna"},          {0x40, "RegDioMapping1"}, {0x41, "RegDioMapping2"}, {0x42, "RegVersion"},
    {0x44, "RegPllHop"},       {0x4B, "RegTcxo"},        {0x4D, "RegPaDac"},       {0x5B, "RegFormerTemp"},
    {0x5D, "RegBitRateFrac"},  {0x61, "RegAgcRef"},      {0x62, "RegAgcThresh1"},  {0x63, "RegAgcThresh2"},
    {0x64, "RegAgcThresh3"},   {0x70, "RegPll"},
};

// Used while the LoRa page is selected. The same address can be another register on the FSK page:
// 0x12 is RegIrqFlags here and RegRxBw there. An address with no row, such as 0x2B, is printed by
// number.
const Name kLoraPage[] = {
    {0x0D, "RegFifoAddrPtr"},        {0x0E, "RegFifoTxBaseAddr"},     {0x0F, "RegFifoRxBaseAddr"},
    {0x10, "RegFifoRxCurrentAddr"},  {0x11, "RegIrqFlagsMask"},       {0x12, "RegIrqFlags"},
    {0x13, "RegRxNbBytes"},          {0x14, "RegRxHeaderCntValueMsb"}, {0x15, "RegRxHeaderCntValueLsb"},
    {0x16, "RegRxPacketCntValueMsb"}, {0x17, "RegRxPacketCntValueLsb"}, {0x18, "RegModemStat"},
    {0x19, "RegPktSnrValue"},        {0x1A, "RegPktRssiValue"},       {0x1B, "RegRssiValue"},
    {0x1C, "RegHopChannel"},         {0x1D, "RegModemConfig1"},       {0x1E, "RegModemConfig2"},
    {0x1F, "RegSymbTimeoutLsb"},     {0x20, "RegPreambleMsb"},        {0x21, "RegPreambleLsb"},
    {0x22, "RegPayloadLength"},      {0x23, "RegMaxPayloadLength"},   {0x24, "RegHopPeriod"},
    {0x25, "RegFifoRxByteAddr"},     {0x26, "RegModemConfig3"},       {0x27, "RegPpmCorrection"},
    {0x28, "RegFeiMsb"},             {0x29, "RegFeiMid"},             {0x2A, "RegFeiLsb"},
    {0x2C, "RegRssiWideband"},       {0x31, "RegDetectOptimize"},     {0x33, "RegInvertIQ"},
    {0x37, "RegDetectionThreshold"}, {0x39, "RegSyncWord"},           {0x3B, "RegInvertIQ2"},
};

const Name kFskPage[] = {
    {0x0D, "RegRxConfig"},      {0x0E, "RegRssiConfig"},    {0x0F, "RegRssiCollision"}, {0x10, "RegRssiThresh"},
    {0x11, "RegRssiValue"},     {0x12, "RegRxBw"},          {0x13, "RegAfcBw"},         {0x14, "RegOokPeak"},
    {0x15, "RegOokFix"},        {0x16, "RegOokAvg"},        {0x1A, "RegAfcFei"},        {0x1B, "RegAfcMsb"},
    {0x1C, "RegAfcLsb"},        {0x1D, "RegFeiMsb"},        {0x1E, "RegFeiLsb"},        {0x1F, "RegPreambleDetect"},
    {0x20, "RegRxTimeout1"},    {0x21, "RegRxTimeout2"},    {0x22, "RegRxTimeout3"},    {0x23, "RegRxDelay"},
    {0x24, "RegOsc"},           {0x25, "RegPreambleMsb"},   {0x26, "RegPreambleLsb"},   {0x27, "RegSyncConfig"},
    {0x28, "RegSyncValue1"},    {0x29, "RegSyncValue2"},    {0x2A, "RegSyncValue3"},    {0x2B, "RegSyncValue4"},
    {0x2C, "RegSyncValue5"},    {0x2D, "RegSyncValue6"},    {0x2E, "RegSyncValue7"},    {0x2F, "RegSyncValue8"},
    {0x30, "RegPacketConfig1"}, {0x31, "RegPacketConfig2"}, {0x32, "RegPayloadLength"}, {0x33, "RegNodeAdrs"},
    {0x34, "RegBroadcastAdrs"}, {0x35, "RegFifoThresh"},    {0x36, "RegSeqConfig1"},    {0x37, "RegSeqConfig2"},
    {0x38, "RegTimerResol"},    {0x39, "RegTimer1Coef"},    {0x3A, "RegTimer2Coef"},    {0x3B, "RegImageCal"},
    {0x3C, "RegTemp"},          {0x3D, "RegLowBat"},        {0x3E, "RegIrqFlags1"},     {0x3F, "RegIrqFlags2"},
};

// Both ends belong to the page. register_name and register_meaning test the same two bounds, so a
// name and its meaning come from the same page.
const int kPageFirst = 0x0D;
const int kPageLast = 0x3F;
// The longest name in the tables has 22 characters. A longer one would not be cut, but would push
// the rest of its line out of column.
const int kNameWidth = 22;  // RegRxHeaderCntValueMsb

// N is deduced from the table, so rows can be added without keeping a count. The result points to
// a string literal and stays valid.
template <size_t N> const char *find(const Name (&table)[N], int reg) {
  for (const Name &n : table)
    if (n.reg == reg) return n.name;
  return nullptr;
}

// The addresses whose values the meaning decodes (LoRa page unless noted).
enum {
  OP_MODE = 0x01,
  FRF_LSB = 0x08,
  PA_CONFIG = 0x09,
  IRQ_FLAGS_MASK = 0x11,
  IRQ_FLAGS = 0x12,
  MODEM_STAT = 0x18,
  PKT_SNR_VALUE = 0x19,
  RSSI_VALUE = 0x1B,
  MODEM_CONFIG_1 = 0x1D,
  MODEM_CONFIG_2 = 0x1E,
  MODEM_CONFIG_3 = 0x26,
  DIO_MAPPING_1 = 0x40,
};

// RegIrqFlags and RegIrqFlagsMask, bit 7 first.
const char *const kIrqBits[8] = {"RxTimeout", "RxDone", "PayloadCrcError", "ValidHeader",
                                 "TxDone", "CadDone", "FhssChangeChannel", "CadDetected"};
// RegModemStat bits 4..0, bit 4 first.
const char *const kModemStatBits[5] = {"ModemClear", "HeaderInfoValid", "RxOnGoing", "SignalSynchronized",
                                       "SignalDetected"};
// Indexed by the low three bits of RegOpMode, so all eight entries must be there.
const char *const kLoraModes[8] = {"sleep", "standby", "FSTX", "TX", "FSRX", "RX continuous", "RX single", "CAD"};
// The last two entries have no mode name, but keep a lookup with 6 or 7 inside the table.
const char *const kFskModes[8] = {"sleep", "standby", "FSTX", "TX", "FSRX", "RX", "mode 6", "mode 7"};
// RegModemConfig1 Bw field, in kHz as the datasheet writes them.
const char *const kBandwidths[10] = {"7.8", "10.4", "15.6", "20.8", "31.25", "41.7", "62.5", "125", "250", "500"};
// RegDioMapping1 in LoRa mode: DIO0..DIO3, two bits each from bit 7 down.
const char *const kDioMap[4][4] = {
    {"RxDone", "TxDone", "CadDone", "-"},
    {"RxTimeout", "FhssChangeChannel", "CadDetected", "-"},
    {"FhssChangeChannel", "FhssChangeChannel", "FhssChangeChannel", "-"},
    {"CadDone", "ValidHeader", "PayloadCrcError", "-"},
};

const double kRssiOffsetHf = -157.0;      // RSSI[dBm] = offset + RegRssiValue, by RF port
const double kRssiOffsetLf = -164.0;
// A carrier of exactly this frequency already counts as the high port.
const double kHfPortFromHz = 779e6;

// The names of the set bits, '|' between them; `none` when no bit is set.
void bit_names(Out *o, int value, const char *const *names, int bits, const char *none) {
  bool any = false;
  for (int i = 0; i < bits; i++) {
    // Names run from the highest bit down: with 8 bits, i = 1 tests 0x40. So 0x50 in the IRQ flags
    // gives "RxDone|ValidHeader". Bits above the named ones are ignored.
    if (!(value & (1 << (bits - 1 - i)))) continue;
    o->add("%s%s", any ? "|" : "", names[i]);
    any = true;
  }
  if (!any) o->add("%s", none);
}

// Takes the mode from the value itself, not from the context's page, so a write that switches
// modes shows the mode it asks for. 0x8D gives "LoRa RX continuous LowFrequencyModeOn".
void op_mode(Out *o, int v) {
  if (v & 0x80)
    o->add("LoRa %s", kLoraModes[v & 7]);
  else
    o->add("%s %s", (v & 0x60) == 0x20 ? "OOK" : "FSK", kFskModes[v & 7]);
  // Bit 6 has this meaning only together with the LoRa bit; otherwise it is part of the modulation
  // type tested above.
  if ((v & 0x80) && (v & 0x40)) o->add(" AccessSharedReg");
  if (v & 0x08) o->add(" LowFrequencyModeOn");
}

void pa_config(Out *o, int v) {
  int out = v & 0x0F;
  if (v & 0x80) {
    // This comes to 2 + out: 0x80 is 2 dBm and 0x8F is 17 dBm.
    o->add("PA_BOOST %d dBm", 17 - (15 - out));
  } else {
    // Bits 6..4 set the ceiling and the low four bits count down from it. 0x7E: 10.8 + 0.6 * 7 =
    // 15.0, less 1, gives 14.0 dBm.
    double pmax = 10.8 + 0.6 * ((v >> 4) & 7);
    o->add("RFO %.1f dBm", pmax - (15 - out));
  }
}

void modem_config_1(Out *o, int v) {
  // 0x72 splits into bw 7, cr 1 and a clear header bit: "BW 125 kHz CR 4/5 explicit header". The
  // four-bit bw can reach 15 but kBandwidths ends at 9, hence the test before the lookup.
  int bw = v >> 4, cr = (v >> 1) & 7;
  if (bw < 10)
    o->add("BW %s kHz", kBandwidths[bw]);
  else
    o->add("BW reserved %d", bw);
  if (cr >= 1 && cr <= 4)
    o->add(" CR 4/%d", cr + 4);
  else
    o->add(" CR reserved %d", cr);
  o->add(v & 1 ? " implicit header" : " explicit header");
}

void modem_config_2(Out *o, int v) {
  o->add("SF %d", v >> 4);
  if (v & 0x08) o->add(" TxContinuousMode");
  o->add(v & 0x04 ? " CRC on" : " CRC off");
}

void dio_mapping_1(Out *o, int v) {
  // DIO0 sits in bits 7..6, so the shift runs 6, 4, 2, 0. 0x40 puts 1 in DIO0's field, which reads
  // TxDone, and 0 in the other three.
  for (int dio = 0; dio < 4; dio++) o->add("%sDIO%d %s", dio ? " " : "", dio, kDioMap[dio][(v >> (6 - 2 * dio)) & 3]);
}

double carrier_hz(uint32_t frf) { return frf * kFstepHz; }

}  // namespace

// Returns nullptr for an address its table does not name; reg_line then makes up a name from the
// number.
const char *register_name(int reg, bool lora_page) {
  if (reg >= kPageFirst && reg <= kPageLast) return lora_page ? find(kLoraPage, reg) : find(kFskPage, reg);
  return find(kCommon, reg);
}

void register_meaning(int reg, int value, bool write, const RegContext &ctx, char *out, size_t n) {
  if (!n) return;
  // Many registers add no text, and reg_line tests the first character to see whether there is a
  // meaning.
  out[0] = 0;
  Out o{out, n, 0};
  const bool paged = reg >= kPageFirst && reg <= kPageLast;
  // Without this, a value from the FSK page would be decoded as the LoRa register at the same
  // address.
  if (paged && !ctx.lora_page) return;  // only LoRa mode is modelled
  switch (reg) {
    case OP_MODE: op_mode(&o, value); break;
    // The carrier takes the new value when its least significant byte is written.
    case FRF_LSB: o.add("carrier %.6f MHz", carrier_hz(ctx.frf) / 1e6); break;
    case PA_CONFIG: pa_config(&o, value); break;
    case IRQ_FLAGS_MASK: o.add("masked "); bit_names(&o, value, kIrqBits, 8, "none"); break;
    case IRQ_FLAGS:
      // A flag is cleared by writing a one to it, so the set bits of a written value name what is
      // cleared: writing 0x40 gives "clear RxDone".
      if (write) o.add("clear ");
      bit_names(&o, value, kIrqBits, 8, "none");
      break;
    case MODEM_STAT:
      bit_names(&o, value & 0x1F, kModemStatBits, 5, "none");
      // The top three bits hold the coding rate: 1 reads as 4/5. Zero is left out.
      if (value >> 5) o.add(" RxCodingRate 4/%d", (value >> 5) + 4);
      break;
    // The byte is two's complement in quarters of a dB: 0xEC is -20, so -5.00 dB.
    case PKT_SNR_VALUE: o.add("%.2f dB", (signed char)value / 4.0); break;
    case RSSI_VALUE:
      // The offset follows the carrier in the context: value 57 is -100 dBm on the high port and
      // -107 dBm on the low one.
      o.add("%.0f dBm", (carrier_hz(ctx.frf) >= kHfPortFromHz ? kRssiOffsetHf : kRssiOffsetLf) + value);
      break;
    case MODEM_CONFIG_1: modem_config_1(&o, value); break;
    case MODEM_CONFIG_2: modem_config_2(&o, value); break;
    case MODEM_CONFIG_3:
      o.add(value & 0x08 ? "LowDataRateOptimize" : "LowDataRateOptimize off");
      if (value & 0x04) o.add(" AgcAutoOn");
      break;
    case DIO_MAPPING_1:
      // This address lies outside the paged range, so the early return does not cover it, while
      // kDioMap holds only LoRa meanings.
      if (ctx.lora_page) dio_mapping_1(&o, value);
      break;
    default: break;
  }
}

size_t reg_line(char *out, size_t n, uint64_t t_us, int reg, int value, bool write, const RegContext &ctx) {
  // Declared out here because `known` may point into it until the line is formatted.
  char name[16];
  const char *known = register_name(reg, ctx.lora_page);
  if (!known) {
    snprintf(name, sizeof name, "Reg0x%02X", reg & 0x7F);
    known = name;
  }
  char meaning[160];
  register_meaning(reg, value, write, ctx, meaning, sizeof meaning);
  Out o{out, n, 0};
  // The fraction is padded to six digits, so 12000345 us prints as 12.000345. The newline comes
  // last and is the first thing lost if the buffer is too small.
  o.add("%llu.%06llu %-*s %c 0x%02x%s%s\n", (unsigned long long)(t_us / 1000000),
        (unsigned long long)(t_us % 1000000), kNameWidth, known, write ? 'W' : 'R', value & 0xFF,
        meaning[0] ? " " : "", meaning);
  // The length without the terminating zero, which is what live_write needs; 0 when n is 0.
  return o.used;
}

// Shares the time format and name column with reg_line, so pin edges and register accesses line
// up. Any nonzero level is "high".
size_t pin_line(char *out, size_t n, uint64_t t_us, const char *pin, int level) {
  Out o{out, n, 0};
  o.add("%llu.%06llu %-*s %s\n", (unsigned long long)(t_us / 1000000), (unsigned long long)(t_us % 1000000),
        kNameWidth, pin, level ? "high" : "low");
  return o.used;
}

}  // namespace vsim
