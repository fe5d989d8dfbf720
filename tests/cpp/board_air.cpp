// The air between boards: airtime, reception in another process, what a
// receiver refuses, link settings, collisions, and whom the air admits.
//
// A radio here is driven as a program on a real board drives it: the spidev
// device and sysfs GPIO files, chip select around every register access.
// Other radios are forked children; each starts from a fresh board on the
// test's own air, and reports through its exit code.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vostel_board.h"

// The formula itself is internal to the board library; its source is built
// into the test to check it against worked values.
#include "../../sim/airtime.cpp"
// The frame format, to forge frames as a hostile sender would.
#include "../../sim/air_transport.h"

namespace {

// ---- SX1276 registers and values (datasheet, LoRa mode) --------------------

const int kRegFifo = 0x00;
const int kRegOpMode = 0x01;
const int kRegFrfMsb = 0x06;
const int kRegFrfMid = 0x07;
const int kRegFrfLsb = 0x08;
const int kRegFifoAddrPtr = 0x0D;
const int kRegFifoTxBaseAddr = 0x0E;
const int kRegFifoRxCurrentAddr = 0x10;
const int kRegIrqFlagsMask = 0x11;
const int kRegIrqFlags = 0x12;
const int kRegRxNbBytes = 0x13;
const int kRegModemStat = 0x18;
const int kRegPktSnrValue = 0x19;
const int kRegPktRssiValue = 0x1A;
const int kRegModemConfig1 = 0x1D;
const int kRegModemConfig2 = 0x1E;
const int kRegSymbTimeoutLsb = 0x1F;
const int kRegPreambleMsb = 0x20;
const int kRegPreambleLsb = 0x21;
const int kRegPayloadLength = 0x22;
const int kRegModemConfig3 = 0x26;
const int kRegFeiMsb = 0x28;
const int kRegFeiMid = 0x29;
const int kRegFeiLsb = 0x2A;
const int kRegInvertIq = 0x33;
const int kRegSyncWord = 0x39;
const int kRegInvertIq2 = 0x3B;
const int kRegDioMapping1 = 0x40;

const int kModeFskSleep = 0x00;
const int kModeSleep = 0x80;  // LongRangeMode set
const int kModeStandby = 0x81;
const int kModeTx = 0x83;
const int kModeRxContinuous = 0x85;
const int kModeRxSingle = 0x86;
const int kModeCad = 0x87;

const int kIrqRxTimeout = 0x80;

const int kIrqRxDone = 0x40;
const int kIrqPayloadCrcError = 0x20;
const int kIrqValidHeader = 0x10;
const int kIrqTxDone = 0x08;
const int kIrqCadDone = 0x04;
const int kIrqCadDetected = 0x01;
const int kIrqAll = 0xFF;

const int kModemStatSignalDetected = 0x01;
const int kDioMappingRxDone = 0x00;  // DIO0 mapping 00
const int kDioMappingTxDone = 0x40;  // DIO0 mapping 01
const int kDioMappingCadDone = 0x80;  // DIO0 mapping 10

// RegInvertIQ: bit 6 inverts the receiver's I and Q; bit 0 is the
// transmitter's, whose chirps are inverted while it is clear (power-on
// 0x27: both normal). RegInvertIQ2 goes with the receiver's: 0x19 inverted,
// 0x1D normal, as Semtech's reference drivers write them.
const int kInvertIqReset = 0x27;
const int kInvertIqRx = 0x40;
const int kInvertIqTxNormal = 0x01;
const int kInvertIq2Inverted = 0x19;
const int kInvertIq2Normal = 0x1D;

const int kSpiWrite = 0x80;
const int kNss = 25;
const int kDio0 = 4;
const char kSpidev[] = "/dev/spidev0.0";

const uint32_t kFrf868 = 0xD90000;  // 868.000 MHz
const double kFstepHz = 32e6 / 524288.0;
uint32_t frf_plus_khz(uint32_t frf, double khz) { return (uint32_t)((long)frf + lround(khz * 1000.0 / kFstepHz)); }

// ---- one radio, driven through the device files -----------------------------

struct Radio {
  int spi = -1;
  int nss = -1;   // value file of the chip-select line
  int dio0 = -1;  // value file of the DIO0 line, edge "rising"
};

bool write_file(const std::string &path, const char *text) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
  close(fd);
  return ok;
}

std::string gpio(int line, const char *file) { return "/sys/class/gpio/gpio" + std::to_string(line) + "/" + file; }

bool export_line(int line, const char *direction) {
  return write_file("/sys/class/gpio/export", std::to_string(line).c_str()) &&
         write_file(gpio(line, "direction"), direction);
}

// Opens the board as a program does: the spidev device, chip select driven
// high, DIO0 an input that reports rising edges. The RESET line is left
// alone (the chip's pull-up keeps it out of reset).
bool radio_open(Radio *r) {
  if (!export_line(kNss, "high") || !export_line(kDio0, "in") || !write_file(gpio(kDio0, "edge"), "rising"))
    return false;
  r->nss = open(gpio(kNss, "value").c_str(), O_WRONLY);
  r->dio0 = open(gpio(kDio0, "value").c_str(), O_RDONLY);
  r->spi = open(kSpidev, O_RDWR);
  return r->nss >= 0 && r->dio0 >= 0 && r->spi >= 0;
}

// One frame: chip select low, one full-duplex transfer, chip select high.
void frame(const Radio &r, const uint8_t *tx, uint8_t *rx, size_t len) {
  spi_ioc_transfer t;
  memset(&t, 0, sizeof t);
  t.tx_buf = (uintptr_t)tx;
  t.rx_buf = (uintptr_t)rx;
  t.len = (uint32_t)len;
  t.speed_hz = 5000000;
  t.bits_per_word = 8;
  ASSERT_EQ(write(r.nss, "0", 1), 1);
  ASSERT_EQ(ioctl(r.spi, SPI_IOC_MESSAGE(1), &t), (int)len);
  ASSERT_EQ(write(r.nss, "1", 1), 1);
}

void reg_write(const Radio &r, int reg, int value) {
  uint8_t tx[2] = {(uint8_t)(kSpiWrite | reg), (uint8_t)value}, rx[2];
  frame(r, tx, rx, 2);
}

int reg_read(const Radio &r, int reg) {
  uint8_t tx[2] = {(uint8_t)reg, 0}, rx[2] = {0, 0};
  frame(r, tx, rx, 2);
  return rx[1];
}

void fifo_write(const Radio &r, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> tx(1, (uint8_t)(kSpiWrite | kRegFifo)), rx(data.size() + 1);
  tx.insert(tx.end(), data.begin(), data.end());
  frame(r, tx.data(), rx.data(), tx.size());
}

std::vector<uint8_t> fifo_read(const Radio &r, int addr, int len) {
  reg_write(r, kRegFifoAddrPtr, addr);
  std::vector<uint8_t> tx(len + 1, 0), rx(len + 1, 0);
  tx[0] = kRegFifo;
  frame(r, tx.data(), rx.data(), tx.size());
  return std::vector<uint8_t>(rx.begin() + 1, rx.end());
}

// Reads the DIO0 value file: clears a pending edge report, returns the level.
int dio0_level(const Radio &r) {
  char c = 0;
  if (lseek(r.dio0, 0, SEEK_SET) != 0 || read(r.dio0, &c, 1) != 1) return -1;
  return c - '0';
}

uint64_t mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Waits for a rising edge on DIO0, as a program does: poll for POLLPRI, then
// read the level. A wake-up that finds the line low is not that edge (sysfs
// notifies on other events too), so the wait goes on.
bool dio0_rises(const Radio &r, int timeout_ms) {
  const uint64_t deadline = mono_us() + (uint64_t)timeout_ms * 1000;
  for (;;) {
    const uint64_t now = mono_us();
    if (now >= deadline) return false;
    pollfd p = {r.dio0, POLLPRI, 0};
    int n = poll(&p, 1, (int)((deadline - now + 999) / 1000));
    if (n < 0 && errno != EINTR) return false;
    if (n == 1 && (p.revents & POLLPRI) && dio0_level(r) == 1) return true;
  }
}

// The modem settings that decide who hears whom.
struct Phy {
  uint32_t frf = kFrf868;
  int sf = 7;
  int bw = 7;  // 125 kHz
  int cr = 1;  // 4/5
  int preamble = 8;
  int sync = 0x12;
  bool implicit = false;
  int implicit_len = 0;
  bool crc = true;
  bool ldro = false;
  bool iq_tx_inverted = false;
  bool iq_rx_inverted = false;
  int invert_iq2 = -1;  // -1: the value that goes with iq_rx_inverted
};

void configure(const Radio &r, const Phy &p) {
  reg_write(r, kRegOpMode, kModeFskSleep);  // LongRangeMode changes only in sleep
  reg_write(r, kRegOpMode, kModeSleep);
  reg_write(r, kRegOpMode, kModeStandby);
  reg_write(r, kRegFrfMsb, (p.frf >> 16) & 0xFF);
  reg_write(r, kRegFrfMid, (p.frf >> 8) & 0xFF);
  reg_write(r, kRegFrfLsb, p.frf & 0xFF);
  reg_write(r, kRegModemConfig1, p.bw << 4 | p.cr << 1 | (p.implicit ? 1 : 0));
  reg_write(r, kRegModemConfig2, p.sf << 4 | (p.crc ? 0x04 : 0));
  reg_write(r, kRegModemConfig3, p.ldro ? 0x08 : 0);
  reg_write(r, kRegPreambleMsb, (p.preamble >> 8) & 0xFF);
  reg_write(r, kRegPreambleLsb, p.preamble & 0xFF);
  reg_write(r, kRegSyncWord, p.sync);
  reg_write(r, kRegInvertIq, (kInvertIqReset & ~(kInvertIqRx | kInvertIqTxNormal)) | (p.iq_rx_inverted ? kInvertIqRx : 0) |
                                 (p.iq_tx_inverted ? 0 : kInvertIqTxNormal));
  reg_write(r, kRegInvertIq2,
            p.invert_iq2 >= 0 ? p.invert_iq2 : (p.iq_rx_inverted ? kInvertIq2Inverted : kInvertIq2Normal));
  if (p.implicit) reg_write(r, kRegPayloadLength, p.implicit_len);
  reg_write(r, kRegIrqFlagsMask, 0);
  reg_write(r, kRegIrqFlags, kIrqAll);
}

// Loads the payload at the TX base, ready to send.
void load_tx(const Radio &r, const std::vector<uint8_t> &payload) {
  reg_write(r, kRegOpMode, kModeStandby);
  reg_write(r, kRegFifoAddrPtr, reg_read(r, kRegFifoTxBaseAddr));
  fifo_write(r, payload);
  reg_write(r, kRegPayloadLength, (int)payload.size());
  reg_write(r, kRegDioMapping1, kDioMappingTxDone);
}

// Waits until the chip has left TX; returns false after `timeout_ms`.
bool tx_ends(const Radio &r, int timeout_ms) {
  uint64_t deadline = mono_us() + (uint64_t)timeout_ms * 1000;
  while (reg_read(r, kRegOpMode) == kModeTx) {
    if (mono_us() > deadline) return false;
    usleep(100);
  }
  return true;
}

void start_rx(const Radio &r) {
  reg_write(r, kRegOpMode, kModeStandby);
  reg_write(r, kRegIrqFlags, kIrqAll);
  reg_write(r, kRegDioMapping1, kDioMappingRxDone);
  dio0_level(r);
  reg_write(r, kRegOpMode, kModeRxContinuous);
}

// Back to listening for the next packet, still in continuous RX.
void next_rx(const Radio &r) {
  reg_write(r, kRegIrqFlags, kIrqAll);
  dio0_level(r);
}

std::vector<uint8_t> pattern(int len, int seed) {
  std::vector<uint8_t> v(len);
  for (int i = 0; i < len; i++) v[i] = (uint8_t)(seed + 37 * i);
  return v;
}

// ---- other radios, in other processes ---------------------------------------

// A one-way signal between processes: a pipe.
struct Gate {
  int fds[2] = {-1, -1};
  Gate() { EXPECT_EQ(pipe(fds), 0); }
  ~Gate() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void notify() const {
    char c = 1;
    EXPECT_EQ(write(fds[1], &c, 1), 1);
  }
  bool wait(int timeout_ms) const {
    pollfd p = {fds[0], POLLIN, 0};
    char c;
    return poll(&p, 1, timeout_ms) == 1 && read(fds[0], &c, 1) == 1;
  }
};

// Exit codes of a sender child.
enum { kSentAll = 0, kNoBoard = 10, kNoGo = 11, kTxHung = 12, kTxDoneMissing = 13, kChildFailed = 14 };

// Runs `body` in a child on a fresh board; returns its pid.
pid_t spawn(const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    vboard_reset();
    _exit(body());
  }
  return pid;
}

int join(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Failures recorded so far in the running test (a forked child inherits the
// parent's and adds its own).
int failures_so_far() {
  const ::testing::TestResult *r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); i++) n += r->GetTestPartResult(i).failed();
  return n;
}

// A sender: for each payload, waits for `go`, transmits, waits for TxDone,
// then opens `sent`.
pid_t spawn_sender(const Phy &phy, const std::vector<std::vector<uint8_t>> &payloads, const Gate &go,
                   const Gate *sent) {
  return spawn([=, &go]() {
    const int failures_before = failures_so_far();
    Radio r;
    if (!radio_open(&r)) return (int)kNoBoard;
    configure(r, phy);
    for (const auto &p : payloads) {
      if (!go.wait(10000)) return (int)kNoGo;
      reg_write(r, kRegIrqFlags, kIrqAll);
      load_tx(r, p);
      reg_write(r, kRegOpMode, kModeTx);
      if (!tx_ends(r, 10000)) return (int)kTxHung;
      if (!(reg_read(r, kRegIrqFlags) & kIrqTxDone)) return (int)kTxDoneMissing;
      if (sent) sent->notify();
    }
    // A failed register access reports itself in the child, not here.
    return failures_so_far() > failures_before ? (int)kChildFailed : (int)kSentAll;
  });
}

// ---- fixtures ---------------------------------------------------------------

// Removes `dir` and what is in it (a directory inside too, never following a
// link).
void remove_dir(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      const std::string path = dir + "/" + e->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_dir(path);
      else
        unlink(path.c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// Sockets of process `pid` on the air `dir`.
int sockets_of(const std::string &dir, pid_t pid) {
  const std::string prefix = std::to_string(pid) + "-";
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) n += strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
    closedir(d);
  }
  return n;
}

const char *const kLinkEnv[] = {"VOSTEL_SIM_RSSI", "VOSTEL_SIM_SNR", "VOSTEL_SIM_LOSS", "VOSTEL_SIM_CORRUPT",
                                "VOSTEL_SIM_TIME_SCALE"};

// Every process of this executable gets an air of its own, so that tests run
// side by side never hear each other; tests below make one per test.
class PrivateAir : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/vostel-air-tests-XXXXXX";
    if (mkdtemp(dir)) {
      dir_ = dir;
      setenv("VOSTEL_AIR", dir, 1);
    }
    vboard_reset();
  }
  void TearDown() override {
    if (!dir_.empty()) remove_dir(dir_);
  }

 private:
  std::string dir_;
};
const auto *const kPrivateAir = ::testing::AddGlobalTestEnvironment(new PrivateAir);

// A fresh air and board for this process; forked radios share the air.
class Air : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vostel-air-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    const char *old = getenv("VOSTEL_AIR");
    old_air_ = old ? old : "";
    setenv("VOSTEL_AIR", dir, 1);
    setenv("VOSTEL_SIM_SEED", "1", 1);
    for (const char *name : kLinkEnv) unsetenv(name);
    vboard_reset();
    ASSERT_TRUE(radio_open(&rx_));
  }
  void TearDown() override {
    setenv("VOSTEL_AIR", old_air_.c_str(), 1);
    unsetenv("VOSTEL_SIM_SEED");
    for (const char *name : kLinkEnv) unsetenv(name);
    vboard_reset();
    remove_dir(dir_);
  }

  // This process listens with `rx_phy`; a child sends `payload` with
  // `tx_phy`. Returns whether DIO0 rose for it.
  bool exchange(const Phy &tx_phy, const Phy &rx_phy, const std::vector<uint8_t> &payload) {
    configure(rx_, rx_phy);
    start_rx(rx_);
    Gate go, sent;
    pid_t pid = spawn_sender(tx_phy, {payload}, go, &sent);
    go.notify();
    EXPECT_TRUE(sent.wait(10000));
    EXPECT_EQ(join(pid), kSentAll);
    // The last bit reached this board when the sender saw TxDone.
    return dio0_rises(rx_, kDeliveryGraceMs);
  }

  static const int kDeliveryGraceMs = 300;
  Radio rx_;
  std::string dir_, old_air_;
};

// ---- airtime ----------------------------------------------------------------

struct AirtimeCase {
  const char *what;
  int sf, bw, cr, preamble;
  bool implicit, crc, ldro;
  int len;
  double ms;  // worked out by hand from the datasheet formula
};

const AirtimeCase kAirtimes[] = {
    {"SF7 125k 4/5 10 B", 7, 7, 1, 8, false, true, false, 10, 41.216},
    {"SF7 125k 4/5 255 B", 7, 7, 1, 8, false, true, false, 255, 399.616},
    {"SF12 125k 4/5 10 B", 12, 7, 1, 8, false, true, false, 10, 991.232},
    {"SF12 30 B, no LDRO", 12, 7, 1, 8, false, true, false, 30, 1482.752},
    {"SF12 30 B, LDRO: blocks of 40 bits", 12, 7, 1, 8, false, true, true, 30, 1646.592},
    {"SF11 4/8 no CRC LDRO", 11, 7, 4, 8, false, false, true, 51, 1773.568},
    {"SF11 30 B, no LDRO", 11, 7, 1, 8, false, true, false, 30, 823.296},
    {"SF11 30 B, LDRO: blocks of 36 bits", 11, 7, 1, 8, false, true, true, 30, 905.216},
    {"SF6 500k implicit: payload fits the fixed 8 symbols", 6, 9, 1, 6, true, false, false, 1, 2.336},
    {"SF6 500k implicit 3 B", 6, 9, 1, 6, true, false, false, 3, 2.976},
    {"SF7 500k implicit CRC, empty", 7, 9, 1, 8, true, true, false, 0, 5.184},
    {"SF9 250k 4/6 preamble 12", 9, 8, 2, 12, false, true, false, 20, 111.104},
    {"SF8 31.25k no CRC", 8, 4, 1, 8, false, false, false, 64, 821.248},
    {"SF8 41.7k no CRC", 8, 5, 1, 8, false, false, false, 64, 615.444},
    {"SF10 7.8k 4/7 implicit", 10, 0, 3, 8, true, true, false, 4, 3577.436},
};

vsim::ModemSettings settings_of(const AirtimeCase &c) {
  vsim::ModemSettings m{};
  m.sf = c.sf;
  m.bw_index = c.bw;
  m.cr = c.cr;
  m.preamble = c.preamble;
  m.implicit_header = c.implicit;
  m.crc_on = c.crc;
  m.ldro = c.ldro;
  return m;
}

TEST(Airtime, FollowsTheDatasheetFormula) {
  for (const AirtimeCase &c : kAirtimes) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(vsim::airtime_us(settings_of(c), c.len) / 1000.0, c.ms, 0.001);
  }
}

// A transmission lasts its time on air, then TxDone is set (unless masked)
// and the chip is back in standby; the time scale shortens it. It may never
// end early; a loaded machine can only make it look longer, so a case that
// overran is measured again, a few times at most.
TEST_F(Air, TransmissionLastsItsTimeOnAir) {
  struct Case {
    int sf, len;
    double scale;
    bool mask_txdone, ldro;
    double ms;
  } cases[] = {
      {7, 10, 1.0, false, false, 41.216},    {7, 255, 1.0, false, false, 399.616},
      {12, 10, 1.0, false, false, 991.232},  {12, 10, 0.25, false, false, 247.808},
      {7, 10, 1.0, true, false, 41.216},
      // LowDataRateOptimize, as the datasheet mandates at SF11 and SF12 on
      // 125 kHz: fewer bits per symbol, so a longer payload.
      {11, 30, 1.0, false, true, 905.216},   {12, 30, 1.0, false, true, 1646.592},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("SF" + std::to_string(c.sf) + " " + std::to_string(c.len) + " B, scale " +
                 std::to_string(c.scale) + (c.mask_txdone ? ", TxDone masked" : "") + (c.ldro ? ", LDRO" : ""));
    vboard_set_time_scale(c.scale);
    Phy phy;
    phy.sf = c.sf;
    phy.ldro = c.ldro;
    configure(rx_, phy);
    reg_write(rx_, kRegIrqFlagsMask, c.mask_txdone ? kIrqTxDone : 0);
    double best = 1e9;
    for (int attempt = 0; attempt < 4 && best > c.ms * 1.01; attempt++) {
      load_tx(rx_, pattern(c.len, c.sf));
      uint64_t t0 = mono_us();
      reg_write(rx_, kRegOpMode, kModeTx);
      ASSERT_TRUE(tx_ends(rx_, 5000));
      double ms = (mono_us() - t0) / 1000.0;
      EXPECT_GE(ms, c.ms * 0.99);
      best = std::min(best, ms);
      EXPECT_EQ(reg_read(rx_, kRegOpMode), kModeStandby);
      EXPECT_EQ((reg_read(rx_, kRegIrqFlags) & kIrqTxDone) != 0, !c.mask_txdone);
      reg_write(rx_, kRegIrqFlags, kIrqAll);
    }
    // Within 1 % on a quiet machine (printed); the bound only adds what a
    // loaded one may take to wake the polling test up.
    printf("    measured %.3f ms, formula %.3f ms\n", best, c.ms);
    EXPECT_LE(best, c.ms * 1.01 + 20.0);
  }
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A board that ended without a goodbye leaves its socket behind; the next
// transmission clears it away. Anything else in the air stays.
TEST_F(Air, SocketsOfEndedBoardsAreClearedAway) {
  const std::string stale = dir_ + "/1-deadbeef.sock", other = dir_ + "/notes.txt";
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  ASSERT_EQ(bind(s, (sockaddr *)&addr, sizeof addr), 0);
  close(s);  // the file stays; sending to it is refused
  int f = creat(other.c_str(), 0600);
  ASSERT_GE(f, 0);
  close(f);
  ASSERT_TRUE(exists(stale));
  configure(rx_, Phy());
  load_tx(rx_, pattern(4, 0));
  reg_write(rx_, kRegOpMode, kModeTx);
  ASSERT_TRUE(tx_ends(rx_, 5000));
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(other));
}

// ---- reception --------------------------------------------------------------

// The other board's packet arrives whole: RxDone and ValidHeader, DIO0
// rising, the bytes at RxCurrentAddr, RxNbBytes, and the RSSI and SNR at
// which this board hears others.
TEST_F(Air, PacketFromAnotherProcessArrivesWhole) {
  setenv("VOSTEL_SIM_RSSI", "-80", 1);
  setenv("VOSTEL_SIM_SNR", "6.5", 1);
  vboard_reset();
  ASSERT_TRUE(radio_open(&rx_));
  const std::vector<uint8_t> payload = pattern(10, 3);
  Phy phy;
  ASSERT_TRUE(exchange(phy, phy, payload));
  const int flags = reg_read(rx_, kRegIrqFlags);
  EXPECT_EQ(flags & (kIrqRxDone | kIrqPayloadCrcError | kIrqValidHeader), kIrqRxDone | kIrqValidHeader);
  EXPECT_EQ(reg_read(rx_, kRegRxNbBytes), 10);
  EXPECT_EQ(fifo_read(rx_, reg_read(rx_, kRegFifoRxCurrentAddr), 10), payload);
  EXPECT_EQ(reg_read(rx_, kRegPktSnrValue), 26);    // quarter dB, two's complement
  EXPECT_EQ(reg_read(rx_, kRegPktRssiValue), 77);   // -157 dBm + 77 on the HF port
  EXPECT_EQ(reg_read(rx_, kRegOpMode), kModeRxContinuous);
}

// A clone at a deep path has its air there too: a socket address holds 108
// bytes, the air's path may be longer, and the radios on it still meet.
TEST_F(Air, RadiosMeetOnAnAirWhosePathIsLongerThanASocketAddress) {
  std::string deep = dir_ + "/";
  while (deep.size() < 200) deep += std::string(std::min<size_t>(40, 200 - deep.size()), 'd') + "/";
  deep.resize(200);
  ASSERT_EQ(deep.size(), 200u);
  setenv("VOSTEL_AIR", deep.c_str(), 1);
  vboard_reset();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(radio_open(&rx_));
  const std::vector<uint8_t> payload = pattern(12, 9);
  Phy phy;
  ASSERT_TRUE(exchange(phy, phy, payload));
  EXPECT_EQ(fifo_read(rx_, reg_read(rx_, kRegFifoRxCurrentAddr), 12), payload);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Both boards bound their sockets there (the child left without removing
  // its own).
  int sockets = 0;
  if (DIR *d = opendir(deep.c_str())) {
    while (dirent *e = readdir(d)) sockets += strstr(e->d_name, ".sock") != nullptr;
    closedir(d);
  }
  EXPECT_EQ(sockets, 2);
  // This board's next transmission clears the child's away, and leaving
  // the air takes its own: nothing is left there.
  load_tx(rx_, pattern(4, 0));
  reg_write(rx_, kRegOpMode, kModeTx);
  ASSERT_TRUE(tx_ends(rx_, 5000));
  setenv("VOSTEL_AIR", dir_.c_str(), 1);
  vboard_reset();
  std::vector<std::string> left;
  if (DIR *d = opendir(deep.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) left.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(left, std::vector<std::string>());
  std::string parent = deep;
  while (parent.size() > dir_.size()) {
    remove_dir(parent);
    parent.resize(parent.rfind('/'));
  }
}

// A board that cannot join its air says why, once, and goes on alone.
TEST_F(Air, ABoardThatCannotJoinItsAirSaysSoOnce) {
  const std::string file = dir_ + "/not-a-directory";
  int f = creat(file.c_str(), 0600);
  ASSERT_GE(f, 0);
  close(f);
  setenv("VOSTEL_AIR", (file + "/air").c_str(), 1);
  vboard_reset();
  ASSERT_TRUE(radio_open(&rx_));
  configure(rx_, Phy());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; i++) {
    load_tx(rx_, pattern(4, i));
    reg_write(rx_, kRegOpMode, kModeTx);
    ASSERT_TRUE(tx_ends(rx_, 5000));  // alone, but it still transmits
  }
  start_rx(rx_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(file + "/air"), std::string::npos) << err;
  EXPECT_NE(err.find(strerror(ENOTDIR)), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// An air named by a relative path is the directory it named where the
// program started: a program that changes its working directory once on
// the air (and the children it forks after that) still hears and is heard.
TEST_F(Air, ARelativeAirStaysTheDirectoryItNamedAtTheStart) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  const std::string rel = "vostel-air-relative-" + std::to_string(getpid());
  setenv("VOSTEL_AIR", rel.c_str(), 1);
  vboard_reset();
  ASSERT_TRUE(radio_open(&rx_));
  configure(rx_, Phy());
  start_rx(rx_);  // on the air now
  ASSERT_EQ(chdir(dir_.c_str()), 0);  // from here the name means another directory
  ::testing::internal::CaptureStderr();
  bool heard = exchange(Phy(), Phy(), pattern(8, 1));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(heard) << err;
  EXPECT_EQ(err, "");
  setenv("VOSTEL_AIR", dir_.c_str(), 1);
  vboard_reset();  // leaves the relative air
  remove_dir(std::string(cwd) + "/" + rel);
  remove_dir(dir_ + "/" + rel);
}

// A datagram that cannot be sent to a board on the air (here: a socket name
// that leads nowhere) is counted, each time, and said once.
TEST_F(Air, ASendThatFailsIsCountedAndSaidOnce) {
  ASSERT_EQ(symlink("/nonexistent/vostel-board", (dir_ + "/1-dangling.sock").c_str()), 0);
  configure(rx_, Phy());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) {
    load_tx(rx_, pattern(4, i));
    reg_write(rx_, kRegOpMode, kModeTx);
    ASSERT_TRUE(tx_ends(rx_, 5000));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(vboard_count(VBOARD_CNT_AIR_SEND_FAILURES), 3u);
  EXPECT_NE(err.find("1-dangling.sock"), std::string::npos) << err;
  EXPECT_NE(err.find(strerror(ENOENT)), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A board that takes its datagrams in too slowly (here: a socket nobody
// reads, whose queue holds net.unix.max_dgram_qlen of them) misses the rest:
// each is counted, and said once.
TEST_F(Air, ASendToAFullQueueIsCountedAndSaidOnce) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/1-slow.sock", dir_.c_str());
  ASSERT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof addr), 0);
  Phy phy;
  phy.sf = 6;
  configure(rx_, phy);
  vboard_set_time_scale(0.01);  // a few tens of microseconds each
  ::testing::internal::CaptureStderr();
  const int kSends = 600;  // more than any queue holds
  for (int i = 0; i < kSends; i++) {
    load_tx(rx_, pattern(1, i));
    reg_write(rx_, kRegOpMode, kModeTx);
    ASSERT_TRUE(tx_ends(rx_, 5000));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  int queued = 0;
  char buf[512];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) queued++;
  close(fd);
  EXPECT_GT(queued, 0);
  EXPECT_EQ(vboard_count(VBOARD_CNT_AIR_SEND_FAILURES), (uint64_t)(kSends - queued));
  EXPECT_NE(err.find("1-slow.sock"), std::string::npos) << err;
  EXPECT_NE(err.find("queue is full"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The air's directory removed while boards run: a board makes it again at
// its next transmission or reception, and a board that comes later hears it.
// (Its reader may say meanwhile that it is cut off.)
TEST_F(Air, ABoardWhoseAirDirectoryIsRemovedJoinsItAgain) {
  configure(rx_, Phy());
  start_rx(rx_);  // on the air
  ASSERT_EQ(sockets_of(dir_, getpid()), 1);
  remove_dir(dir_);
  ::testing::internal::CaptureStderr();
  bool heard = exchange(Phy(), Phy(), pattern(8, 3));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sockets_of(dir_, getpid()), 1);
  EXPECT_TRUE(heard);
  EXPECT_EQ(err.find("cannot join"), std::string::npos) << err;
}

// RegRssiValue follows the channel in receive mode: the signal's level while
// another board's packet is on air, the noise floor before and after it.
TEST_F(Air, RssiShowsAPacketWhileItIsOnAir) {
  const int kRegRssiValue = 0x1B;
  setenv("VOSTEL_SIM_RSSI", "-70", 1);
  vboard_reset();
  ASSERT_TRUE(radio_open(&rx_));
  Phy phy;
  phy.sf = 10;  // 60 bytes: about 700 ms on air
  configure(rx_, phy);
  start_rx(rx_);
  const int quiet = reg_read(rx_, kRegRssiValue) - 157;
  EXPECT_LT(quiet, -100);
  Gate go, sent;
  pid_t pid = spawn_sender(phy, {pattern(60, 1)}, go, &sent);
  go.notify();
  int loudest = -200;
  const uint64_t deadline = mono_us() + 10000000;
  while (loudest < -75 && mono_us() < deadline) {
    loudest = std::max(loudest, reg_read(rx_, kRegRssiValue) - 157);
    usleep(1000);
  }
  EXPECT_EQ(loudest, -70);
  EXPECT_TRUE(sent.wait(10000));
  EXPECT_EQ(join(pid), kSentAll);
  EXPECT_TRUE(dio0_rises(rx_, kDeliveryGraceMs));
  EXPECT_LT(reg_read(rx_, kRegRssiValue) - 157, -100) << "quiet again";
}

// At a small time scale a packet is over before the receiving board has
// taken in its datagram; it still arrives, as it would have on air.
TEST_F(Air, PacketShorterThanItsHandOverStillArrives) {
  setenv("VOSTEL_SIM_TIME_SCALE", "0.0005", 1);  // 10 bytes at SF7: 21 us
  const std::vector<uint8_t> payload = pattern(10, 5);
  Phy phy;
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE("packet " + std::to_string(i));
    ASSERT_TRUE(exchange(phy, phy, payload));
    EXPECT_EQ(reg_read(rx_, kRegIrqFlags) & (kIrqRxDone | kIrqPayloadCrcError), kIrqRxDone);
    EXPECT_EQ(fifo_read(rx_, reg_read(rx_, kRegFifoRxCurrentAddr), 10), payload);
  }
}

// A receiver hears only what it could demodulate.
TEST_F(Air, ReceiverHearsOnlyMatchingSettings) {
  struct Case {
    const char *what;
    std::function<void(Phy *tx, Phy *rx)> change;
    bool arrives;
  } cases[] = {
      {"same settings", [](Phy *, Phy *) {}, true},
      {"carrier 20 kHz off, within a quarter of 125 kHz", [](Phy *t, Phy *) { t->frf = frf_plus_khz(t->frf, 20); },
       true},
      {"carrier 100 kHz off", [](Phy *t, Phy *) { t->frf = frf_plus_khz(t->frf, 100); }, false},
      {"another sync word", [](Phy *t, Phy *) { t->sync = 0x34; }, false},
      {"another spreading factor", [](Phy *t, Phy *) { t->sf = 8; }, false},
      {"another bandwidth", [](Phy *t, Phy *) { t->bw = 8; }, false},
      {"implicit header, the expected length",
       [](Phy *t, Phy *r) { t->implicit = r->implicit = true; t->implicit_len = r->implicit_len = 12; }, true},
      {"implicit header, another length",
       [](Phy *t, Phy *r) {
         t->implicit = r->implicit = true;
         r->implicit_len = 20;
         t->implicit_len = 12;
       },
       false},
      {"implicit-header sender, explicit-header receiver",
       [](Phy *t, Phy *) { t->implicit = true; t->implicit_len = 12; }, false},
      // LowDataRateOptimize must be the same on both sides.
      {"LowDataRateOptimize on both sides", [](Phy *t, Phy *r) { t->ldro = r->ldro = true; }, true},
      {"LowDataRateOptimize on the sender only", [](Phy *t, Phy *) { t->ldro = true; }, false},
      {"LowDataRateOptimize on the receiver only", [](Phy *, Phy *r) { r->ldro = true; }, false},
      {"SF12, LowDataRateOptimize on both sides",
       [](Phy *t, Phy *r) { t->sf = r->sf = 12; t->ldro = r->ldro = true; }, true},
      {"SF12, a sender that leaves LowDataRateOptimize off",
       [](Phy *t, Phy *r) { t->sf = r->sf = 12; r->ldro = true; }, false},
      // The receiver's I/Q polarity must be the sender's.
      {"IQ inverted on both sides", [](Phy *t, Phy *r) { t->iq_tx_inverted = r->iq_rx_inverted = true; }, true},
      {"inverted sender, normal receiver", [](Phy *t, Phy *) { t->iq_tx_inverted = true; }, false},
      {"normal sender, inverted receiver", [](Phy *, Phy *r) { r->iq_rx_inverted = true; }, false},
      {"the receiver's own transmit polarity does not count", [](Phy *, Phy *r) { r->iq_tx_inverted = true; },
       true},
      {"inverted receiver whose RegInvertIQ2 stays normal",
       [](Phy *t, Phy *r) {
         t->iq_tx_inverted = r->iq_rx_inverted = true;
         r->invert_iq2 = kInvertIq2Normal;
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Phy tx, rx;
    c.change(&tx, &rx);
    const std::vector<uint8_t> payload = pattern(12, 9);
    EXPECT_EQ(exchange(tx, rx, payload), c.arrives);
    EXPECT_EQ((reg_read(rx_, kRegIrqFlags) & kIrqRxDone) != 0, c.arrives);
    if (c.arrives) {
      EXPECT_EQ(reg_read(rx_, kRegRxNbBytes), 12);
      EXPECT_EQ(fifo_read(rx_, reg_read(rx_, kRegFifoRxCurrentAddr), 12), payload);
    }
  }
}

// After a reception RegFei holds the carrier offset between receiver and
// sender: FreqError, 20 bits two's complement, with
// F_error = FreqError * 2^24 / Fxtal * BW[kHz] / 500. Its sign is the
// receiver's carrier less the sender's, so that subtracting the error from
// the receiver's carrier, as the datasheet corrects it, lands on the sender's.
TEST_F(Air, FrequencyErrorHoldsTheCarrierOffsetAfterAReception) {
  struct Case {
    const char *what;
    double sender_khz;
    int bw;
    double bw_khz;
  } cases[] = {
      {"sender 20 kHz above, 125 kHz", 20, 7, 125},
      {"sender 30 kHz below, 125 kHz", -30, 7, 125},
      {"sender 55 kHz above, 250 kHz", 55, 8, 250},
      {"sender 2 kHz below, 41.7 kHz", -2, 5, 41.7},
      {"same carrier", 0, 7, 125},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Phy tx, rx;
    tx.bw = rx.bw = c.bw;
    tx.frf = frf_plus_khz(rx.frf, c.sender_khz);
    ASSERT_TRUE(exchange(tx, rx, pattern(8, 2)));
    int raw = (reg_read(rx_, kRegFeiMsb) & 0x0F) << 16 | reg_read(rx_, kRegFeiMid) << 8 | reg_read(rx_, kRegFeiLsb);
    if (raw & 0x80000) raw -= 0x100000;
    const double error_hz = ((double)rx.frf - (double)tx.frf) * kFstepHz;
    EXPECT_NEAR(raw, error_hz * 32e6 / 16777216.0 * 500.0 / c.bw_khz, 1.0);
    const double reported_hz = raw * 16777216.0 / 32e6 * c.bw_khz / 500.0;
    EXPECT_NEAR(reported_hz, error_hz, 1.0);
  }
}

// Single reception (RegOpMode 110): the chip listens for RegSymbTimeout
// symbols. A packet that begins inside that window is received, and the
// chip then stands by; with none, RxTimeout is set and the chip stands by.
TEST_F(Air, RxSingleReceivesAPacketThatBeginsInItsWindow) {
  struct Case {
    const char *what;
    int symbols;
    int sender_delay_ms;
    bool arrives;
  } cases[] = {
      {"window of 1000 symbols, packet at once", 1000, 0, true},
      {"window of 20 symbols, packet 100 ms later", 20, 100, false},
  };
  Phy phy;
  const std::vector<uint8_t> payload = pattern(16, 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    configure(rx_, phy);
    reg_write(rx_, kRegModemConfig2, (reg_read(rx_, kRegModemConfig2) & ~0x03) | (c.symbols >> 8));
    reg_write(rx_, kRegSymbTimeoutLsb, c.symbols & 0xFF);
    start_rx(rx_);  // on the air
    reg_write(rx_, kRegOpMode, kModeStandby);
    reg_write(rx_, kRegOpMode, kModeRxSingle);
    Gate go, sent;
    pid_t pid = spawn_sender(phy, {payload}, go, &sent);
    usleep((useconds_t)c.sender_delay_ms * 1000);
    go.notify();
    EXPECT_TRUE(sent.wait(10000));
    EXPECT_EQ(join(pid), kSentAll);
    EXPECT_EQ(dio0_rises(rx_, kDeliveryGraceMs), c.arrives);
    EXPECT_EQ(reg_read(rx_, kRegOpMode), kModeStandby);
    const int flags = reg_read(rx_, kRegIrqFlags);
    EXPECT_EQ(flags, c.arrives ? kIrqRxDone | kIrqValidHeader : kIrqRxTimeout);
    if (c.arrives) {
      EXPECT_EQ(fifo_read(rx_, reg_read(rx_, kRegFifoRxCurrentAddr), 16), payload);
    }
  }
}

// Channel activity detection (RegOpMode 111) looks at the channel for about
// one symbol, then sets CadDone, with CadDetected when a transmission on its
// carrier, spreading factor and bandwidth, with chirps of its polarity, was
// on air; it decodes nothing, so the sync word and the low-data-rate
// setting do not count.
TEST_F(Air, CadDetectsATransmissionOnItsChannel) {
  struct Case {
    const char *what;
    std::function<void(Phy *tx)> change;
    bool detected;
  } cases[] = {
      {"same settings", [](Phy *) {}, true},
      {"another sync word", [](Phy *t) { t->sync = 0x34; }, true},
      {"a sender with LowDataRateOptimize", [](Phy *t) { t->ldro = true; }, true},
      {"another spreading factor", [](Phy *t) { t->sf = 8; }, false},
      {"another bandwidth", [](Phy *t) { t->bw = 8; }, false},
      {"carrier 100 kHz off", [](Phy *t) { t->frf = frf_plus_khz(t->frf, 100); }, false},
      {"inverted chirps", [](Phy *t) { t->iq_tx_inverted = true; }, false},
  };
  const int kDio1CadDetected = 0x20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Phy rx, tx;
    c.change(&tx);
    configure(rx_, rx);
    start_rx(rx_);  // on the air
    reg_write(rx_, kRegOpMode, kModeStandby);
    reg_write(rx_, kRegDioMapping1, kDioMappingCadDone | kDio1CadDetected);
    dio0_level(rx_);
    Gate began;
    pid_t pid = spawn([&]() {
      Radio r;
      if (!radio_open(&r)) return (int)kNoBoard;
      configure(r, tx);
      load_tx(r, pattern(64, 1));  // 118 ms at SF7
      reg_write(r, kRegOpMode, kModeTx);
      began.notify();
      return tx_ends(r, 10000) ? (int)kSentAll : (int)kTxHung;
    });
    ASSERT_TRUE(began.wait(10000));
    usleep(20000);  // well inside the packet
    reg_write(rx_, kRegOpMode, kModeCad);
    EXPECT_TRUE(dio0_rises(rx_, 1000)) << "CadDone";
    EXPECT_EQ(reg_read(rx_, kRegIrqFlags), kIrqCadDone | (c.detected ? kIrqCadDetected : 0));
    EXPECT_EQ(reg_read(rx_, kRegOpMode), kModeStandby);
    EXPECT_EQ(join(pid), kSentAll);
  }
}

// RegModemStat shows a packet coming in; one that ends while the receiver is
// not in the RX it started in is missed, once too little of its preamble
// remains to lock onto it again.
TEST_F(Air, PacketIsMissedWhenReceiverLeavesRx) {
  for (bool back_to_rx : {false, true}) {
    SCOPED_TRACE(back_to_rx ? "standby, then RX again" : "standby until it ends");
    Phy phy;
    configure(rx_, phy);
    start_rx(rx_);
    Gate go, sent;
    pid_t pid = spawn_sender(phy, {pattern(255, 1)}, go, &sent);  // 400 ms on air
    go.notify();
    bool seen = false;
    for (int i = 0; i < 300 && !seen; i++) {
      seen = reg_read(rx_, kRegModemStat) & kModemStatSignalDetected;
      if (!seen) usleep(1000);
    }
    EXPECT_TRUE(seen);
    usleep(20000);  // SF7: 6 symbols of 8 + 4.25 are 6.4 ms of preamble
    reg_write(rx_, kRegOpMode, kModeStandby);
    if (back_to_rx) reg_write(rx_, kRegOpMode, kModeRxContinuous);
    EXPECT_TRUE(sent.wait(10000));
    EXPECT_EQ(join(pid), kSentAll);
    EXPECT_FALSE(dio0_rises(rx_, kDeliveryGraceMs));
    EXPECT_EQ(reg_read(rx_, kRegIrqFlags) & kIrqRxDone, 0);
    EXPECT_EQ(reg_read(rx_, kRegModemStat) & kModemStatSignalDetected, 0);
  }
}

// A receiver that enters RX while a packet's preamble is on air still locks
// onto it if enough preamble symbols remain (the demodulator needs 6 of the
// 8 + 4.25 here), and then receives it whole; later, it misses it. So does
// one that was listening when it began and re-enters RX (standby, then RX,
// as a driver re-arms). The time scale stretches a symbol to 20 ms, so that
// a loaded machine cannot push the early cases out of their window.
TEST_F(Air, ReceiverThatStartsDuringThePreambleLocksOntoIt) {
  setenv("VOSTEL_SIM_TIME_SCALE", "20", 1);  // 10 bytes at SF7: 824 ms
  vboard_reset();
  ASSERT_TRUE(radio_open(&rx_));
  const double kSymbolMs = 1.024 * 20;
  struct Case {
    const char *what;
    bool listening;  // in RX already when the packet begins
    double symbols_late;
    bool arrives;
  } cases[] = {
      {"one symbol into the preamble", false, 1, true},
      {"ten symbols in: too few remain", false, 10, false},
      {"re-entered one symbol in", true, 1, true},
      {"re-entered ten symbols in", true, 10, false},
  };
  const std::vector<uint8_t> payload = pattern(10, 3);
  Phy phy;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    configure(rx_, phy);
    start_rx(rx_);  // on the air, listening or in standby when the packet begins
    if (!c.listening) reg_write(rx_, kRegOpMode, kModeStandby);
    Gate began, sent;
    pid_t pid = spawn([&]() {
      Radio r;
      if (!radio_open(&r)) return (int)kNoBoard;
      configure(r, phy);
      load_tx(r, payload);
      reg_write(r, kRegOpMode, kModeTx);
      began.notify();
      if (!tx_ends(r, 10000)) return (int)kTxHung;
      sent.notify();
      return (int)kSentAll;
    });
    ASSERT_TRUE(began.wait(10000));
    usleep((useconds_t)(c.symbols_late * kSymbolMs * 1000));
    if (c.listening) reg_write(rx_, kRegOpMode, kModeStandby);
    reg_write(rx_, kRegOpMode, kModeRxContinuous);
    EXPECT_TRUE(sent.wait(10000));
    EXPECT_EQ(join(pid), kSentAll);
    EXPECT_EQ(dio0_rises(rx_, kDeliveryGraceMs), c.arrives);
    EXPECT_EQ(reg_read(rx_, kRegIrqFlags) & (kIrqRxDone | kIrqPayloadCrcError), c.arrives ? kIrqRxDone : 0);
    if (c.arrives) {
      EXPECT_EQ(fifo_read(rx_, reg_read(rx_, kRegFifoRxCurrentAddr), 10), payload);
    }
  }
}

// ---- link settings ----------------------------------------------------------

// Receives `n` packets of one child sender, one at a time; returns for each
// the IRQ flags it raised (0: nothing arrived) and its bytes.
struct Heard {
  int flags;
  std::vector<uint8_t> bytes;
};
std::vector<Heard> hear(const Radio &r, const Phy &phy, const std::vector<std::vector<uint8_t>> &payloads) {
  std::vector<Heard> out;
  configure(r, phy);
  start_rx(r);
  Gate go, sent;
  pid_t pid = spawn_sender(phy, payloads, go, &sent);
  for (size_t i = 0; i < payloads.size(); i++) {
    go.notify();
    EXPECT_TRUE(sent.wait(10000));
    Heard h = {0, {}};
    if (dio0_rises(r, 300)) {
      h.flags = reg_read(r, kRegIrqFlags);
      h.bytes = fifo_read(r, reg_read(r, kRegFifoRxCurrentAddr), reg_read(r, kRegRxNbBytes));
    }
    out.push_back(h);
    next_rx(r);
  }
  EXPECT_EQ(join(pid), kSentAll);
  return out;
}

TEST_F(Air, CorruptedPacketsArriveBroken) {
  for (bool crc : {true, false}) {
    SCOPED_TRACE(crc ? "CRC on: every packet sets PayloadCrcError" : "CRC off: the bytes are wrong");
    vboard_set_link(-60, 9, 0, 1.0);
    Phy phy;
    phy.crc = crc;
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < 4; i++) payloads.push_back(pattern(8, i));
    std::vector<Heard> heard = hear(rx_, phy, payloads);
    for (size_t i = 0; i < heard.size(); i++) {
      EXPECT_EQ(heard[i].flags & (kIrqRxDone | kIrqPayloadCrcError), kIrqRxDone | (crc ? kIrqPayloadCrcError : 0));
      EXPECT_EQ(heard[i].bytes.size(), 8u);
      EXPECT_NE(heard[i].bytes, payloads[i]);
    }
  }
}

// Loss drops packets at the rate asked for, and the same seed drops the same.
TEST_F(Air, LossFollowsTheSeed) {
  Phy phy;
  std::vector<std::vector<uint8_t>> payloads(12, pattern(4, 0));
  std::vector<bool> runs[2];
  for (auto &run : runs) {
    setenv("VOSTEL_SIM_LOSS", "0.5", 1);
    setenv("VOSTEL_SIM_SEED", "1234", 1);
    vboard_reset();
    ASSERT_TRUE(radio_open(&rx_));
    for (const Heard &h : hear(rx_, phy, payloads)) {
      if (h.flags) {
        EXPECT_EQ(h.flags & (kIrqRxDone | kIrqPayloadCrcError), kIrqRxDone);
      }
      run.push_back(h.flags != 0);
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
  int arrived = 0;
  for (bool a : runs[0]) arrived += a;
  EXPECT_GT(arrived, 0);
  EXPECT_LT(arrived, 12);

  vboard_set_link(-60, 9, 1.0, 0);
  for (const Heard &h : hear(rx_, phy, {pattern(4, 0), pattern(4, 1)})) EXPECT_EQ(h.flags, 0);
}

// ---- collisions -------------------------------------------------------------

// Two senders start together with `a` and `b`; this board listens with `a`.
// Returns how many packets it heard intact, and of them whether the first
// was a's.
int hear_two(const Radio &r, const Phy &a, const Phy &b, bool overlapping, bool *got_a) {
  const std::vector<uint8_t> pa = pattern(255, 1), pb = pattern(255, 2);
  configure(r, a);
  start_rx(r);
  Gate go_a, go_b, sent_a, sent_b;
  pid_t ka = spawn_sender(a, {pa}, go_a, &sent_a);
  pid_t kb = spawn_sender(b, {pb}, go_b, &sent_b);
  int intact = 0;
  *got_a = false;
  auto take = [&](int timeout_ms) {
    if (!dio0_rises(r, timeout_ms)) return;
    std::vector<uint8_t> got = fifo_read(r, reg_read(r, kRegFifoRxCurrentAddr), reg_read(r, kRegRxNbBytes));
    if ((reg_read(r, kRegIrqFlags) & (kIrqRxDone | kIrqPayloadCrcError)) == kIrqRxDone && (got == pa || got == pb)) {
      if (intact == 0) *got_a = got == pa;
      intact++;
    }
    next_rx(r);
  };
  go_a.notify();
  if (!overlapping) {
    EXPECT_TRUE(sent_a.wait(10000));
    take(300);
  }
  go_b.notify();
  if (overlapping) {
    EXPECT_TRUE(sent_a.wait(10000));
  }
  EXPECT_TRUE(sent_b.wait(10000));
  take(300);
  if (overlapping) take(300);
  EXPECT_EQ(join(ka), kSentAll);
  EXPECT_EQ(join(kb), kSentAll);
  return intact;
}

TEST_F(Air, OverlappingTransmissionsCollide) {
  Phy a, other_sf;
  other_sf.sf = 8;
  bool got_a = false;
  EXPECT_EQ(hear_two(rx_, a, a, true, &got_a), 0) << "same channel, overlapping";
  EXPECT_EQ(hear_two(rx_, a, a, false, &got_a), 2) << "same channel, one after the other";
  EXPECT_EQ(hear_two(rx_, a, other_sf, true, &got_a), 1) << "another spreading factor is orthogonal";
  EXPECT_TRUE(got_a);
}

// The sockets on the air of the processes whose pid is `pid`.
// Forked children of a listening board end with exit(), so that the board's
// exit handler runs: one that stayed off the air and one that came on the air
// itself take only their own socket, if any, and leave the parent's, which
// still hears the others.
TEST_F(Air, AForkedChildsExitLeavesTheParentOnTheAir) {
  Phy phy;
  configure(rx_, phy);
  start_rx(rx_);
  ASSERT_EQ(sockets_of(dir_, getpid()), 1);
  for (int on_air = 0; on_air <= 1; on_air++) {
    SCOPED_TRACE(on_air ? "child on the air" : "child off the air");
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (on_air) start_rx(rx_);  // standby, then RX: a socket of its own
      exit(sockets_of(dir_, getpid()) == on_air ? 0 : 1);
    }
    ASSERT_EQ(join(child), 0);
    EXPECT_EQ(sockets_of(dir_, child), 0);
    EXPECT_EQ(sockets_of(dir_, getpid()), 1) << "the child's exit took the parent's socket";
    EXPECT_TRUE(exchange(phy, phy, pattern(6, 9)));
  }
}

// ---- whom the air admits ----------------------------------------------------

const uid_t kNobody = 65534;
const gid_t kNogroup = 65534;

// The names in `dir` other than "." and "..".
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A socket bound at `path`, as a board's; -1 when it cannot be.
int bind_at(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && bind(fd, (sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a board on the air `air` says on stderr while it transmits twice and
// listens.
std::string use_air(Radio *r, const std::string &air) {
  setenv("VOSTEL_AIR", air.c_str(), 1);
  vboard_reset();
  EXPECT_TRUE(radio_open(r));
  configure(*r, Phy());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; i++) {
    load_tx(*r, pattern(14, i));
    reg_write(*r, kRegOpMode, kModeTx);
    EXPECT_TRUE(tx_ends(*r, 5000));  // alone, but it still transmits
  }
  start_rx(*r);
  return ::testing::internal::GetCapturedStderr();
}

// The refusal: one line naming the directory, its owner and mode.
void expect_refusal(const std::string &err, const std::string &dir, const std::string &why, unsigned uid,
                    unsigned mode) {
  char owner[64];
  snprintf(owner, sizeof owner, "owner uid %u, ", uid);
  char mode_text[32];
  snprintf(mode_text, sizeof mode_text, "mode %04o", mode);
  EXPECT_NE(err.find("the air " + dir + " is not used: " + why), std::string::npos) << err;
  EXPECT_NE(err.find(owner), std::string::npos) << err;
  EXPECT_NE(err.find(mode_text), std::string::npos) << err;
  EXPECT_NE(err.find("--air"), std::string::npos) << err;  // what to do
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A directory another user could write to, one that is not a directory, or
// a symbolic link in its place (to a directory that would be trusted) is
// refused: nothing is made in it, and a socket planted there hears nothing.
TEST_F(Air, AnAirThatOthersCouldReachIsRefused) {
  struct Case {
    const char *name;
    mode_t mode;  // 0: a symbolic link to a directory of mode 0700
    const char *why;
  };
  const Case cases[] = {
      {"world-writable", 0777, "others can write to it"},
      {"group-writable", 0770, "others can write to it"},
      {"sticky-world-writable", 01777, "others can write to it"},
      {"a-link", 0, "it is a symbolic link"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string air = dir_ + "/" + c.name;
    if (c.mode) {
      ASSERT_EQ(mkdir(air.c_str(), 0700), 0);
      ASSERT_EQ(chmod(air.c_str(), c.mode), 0);
    } else {
      ASSERT_EQ(mkdir((air + "-target").c_str(), 0700), 0);
      ASSERT_EQ(symlink((air + "-target").c_str(), air.c_str()), 0);
    }
    const std::string planted = (c.mode ? air : air + "-target") + "/1-0badf00d.sock";
    int spy = bind_at(planted);
    ASSERT_GE(spy, 0);
    struct stat st;
    ASSERT_EQ(lstat(air.c_str(), &st), 0);
    expect_refusal(use_air(&rx_, air), air, c.why, (unsigned)getuid(), (unsigned)(st.st_mode & 07777));
    char buf[512];
    EXPECT_EQ(recv(spy, buf, sizeof buf, MSG_DONTWAIT), -1) << "the planted socket heard the board";
    EXPECT_EQ(entries(c.mode ? air : air + "-target"), std::vector<std::string>{"1-0badf00d.sock"});
    close(spy);
  }
}

// A directory of another user is refused even when no one else can write
// to it (root hands one to nobody; another user cannot make one).
TEST_F(Air, AnAirOfAnotherUserIsRefused) {
  const std::string air = dir_ + "/nobodys";
  ASSERT_EQ(mkdir(air.c_str(), 0700), 0);
  if (chown(air.c_str(), kNobody, kNogroup) != 0) GTEST_SKIP() << "chown to nobody: " << strerror(errno);
  expect_refusal(use_air(&rx_, air), air, "it belongs to another user", kNobody, 0700);
  EXPECT_EQ(entries(air), std::vector<std::string>());
}

// Runs `body` in a child with a /tmp of its own (a fresh tmpfs in a mount
// namespace), so that the default air can be made as another user would make
// it without touching the machine's. The child's stderr comes back in *err.
// -1: the machine gives no mount namespace (no privilege).
int with_own_tmp(const std::function<int()> &body, std::string *err) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -2;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      _exit(100);
    dup2(pipe_fds[1], 2);
    _exit(body());
  }
  close(pipe_fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) err->append(buf, (size_t)n);
  close(pipe_fds[0]);
  int code = join(pid);
  return code == 100 ? -1 : code;
}

// The default air, /tmp/vostel-air-<uid>, made beforehand by someone else
// (another owner, or mode 0777) is refused as any other.
TEST_F(Air, ADefaultAirMadeByAnotherUserIsRefused) {
  const std::string air = "/tmp/vostel-air-" + std::to_string(getuid());
  struct Case {
    const char *name;
    uid_t owner;
    mode_t mode;
    const char *why;
  } const cases[] = {
      {"mode 0777", getuid(), 0777, "others can write to it"},
      {"owner nobody", kNobody, 0755, "it belongs to another user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != getuid() && geteuid() != 0) continue;  // only root can give a directory away
    std::string err;
    int code = with_own_tmp(
        [&]() {
          if (mkdir(air.c_str(), 0700) != 0 || chmod(air.c_str(), c.mode) != 0 ||
              chown(air.c_str(), c.owner, (gid_t)-1) != 0)
            return 3;
          unsetenv("VOSTEL_AIR");
          vboard_reset();
          Radio r;
          if (!radio_open(&r)) return 4;
          configure(r, Phy());
          load_tx(r, pattern(14, 1));
          reg_write(r, kRegOpMode, kModeTx);
          if (!tx_ends(r, 5000)) return 5;
          return entries(air).empty() ? 0 : 6;
        },
        &err);
    if (code == -1) GTEST_SKIP() << "no mount namespace here for a /tmp of the test's own";
    ASSERT_EQ(code, 0) << err;
    expect_refusal(err, air, c.why, c.owner, c.mode);
  }
}

// The board's socket is its owner's alone (0600), whatever the umask, and the
// parents it makes are 0700.
TEST_F(Air, TheBoardsSocketIsItsOwnersAloneWhateverTheUmask) {
  const mode_t old_umask = umask(0);
  const std::string air = dir_ + "/made/by/the/board";
  setenv("VOSTEL_AIR", air.c_str(), 1);
  vboard_reset();
  ASSERT_TRUE(radio_open(&rx_));
  configure(rx_, Phy());
  ::testing::internal::CaptureStderr();
  start_rx(rx_);  // on the air
  const std::string err = ::testing::internal::GetCapturedStderr();
  umask(old_umask);
  EXPECT_EQ(err, "");
  const std::vector<std::string> names = entries(air);
  ASSERT_EQ(names.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat((air + "/" + names[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (std::string d = air; d.size() > dir_.size(); d.resize(d.rfind('/'))) {
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  setenv("VOSTEL_AIR", dir_.c_str(), 1);
  vboard_reset();
  for (std::string d = air; d.size() > dir_.size(); d.resize(d.rfind('/'))) rmdir(d.c_str());
}

// An air shared on purpose: a directory of a group the user is in, setgid,
// nothing for others (2770). Its sockets are the group's too (0660). The
// board makes no shared air, and refuses one not set up for its group.
TEST_F(Air, ASharedAirAdmitsItsGroup) {
  setenv("VOSTEL_AIR_SHARED", "1", 1);
  struct Case {
    const char *name;
    mode_t mode;  // 0: not made
    const char *why;
  } const cases[] = {
      {"2770", 02770, nullptr},
      {"without setgid", 0770, "it is not set up for its group (mode 2770)"},
      {"writable by others", 02777, "users outside its group can write to it"},
      {"not there", 0, "it does not exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string air = dir_ + "/shared-" + std::to_string(c.mode);
    if (c.mode) {
      ASSERT_EQ(mkdir(air.c_str(), 0700), 0);
      ASSERT_EQ(chmod(air.c_str(), c.mode), 0);
    }
    const std::string err = use_air(&rx_, air);
    if (!c.why) {
      EXPECT_EQ(err, "");
      const std::vector<std::string> names = entries(air);
      ASSERT_EQ(names.size(), 1u);
      struct stat st;
      ASSERT_EQ(stat((air + "/" + names[0]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u);
      EXPECT_EQ(st.st_gid, getegid());
      EXPECT_TRUE(exchange(Phy(), Phy(), pattern(9, 3)));  // the air works
    } else {
      EXPECT_NE(err.find("the air " + air + " is not used: " + c.why), std::string::npos) << err;
      EXPECT_NE(err.find("chmod 2770"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(access(air.c_str(), F_OK) == 0, c.mode != 0) << "a shared air is not the board's to make";
    }
  }
  // A group this user is not in (root can give a directory such a group).
  const std::string air = dir_ + "/shared-foreign";
  ASSERT_EQ(mkdir(air.c_str(), 0700), 0);
  ASSERT_EQ(chmod(air.c_str(), 02770), 0);
  bool member = getegid() == kNogroup;
  gid_t groups[256];
  int n = getgroups(256, groups);
  for (int i = 0; i < n; i++) member = member || groups[i] == kNogroup;
  if (!member && chown(air.c_str(), (uid_t)-1, kNogroup) == 0) {
    const std::string err = use_air(&rx_, air);
    EXPECT_NE(err.find("this user is not in its group"), std::string::npos) << err;
  }
  unsetenv("VOSTEL_AIR_SHARED");
}

// Datagrams that are no frame of the board's version (random bytes of any
// length; frames whose fields would reach outside the board's buffers and
// tables; a hello from a socket that is not the monitor it names) are
// dropped and counted; the receiver hears nothing of them and
// still receives what comes next.
TEST_F(Air, HostileDatagramsAreDroppedAndCounted) {
  configure(rx_, Phy());
  start_rx(rx_);
  const std::vector<std::string> names = entries(dir_);
  ASSERT_EQ(names.size(), 1u);
  sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof to.sun_path, "%s/%s", dir_.c_str(), names[0].c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::mt19937 rng(34);
  std::vector<uint8_t> buf(4000);
  const int kRandom = 3000;
  for (int i = 0; i < kRandom; i++) {
    size_t len = rng() % 4001;
    for (size_t j = 0; j < len; j++) buf[j] = (uint8_t)rng();
    ASSERT_EQ(sendto(fd, buf.data(), len, 0, (sockaddr *)&to, sizeof to), (ssize_t)len) << strerror(errno);
  }
  // Frames of the right magic and version whose fields lie outside the
  // modem's ranges, or whose length is not the datagram's.
  struct Bad {
    const char *what;
    std::function<void(vsim::Frame *)> spoil;
    size_t extra;  // bytes beyond header and payload
  } const bads[] = {
      {"length past the payload buffer", [](vsim::Frame *f) { f->len = 4000; }, 0},
      {"negative length", [](vsim::Frame *f) { f->len = -1; }, 0},
      {"datagram longer than its frame", [](vsim::Frame *) {}, 100},
      {"bandwidth past the table", [](vsim::Frame *f) { f->bw_index = 1 << 20; }, 0},
      {"spreading factor past the shift", [](vsim::Frame *f) { f->sf = 200; }, 0},
      {"coding rate out of range", [](vsim::Frame *f) { f->cr = -7; }, 0},
      {"ends before it starts", [](vsim::Frame *f) { f->end_us = f->start_us - 1; }, 0},
  };
  std::vector<uint8_t> out(sizeof(vsim::Frame) + 100);
  for (const Bad &b : bads) {
    SCOPED_TRACE(b.what);
    vsim::Frame f = {};  // what a board on 868.1 MHz, SF7, 125 kHz sends but for the spoiled field
    f.magic = vsim::kFrameMagic;
    f.version = vsim::kFrameVersion;
    f.start_us = mono_us();
    f.end_us = f.start_us + 1000;
    f.frf = 0xD90666;
    f.sf = 7;
    f.bw_index = 7;
    f.cr = 1;
    f.preamble = 8;
    f.sync_word = 0x12;
    f.crc_on = 1;
    f.len = 8;
    const size_t len = vsim::kFrameHeader + 8 + b.extra;
    b.spoil(&f);
    memset(out.data(), 0, out.size());
    memcpy(out.data(), &f, sizeof f);
    ASSERT_EQ(sendto(fd, out.data(), len, 0, (sockaddr *)&to, sizeof to), (ssize_t)len);
  }
  // A monitor's hello that does not come from the monitor it names: no board
  // reports to a socket on a stranger's word.
  const std::string hello = "VMON1\nkind=hello\nmonitor=1-00000000.monitor\n";
  ASSERT_EQ(sendto(fd, hello.data(), hello.size(), 0, (sockaddr *)&to, sizeof to), (ssize_t)hello.size());
  close(fd);
  const uint64_t expected = kRandom + sizeof bads / sizeof bads[0] + 1;
  const uint64_t deadline = mono_us() + 10000000;
  while (vboard_count(VBOARD_CNT_AIR_BAD_FRAMES) < expected && mono_us() < deadline) usleep(1000);
  EXPECT_EQ(vboard_count(VBOARD_CNT_AIR_BAD_FRAMES), expected);
  EXPECT_EQ(reg_read(rx_, kRegIrqFlags), 0) << "the receiver heard something";
  EXPECT_EQ(dio0_level(rx_), 0);
  EXPECT_TRUE(exchange(Phy(), Phy(), pattern(10, 4)));  // alive, and still receiving
}

// The two-user attack: user B (nobody) makes user A's air beforehand, mode
// 0777, and binds a socket there named as a board's. A's boards refuse the
// air, and B hears nothing of A's packet.
TEST_F(Air, AnotherUserWhoMadeTheAirFirstHearsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "two users need root to become nobody";
  // A directory both can reach, as /tmp is: world-writable and sticky.
  const std::string tmp = dir_ + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  const std::string air = tmp + "/vostel-air-" + std::to_string(getuid());
  Gate ready, done;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  fflush(nullptr);
  pid_t b = fork();
  if (b == 0) {
    // B: what `setpriv --reuid=nobody --regid=nogroup --clear-groups` does.
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(20);
    umask(0);
    if (mkdir(air.c_str(), 0777) != 0) _exit(21);
    char name[64];
    snprintf(name, sizeof name, "/%d-%08x.sock", (int)getpid(), 0x5ec7e7u);
    int spy = bind_at(air + name);
    if (spy < 0) _exit(22);
    ready.notify();
    done.wait(10000);
    char buf[4096];
    ssize_t n, total = 0;
    while ((n = recv(spy, buf, sizeof buf, MSG_DONTWAIT)) > 0) total += n;
    if (write(report[1], &total, sizeof total) != sizeof total) _exit(23);
    _exit(0);
  }
  close(report[1]);
  ASSERT_TRUE(ready.wait(10000));
  const std::string err = use_air(&rx_, air);  // A transmits twice
  done.notify();
  ssize_t heard = -1;
  EXPECT_EQ(read(report[0], &heard, sizeof heard), (ssize_t)sizeof heard);
  close(report[0]);
  EXPECT_EQ(join(b), 0);
  EXPECT_EQ(heard, 0) << "B heard A's packets";
  expect_refusal(err, air, "it belongs to another user", kNobody, 0777);
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  for (const std::string &e : entries(air)) unlink((air + "/" + e).c_str());
  rmdir(air.c_str());
  rmdir(tmp.c_str());
}

}  // namespace
