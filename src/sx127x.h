// SX1276/77/78/79 register map: the registers the driver touches, by their
// datasheet names, and the field values it writes or tests. LoRa mode only.
#ifndef VOSTEL_SX127X_H
#define VOSTEL_SX127X_H

// Register addresses (7 bits; bit 7 of the first SPI byte marks a write).
enum {
  REG_FIFO = 0x00,
  REG_OP_MODE = 0x01,
  REG_FRF_MSB = 0x06,
  REG_FRF_MID = 0x07,
  REG_FRF_LSB = 0x08,
  REG_PA_CONFIG = 0x09,
  REG_LNA = 0x0C,
  REG_FIFO_ADDR_PTR = 0x0D,
  REG_FIFO_TX_BASE_ADDR = 0x0E,
  REG_FIFO_RX_BASE_ADDR = 0x0F,
  REG_FIFO_RX_CURRENT_ADDR = 0x10,
  REG_IRQ_FLAGS_MASK = 0x11,
  REG_IRQ_FLAGS = 0x12,
  REG_RX_NB_BYTES = 0x13,
  REG_MODEM_STAT = 0x18,
  REG_PKT_SNR_VALUE = 0x19,
  REG_PKT_RSSI_VALUE = 0x1A,
  REG_MODEM_CONFIG_1 = 0x1D,
  REG_MODEM_CONFIG_2 = 0x1E,
  REG_PREAMBLE_MSB = 0x20,
  REG_PREAMBLE_LSB = 0x21,
  REG_PAYLOAD_LENGTH = 0x22,
  REG_MODEM_CONFIG_3 = 0x26,
  REG_DETECT_OPTIMIZE = 0x31,
  REG_DETECTION_THRESHOLD = 0x37,
  REG_SYNC_WORD = 0x39,
  REG_DIO_MAPPING_1 = 0x40,
  REG_VERSION = 0x42,
};

// SPI framing.
enum { SPI_WRITE_FLAG = 0x80, SPI_ADDR_MASK = 0x7F, SPI_READ_FILL = 0xFF };

// RegOpMode
//   7    LongRangeMode       1: LoRa (changes only in sleep)
//   6    AccessSharedReg     0: LoRa registers at 0x0D..0x3F
//   3    LowFrequencyModeOn  0: the HF register set
//   2-0  Mode                000 sleep, 001 standby, 010 FS TX, 011 TX,
//                            100 FS RX, 101 RX continuous, 110 RX single, 111 CAD
// The values below are whole register values: LoRa, HF, and the mode.
enum {
  MODE_SLEEP = 0x80,
  MODE_STDBY = 0x81,
  MODE_TX = 0x83,
  MODE_RX_CONTINUOUS = 0x85,
  MODE_TX_TEST_MASK = 0x03,  // both bits set counts as transmitting
};

// RegIrqFlags (a bit written 1 clears it) and RegIrqFlagsMask (a bit set
// masks the flag from DIO and from RegIrqFlags' changes):
//   7 RxTimeout  6 RxDone  5 PayloadCrcError  4 ValidHeader
//   3 TxDone     2 CadDone 1 FhssChangeChannel 0 CadDetected
enum {
  IRQ_RX_DONE = 0x40,
  IRQ_PAYLOAD_CRC_ERROR = 0x20,
  IRQ_TX_DONE = 0x08,
  IRQ_MASK_RX_ONLY = 0x9F,  // everything masked but RxDone and PayloadCrcError
};

// RegPaConfig
//   7    PaSelect     1: PA_BOOST pin
//   6-4  MaxPower     0 here
//   3-0  OutputPower  PA_BOOST: dBm = 17 - (15 - OutputPower), so OutputPower = dBm - 2
enum { PA_BOOST = 0x80, TX_POWER_MIN = 2, TX_POWER_MAX = 17 };

// RegLna
//   7-5  LnaGain     001: G1, the highest gain (left at its reset value)
//   1-0  LnaBoostHf  11: boost on, 150 % LNA current
enum { LNA_BOOST_HF = 0x03 };

// RegModemConfig1
//   7-4  Bw                    0000 7.8 kHz ... 0110 62.5, 0111 125, 1000 250, 1001 500 kHz
//   3-1  CodingRate            001 4/5, 010 4/6, 011 4/7, 100 4/8
//   0    ImplicitHeaderModeOn  1: implicit header (fixed length)
enum {
  MC1_RESET = 0x72,  // power-on value: 125 kHz, 4/5, explicit header
  MC1_BW_SHIFT = 4,
  MC1_KEEP_BW = 0x0F,  // mask that keeps everything but Bw
  MC1_CR_SHIFT = 1,
  MC1_KEEP_CR = 0xF1,
  MC1_CR_MASK = 0x0E,
  MC1_IMPLICIT = 0x01,
  BW_INDEX_COUNT = 10,
};

// RegModemConfig2
//   7-4  SpreadingFactor   6 to 12 (2^SF chips per symbol)
//   3    TxContinuousMode  0: one packet
//   2    RxPayloadCrcOn    1: CRC sent, and checked on reception
//   1-0  SymbTimeout(9:8)  the top bits of RX single's time-out (with 0x1F)
enum { MC2_RESET = 0x70, MC2_SF_SHIFT = 4, MC2_KEEP_SF = 0x0F, MC2_CRC_ON = 0x04, SF_MIN = 6, SF_MAX = 12 };

// RegModemConfig3
//   3    LowDataRateOptimize  1: mandated when a symbol lasts more than 16 ms
//   2    AgcAutoOn            1: the LNA gain set by the AGC loop
enum { MC3_AGC_AUTO_ON = 0x04, MC3_LOW_DATA_RATE_OPTIMIZE = 0x08 };

// RegDetectOptimize (bits 2-0 DetectionOptimize: 101 for SF6, 011 for SF7
// to SF12; the upper bits keep their reset value) and RegDetectionThreshold
// (0x0C for SF6, 0x0A for SF7 to SF12).
enum {
  DETECT_OPTIMIZE_SF6 = 0xC5,
  DETECT_OPTIMIZE_SF7_12 = 0xC3,
  DETECTION_THRESHOLD_SF6 = 0x0C,
  DETECTION_THRESHOLD_SF7_12 = 0x0A,
};

// RegModemStat
//   7-5  RxCodingRate of the last header
//   4    Modem clear   3 Header info valid   2 RX on-going
//   1    Signal synchronized   0 Signal detected
// Modem clear or signal detected counts as receiving.
enum { MODEM_STAT_RECEIVING = 0x11 };

// RegDioMapping1
//   7-6 Dio0Mapping (LoRa: 00 RxDone, 01 TxDone, 10 CadDone)
//   5-4 Dio1Mapping  3-2 Dio2Mapping  1-0 Dio3Mapping
// All zero: DIO0 signals RxDone.
enum { DIO_MAPPING_RX_DONE = 0x00 };

// CodingRate denominators 4/5 to 4/8.
enum { CR_DENOMINATOR_MIN = 5, CR_DENOMINATOR_MAX = 8 };

enum { VERSION_SX1276 = 0x12 };

// Carrier word: Frf = f * 2^19 / 32 MHz (32 MHz crystal).
#define FXOSC_HZ 32000000ULL
#define FRF_SHIFT 19

// Packet RSSI offsets (dBm = value - offset) of the chip's two RF ports: the
// HF port serves 779 MHz and up (SX1276 band 1, so every EU868 channel), the
// LF port 525 MHz and below.
enum { RSSI_OFFSET_HF = 157, RSSI_OFFSET_LF = 164 };
#define RSSI_HF_FROM_HZ 779000000L


#endif
