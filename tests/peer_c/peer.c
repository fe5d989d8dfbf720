/* A radio program of another kind than the module: plain C, its own register
 * constants, wired as most SX127x drivers expect. NSS is on the SPI
 * controller's chip select CE0, so spidev frames every message itself; RESET
 * and DIO0 are sysfs GPIO lines, opened as GPIO libraries open them (with
 * active_low written before use). It reads commands on standard input, one
 * a line, and answers each with one line on standard output:
 *
 *   listen            continuous receive                 -> "listening"
 *   receive MS        wait up to MS ms for a packet      -> "got HEX RSSI" or "timeout"
 *   send HEX          transmit, wait for TxDone          -> "sent"
 *   rssi              the channel's RSSI now, in dBm     -> "rssi N"
 *   modem SF BW LDRO  spreading factor, Bw field (0..9) and LowDataRateOptimize
 *                     (1 on, 0 off) for what follows       -> "modem"
 *   quit
 *
 * "peer stale-fd FILE": opens a board file, closes it with the raw system
 * call, as libuv and Go's runtime do, then opens FILE (which gets the same
 * number) and prints what reading it gives.
 *
 * Modem: 868.1 MHz, SF7, 125 kHz, 4/5, explicit header, CRC on, preamble 8,
 * sync word 0x12. Exit status 0, or 2 when the radio does not answer. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define SPI_DEVICE "/dev/spidev0.0"
#define LINE_RESET 17
#define LINE_DIO0 4

/* SX1276 registers, LoRa page (datasheet section 6.4). */
enum {
  R_FIFO = 0x00, R_OPMODE = 0x01, R_FRF_MSB = 0x06, R_FRF_MID = 0x07, R_FRF_LSB = 0x08,
  R_PA_CONFIG = 0x09, R_FIFO_ADDR_PTR = 0x0D, R_FIFO_TX_BASE = 0x0E, R_FIFO_RX_BASE = 0x0F,
  R_FIFO_RX_CURRENT = 0x10, R_IRQ_FLAGS = 0x12, R_RX_NB_BYTES = 0x13, R_PKT_RSSI = 0x1A,
  R_RSSI = 0x1B, R_MODEM_CONFIG1 = 0x1D, R_MODEM_CONFIG2 = 0x1E, R_PREAMBLE_MSB = 0x20,
  R_PREAMBLE_LSB = 0x21, R_PAYLOAD_LENGTH = 0x22, R_MODEM_CONFIG3 = 0x26, R_SYNC_WORD = 0x39,
  R_DIO_MAPPING1 = 0x40, R_VERSION = 0x42
};
enum { M_SLEEP = 0x80, M_STANDBY = 0x81, M_TX = 0x83, M_RX = 0x85 };
enum { F_RX_DONE = 0x40, F_CRC_ERROR = 0x20, F_TX_DONE = 0x08 };
enum { DIO0_RX_DONE = 0x00, DIO0_TX_DONE = 0x40 };
#define RSSI_OFFSET_HF (-157)

static int spi = -1, dio0 = -1;

static void die(const char *what) {
  printf("error %s: %s\n", what, strerror(errno));
  exit(1);
}

/* One message of two transfers: the address byte, then the data. */
static void transfer(uint8_t addr, uint8_t *data, uint32_t len) {
  struct spi_ioc_transfer t[2];
  memset(t, 0, sizeof t);
  t[0].tx_buf = (uintptr_t)&addr;
  t[0].len = 1;
  t[1].tx_buf = (uintptr_t)data;
  t[1].rx_buf = (uintptr_t)data;
  t[1].len = len;
  if (ioctl(spi, SPI_IOC_MESSAGE(2), t) < 0) die("spi message");
}

static int reg_read(uint8_t reg) {
  uint8_t v = 0;
  transfer(reg & 0x7F, &v, 1);
  return v;
}

static void reg_write(uint8_t reg, uint8_t value) { transfer(0x80 | reg, &value, 1); }

static void sysfs_write(const char *path, const char *text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) die(path);
  if (write(fd, text, strlen(text)) < 0 && errno != EBUSY) die(path);
  close(fd);
}

/* A line as GPIO libraries set it up: export, active_low, direction. */
static void line_setup(int line, const char *direction) {
  char path[64], number[16];
  snprintf(number, sizeof number, "%d", line);
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", line);
  if (access(path, F_OK) != 0) sysfs_write("/sys/class/gpio/export", number);
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/active_low", line);
  int fd = open(path, O_RDWR);
  if (fd < 0) die(path);
  char old[4];
  if (read(fd, old, sizeof old) < 0 || lseek(fd, 0, SEEK_SET) != 0 || write(fd, "0", 1) != 1) die(path);
  close(fd);
  snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", line);
  sysfs_write(path, direction);
}

static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static void radio_open(void) {
  line_setup(LINE_RESET, "high");
  line_setup(LINE_DIO0, "in");
  sysfs_write("/sys/class/gpio/gpio4/edge", "rising");
  dio0 = open("/sys/class/gpio/gpio4/value", O_RDONLY);
  if (dio0 < 0) die("dio0");
  sysfs_write("/sys/class/gpio/gpio17/value", "0");  /* reset pulse */
  sleep_ms(1);
  sysfs_write("/sys/class/gpio/gpio17/value", "1");
  sleep_ms(6);
  spi = open(SPI_DEVICE, O_RDWR);
  if (spi < 0) die(SPI_DEVICE);
  uint8_t mode = SPI_MODE_0, bits = 8;
  uint32_t hz = 1000000;
  if (ioctl(spi, SPI_IOC_WR_MODE, &mode) < 0 || ioctl(spi, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0 ||
      ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0)
    die("spi setup");
  int version = reg_read(R_VERSION);
  if (version != 0x12) {
    printf("no radio: RegVersion reads 0x%02x\n", version);
    exit(2);
  }
  reg_write(R_OPMODE, M_SLEEP);
  reg_write(R_FRF_MSB, 0xD9);  /* 868.1 MHz in steps of 32 MHz / 2^19 */
  reg_write(R_FRF_MID, 0x06);
  reg_write(R_FRF_LSB, 0x8B);
  reg_write(R_PA_CONFIG, 0x8F);
  reg_write(R_FIFO_TX_BASE, 0x00);
  reg_write(R_FIFO_RX_BASE, 0x00);
  reg_write(R_MODEM_CONFIG1, 0x72);  /* 125 kHz, 4/5, explicit header */
  reg_write(R_MODEM_CONFIG2, 0x74);  /* SF7, CRC on */
  reg_write(R_MODEM_CONFIG3, 0x04);  /* AGC */
  reg_write(R_PREAMBLE_MSB, 0);
  reg_write(R_PREAMBLE_LSB, 8);
  reg_write(R_SYNC_WORD, 0x12);
  reg_write(R_OPMODE, M_STANDBY);
}

/* Reads the DIO0 value file from its start: the level, and the edge report
 * cleared. */
static int dio0_level(void) {
  char c = '0';
  if (lseek(dio0, 0, SEEK_SET) != 0 || read(dio0, &c, 1) != 1) die("dio0 read");
  return c == '1';
}

/* Waits for DIO0 to rise; 0 on time-out. */
static int dio0_rises(int timeout_ms) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) return 0;
    struct pollfd p = {dio0, POLLPRI | POLLERR, 0};
    int n = poll(&p, 1, (int)(timeout_ms - spent));
    if (n < 0 && errno != EINTR) die("poll");
    if (n > 0 && dio0_level()) return 1;
  }
}

static void listen_(void) {
  reg_write(R_OPMODE, M_STANDBY);
  reg_write(R_IRQ_FLAGS, 0xFF);
  reg_write(R_DIO_MAPPING1, DIO0_RX_DONE);
  dio0_level();
  reg_write(R_OPMODE, M_RX);
  printf("listening\n");
}

static void receive(int timeout_ms) {
  if (!dio0_rises(timeout_ms)) {
    printf("timeout\n");
    return;
  }
  int flags = reg_read(R_IRQ_FLAGS);
  reg_write(R_IRQ_FLAGS, 0xFF);
  if (!(flags & F_RX_DONE) || (flags & F_CRC_ERROR)) {
    printf("bad packet 0x%02x\n", flags);
    return;
  }
  uint8_t data[256];
  int len = reg_read(R_RX_NB_BYTES);
  reg_write(R_FIFO_ADDR_PTR, (uint8_t)reg_read(R_FIFO_RX_CURRENT));
  memset(data, 0, sizeof data);
  transfer(R_FIFO, data, (uint32_t)len);
  printf("got ");
  for (int i = 0; i < len; i++) printf("%02x", data[i]);
  printf(" %d\n", RSSI_OFFSET_HF + reg_read(R_PKT_RSSI));
}

static void send(const char *hex) {
  uint8_t data[256];
  int len = 0;
  unsigned byte;
  while (len < 255 && sscanf(hex + 2 * len, "%2x", &byte) == 1) data[len++] = (uint8_t)byte;
  reg_write(R_OPMODE, M_STANDBY);
  reg_write(R_IRQ_FLAGS, 0xFF);
  reg_write(R_FIFO_ADDR_PTR, (uint8_t)reg_read(R_FIFO_TX_BASE));
  transfer(0x80 | R_FIFO, data, (uint32_t)len);
  reg_write(R_PAYLOAD_LENGTH, (uint8_t)len);
  reg_write(R_DIO_MAPPING1, DIO0_TX_DONE);
  dio0_level();
  reg_write(R_OPMODE, M_TX);
  if (!dio0_rises(10000) || !(reg_read(R_IRQ_FLAGS) & F_TX_DONE)) {
    printf("no TxDone\n");
    return;
  }
  reg_write(R_IRQ_FLAGS, 0xFF);
  printf("sent\n");
}

/* The modem as another driver sets it: RegModemConfig1 and 2 keep 4/5,
 * explicit header and CRC on; RegModemConfig3 AGC, with the optimisation as
 * asked, whatever the symbol time. */
static void modem(const char *args) {
  int sf, bw, ldro;
  if (sscanf(args, "%d %d %d", &sf, &bw, &ldro) != 3) {
    printf("usage: modem SF BW LDRO\n");
    return;
  }
  reg_write(R_OPMODE, M_STANDBY);
  reg_write(R_MODEM_CONFIG1, (uint8_t)(bw << 4 | 0x02));
  reg_write(R_MODEM_CONFIG2, (uint8_t)(sf << 4 | 0x04));
  reg_write(R_MODEM_CONFIG3, (uint8_t)(0x04 | (ldro ? 0x08 : 0)));
  printf("modem\n");
}

static int stale_fd(const char *file) {
  int board = open("/sys/class/gpio/export", O_WRONLY);
  if (board < 0) die("export");
  syscall(SYS_close, board);
  int fd = open(file, O_RDONLY);
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  printf("fd %s, read %zd: %.*s\n", fd == board ? "reused" : "new", n, n > 0 ? (int)n : 0, buf);
  return n > 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc == 3 && strcmp(argv[1], "stale-fd") == 0) return stale_fd(argv[2]);
  radio_open();
  printf("ready\n");
  char line[1024];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = 0;
    if (strcmp(line, "listen") == 0)
      listen_();
    else if (strncmp(line, "receive ", 8) == 0)
      receive(atoi(line + 8));
    else if (strncmp(line, "send ", 5) == 0)
      send(line + 5);
    else if (strncmp(line, "modem ", 6) == 0)
      modem(line + 6);
    else if (strcmp(line, "rssi") == 0)
      printf("rssi %d\n", RSSI_OFFSET_HF + reg_read(R_RSSI));
    else if (strcmp(line, "quit") == 0)
      break;
    else
      printf("unknown command\n");
  }
  return 0;
}
