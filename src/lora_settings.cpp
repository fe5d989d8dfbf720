// The modem settings and their read-backs: header mode, carrier, spreading
// factor, bandwidth (with LowDataRateOptimize following both), coding rate,
// preamble, sync word, CRC.
//
// Settings are never refused for their value: they are clamped, rounded up
// to a bandwidth the chip has, or cut to their register widths.
#include "lora.h"
#include "lora_internal.h"

namespace {

// The header mode and the frequency last set: they outlive close and init.
// Written by their setters, read by the receive (lora_packets.cpp) and the
// RSSI's port; atomic, since those run on other threads.
std::atomic<int> __implicit{0};
std::atomic<long> __frequency{0};

// The 24-bit carrier word for a frequency, worked in 32 bits whatever the
// host's long, as on the target; and the frequency a word tunes the chip to.
uint32_t frf_of(long frequency) {
  int32_t f = (int32_t)frequency;
  return (uint32_t)((((uint64_t)(int64_t)f << FRF_SHIFT) / FXOSC_HZ) & 0xFFFFFF);
}

long hz_of_frf(uint32_t frf) { return (long)(uint32_t)(((uint64_t)frf * FXOSC_HZ) >> FRF_SHIFT); }

// LowDataRateOptimize follows the symbol time: the datasheet mandates it
// wherever a symbol lasts more than 16 ms, and a receiver demodulates only
// frames sent with its own setting. Decided from the settings as the driver
// knows them, and written only when the bit changes, so that settings that
// leave it alone cost no access. Under the driver and bus locks.
void follow_symbol_time() {
  int sf = clamp(known_value(REG_MODEM_CONFIG_2, MC2_RESET) >> MC2_SF_SHIFT, SF_MIN, SF_MAX);
  int bw = known_value(REG_MODEM_CONFIG_1, MC1_RESET) >> MC1_BW_SHIFT;
  int mc3 = known_value(REG_MODEM_CONFIG_3, MC3_AGC_AUTO_ON);
  int want = lora_needs_low_data_rate_optimize(sf, bw) ? (mc3 | MC3_LOW_DATA_RATE_OPTIMIZE)
                                                       : (mc3 & ~MC3_LOW_DATA_RATE_OPTIMIZE);
  if (want != mc3) write_setting(REG_MODEM_CONFIG_3, want);
}

// The Bw field of the narrowest bandwidth that is at least `hz`, the widest
// above them all.
int bandwidth_class(int32_t hz) {
  for (int i = 0; i < BW_INDEX_COUNT - 1; i++)
    if (hz <= kBandwidthHz[i]) return i;
  return BW_INDEX_COUNT - 1;
}

}  // namespace

bool implicit_header() { return __implicit != 0; }

long tuned_frequency_hz() { return hz_of_frf(frf_of(__frequency)); }

double packet_airtime_us(int size) {
  ModemRegisters m;
  m.config1 = setting(REG_MODEM_CONFIG_1);
  m.config2 = setting(REG_MODEM_CONFIG_2);
  m.config3 = setting(REG_MODEM_CONFIG_3);
  m.preamble = (setting(REG_PREAMBLE_MSB) << 8) | setting(REG_PREAMBLE_LSB);
  return lora_airtime_us(m, size);
}

// ---- the setters ----------------------------------------------------------------

void lora_explicit_header_mode(void) {
  __implicit = 0;
  DriverAndBusLock lock;
  if (!lock) return;
  update_reg(REG_MODEM_CONFIG_1, 0xFF & ~MC1_IMPLICIT, 0);
}

void lora_implicit_header_mode(int size) {
  __implicit = 1;
  DriverAndBusLock lock;
  if (!lock) return;
  update_reg(REG_MODEM_CONFIG_1, 0xFF, MC1_IMPLICIT);
  reg_write(REG_PAYLOAD_LENGTH, size & 0xFF);
}

void lora_set_frequency(long frequency) {
  __frequency = (int32_t)frequency;
  uint32_t frf = frf_of(frequency);
  DriverAndBusLock lock;
  if (!lock) return;
  reg_write(REG_FRF_MSB, (int)((frf >> 16) & 0xFF));
  reg_write(REG_FRF_MID, (int)((frf >> 8) & 0xFF));
  reg_write(REG_FRF_LSB, (int)(frf & 0xFF));
}

void lora_set_spreading_factor(int sf) {
  sf = clamp(sf, SF_MIN, SF_MAX);
  DriverAndBusLock lock;
  if (!lock) return;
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
  int bw = bandwidth_class((int32_t)sbw);
  DriverAndBusLock lock;
  if (!lock) return;
  update_reg(REG_MODEM_CONFIG_1, MC1_KEEP_BW, bw << MC1_BW_SHIFT);
  follow_symbol_time();
}

void lora_set_coding_rate(int denominator) {
  int cr = clamp(denominator, CR_DENOMINATOR_MIN, CR_DENOMINATOR_MAX) - 4;
  DriverAndBusLock lock;
  if (!lock) return;
  update_reg(REG_MODEM_CONFIG_1, MC1_KEEP_CR, cr << MC1_CR_SHIFT);
}

void lora_set_preamble_length(long length) {
  uint32_t len = (uint32_t)(int32_t)length;
  DriverAndBusLock lock;
  if (!lock) return;
  write_setting(REG_PREAMBLE_MSB, (int)((len >> 8) & 0xFF));
  write_setting(REG_PREAMBLE_LSB, (int)(len & 0xFF));
}

void lora_set_sync_word(int sw) {
  DriverAndBusLock lock;
  if (!lock) return;
  reg_write(REG_SYNC_WORD, sw & 0xFF);
}

void lora_enable_crc(void) {
  DriverAndBusLock lock;
  if (!lock) return;
  update_reg(REG_MODEM_CONFIG_2, 0xFF, MC2_CRC_ON);
}

void lora_disable_crc(void) {
  DriverAndBusLock lock;
  if (!lock) return;
  update_reg(REG_MODEM_CONFIG_2, 0xFF & ~MC2_CRC_ON, 0);
}

// ---- read-backs and status ------------------------------------------------------

#if VOSTEL_READBACKS
// The read-backs and status queries read without the driver lock, so that
// they answer while a transmission owns the chip. None of the registers they
// read changes anything in the chip when read (only RegFifo does, which they
// never read), and the bus lock keeps each access whole.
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
    DriverAndBusLock lock;
    if (!lock) return 0;
    reg_write(REG_IRQ_FLAGS, IRQ_TX_DONE);
  }
  return 0;
}
#endif
