/* The virtual board's control interface.
 *
 * libvostelsim.so, loaded with LD_PRELOAD, plays the kernel's spidev
 * devices, the sysfs GPIO tree, the GPIO character devices (/dev/gpiochipN)
 * and an SX1276 wired to them. Programs reach it
 * through the ordinary device paths; tests and tools observe and steer it
 * through these functions (from C++ by linking, from Python with ctypes).
 * Every function is safe to call from any thread. A private board is per
 * process: a forked child starts with a copy and goes its own way (its own
 * lock, timers and place on the air, made on first use; the parent's stay
 * as they were); boards in several processes meet only on the air. Unlike
 * hardware, where a parent and its children drive one chip and one set of
 * lines, what a child does to its copy never reaches the parent's; the
 * counts of device calls of every process are kept in a table shared across
 * fork, so that a parent can tell what its children did
 * (vboard_count_process). A shared board (the processes under one
 * tools/vostel-sim, or those that name one, VOSTEL_SIM_BOARD) is one board
 * for its processes and their forks, as one machine's is: its lines, chip,
 * trace and table of counts are theirs in common.
 */
#ifndef VOSTEL_BOARD_H
#define VOSTEL_BOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh board: chip at power-on reset, no line exported or requested, no virtual file
 * open (descriptors still open become stale: their calls fail with ENODEV,
 * close works, and pollers of value files wake), traces and counters
 * cleared, faults off, pending transmissions dropped, wiring, settings and
 * link back to their environment values (VOSTEL_SIM_*, read again now). */
void vboard_reset(void);

/* Chip registers and FIFO, bypassing the bus (nothing is traced).
 * vboard_peek reads the register as stored (for RegFifo, the FIFO byte at
 * RegFifoAddrPtr, which does not move; RegRssiValue and RegRssiWideband
 * live, as a bus read finds them); -1 outside 0x00..0x7F.
 * vboard_poke writes as a bus write would (RegOpMode changes modes, RegFifo
 * writes at the pointer, RegIrqFlags...), except that RegIrqFlags and the
 * registers only the chip writes (RxNbBytes, PktRssiValue, ModemStat...) take
 * the value as given, so that a test can build any state.
 * vboard_fifo_peek/poke: the FIFO byte at addr (0..255), raw. */
int vboard_peek(int reg);
void vboard_poke(int reg, int value);
int vboard_fifo_peek(int addr);
void vboard_fifo_poke(int addr, int value);

/* GPIO lines, by kernel number (the header chip's base plus the pin's
 * offset; vboard_gpio_base gives the base). vboard_line_level: 0 or 1, -1
 * when the line is neither exported nor requested. vboard_line_exported: 1
 * while the line is in use, exported in sysfs or requested through
 * /dev/gpiochipN.
 * vboard_line_drive: an outside source drives the line with level 0 or 1
 * (-1 stops driving it); an input line reads that level and its edges wake
 * pollers as the kernel does. On the chip's DIO0 line the outside source
 * wins over the chip until it stops. The setting survives export and
 * unexport; vboard_reset clears it. */
int vboard_gpio_base(void);
int vboard_line_level(int pin);
int vboard_line_exported(int pin);
void vboard_line_drive(int pin, int level);

/* Trace of everything that crosses the board's device files, in order.
 * It keeps the last VOSTEL_SIM_TRACE_MAX events (default 65536); index 0 is
 * the oldest kept. A GPIO write keeps its first 16 bytes (len is the whole).
 * On a shared board the trace is the board's: what every process on it does
 * goes into it, in the order it happened (thread tells whose an event was),
 * and any of them reads or clears it; a process that joins finds it as it
 * stands. It keeps at most 65536 events, as many as the VOSTEL_SIM_TRACE_MAX
 * of the latest reset in any of its processes allows. */
enum vboard_event_kind {
  VBOARD_EV_REG = 1,        /* register access: reg, value, write */
  VBOARD_EV_GPIO_WRITE = 2, /* write to a sysfs GPIO file: path, data, len */
  VBOARD_EV_SPI = 3,        /* SPI transfer: speed_hz, delay_usecs, bits_per_word, len, cs_low */
  VBOARD_EV_LINE_SET = 4    /* a value set through a line request: line (kernel number), value */
};
struct vboard_event {
  int kind;
  uint64_t thread; /* kernel thread id of the caller */
  int reg;
  int value;
  int write;
  char path[64];
  char data[16];
  int len;
  uint32_t speed_hz;
  int delay_usecs;
  int bits_per_word;
  int cs_low;
  int line;
};
size_t vboard_trace_size(void);
int vboard_trace_get(size_t index, struct vboard_event *out); /* 0, or -1 past the end */
void vboard_trace_clear(void);

/* The calling process's counters since its last reset (on a shared board
 * too: what this process did). A register access by the driver costs
 * 2 LSEEK + 2 WRITE (chip select low and high) + 1 IOCTL through sysfs GPIO,
 * 3 IOCTL (two GPIO_V2_LINE_SET_VALUES and the transfer) through the GPIO
 * character device. */
enum vboard_counter {
  VBOARD_CNT_CS_HIGH_TRANSFERS = 0, /* SPI transfers made while chip select was high */
  VBOARD_CNT_BUS_OVERLAPS = 1,      /* chip-select windows that another thread entered (a chip-select
                                       write or a transfer by a thread other than the one that drove
                                       NSS low); each window counts once */
  VBOARD_CNT_DEVICE_CALLS = 2,      /* libc calls on the board's files (the kinds below, summed) */
  VBOARD_CNT_LSEEK = 3,
  VBOARD_CNT_WRITE = 4,
  VBOARD_CNT_READ = 5,
  VBOARD_CNT_IOCTL = 6,
  VBOARD_CNT_OPEN = 7,
  VBOARD_CNT_CLOSE = 8,
  VBOARD_CNT_POLL = 9,              /* poll and select calls with a board file in the set */
  VBOARD_CNT_POLL_WAKEUPS = 10,     /* those that returned with a board file ready */
  VBOARD_CNT_CHIP_RESETS = 11,      /* rising edges of the chip's RESET pin */
  VBOARD_CNT_OPEN_INHERITABLE = 12, /* opens of board files asked without O_CLOEXEC: their descriptors
                                       would stay open in a program the process executes */
  VBOARD_CNT_UNEXPORTS = 13,        /* writes to /sys/class/gpio/unexport (also counted as WRITE) */
  VBOARD_CNT_AIR_SEND_FAILURES = 14, /* datagrams to another board on the air that could not be sent,
                                       its queue full among them (not counted: to a board that is gone) */
  VBOARD_CNT_AIR_BAD_FRAMES = 15    /* datagrams taken in from the air that were no well-formed frame of
                                       this board's version, or whose fields lay outside the modem's
                                       ranges: dropped */
};
uint64_t vboard_count(int counter);

/* The counters of process `pid` as vboard_count gives them in that process,
 * alive or exited, from the table that the calling process counts in:
 *   - on a shared board, the board's: every process on it, whichever runner
 *     started it or whether it joined by name, counts there from its board's
 *     first use on, with what it counted before carried over;
 *   - on a private board, its family's: the process that loaded the board
 *     and every process forked from it or from those (the table is named in
 *     the environment, VOSTEL_SIM_COUNTS, by its descriptor in the first
 *     process's /proc: while that process lives); one of them that joins a
 *     shared board leaves it for the board's.
 * A process's slot stays until the table's 256 slots are all taken and one
 * is given to a new process (only slots of processes that are gone are
 * given again). A forked child's counters start at zero at the fork, so a
 * parent that reads them after the child has exited sees exactly what the
 * child did; a process that executes a program (with the board preloaded)
 * counts on in its slot, so what the program did shows too. UINT64_MAX when
 * that table keeps no counts for `pid` (a process of another family or
 * board, a pid not yet or no longer known); 0 for an unknown counter. */
uint64_t vboard_count_process(int pid, int counter);

/* A packet arrives over the air now, as if sent by a matching radio: it is
 * received only if the chip is in continuous RX (len 0..255). crc_ok 0
 * delivers it with a broken payload CRC (PayloadCrcError when the packet
 * carries a CRC). The chip sets RxDone, ValidHeader in explicit header mode,
 * RxNbBytes, RxCurrentAddr, PktRssiValue and PktSnrValue from rssi_dbm and
 * snr_db, and DIO0 as mapped. Returns 1 when received, 0 when missed. */
int vboard_inject_packet(const uint8_t *data, int len, int crc_ok, double rssi_dbm, double snr_db);

/* Faults. Each takes a switch (0 off, non-zero on) and an argument. */
enum vboard_fault {
  VBOARD_FAULT_NO_CHIP = 0,       /* nothing answers on MISO: every read is 0 (the chip still
                                     takes writes, and reads still move the FIFO pointer) */
  VBOARD_FAULT_VERSION = 1,       /* RegVersion reads arg instead of 0x12 */
  VBOARD_FAULT_NO_TXDONE = 2,     /* a transmission never ends: the chip stays in TX, TxDone never set */
  VBOARD_FAULT_SPI_OPEN = 3,      /* opening a spidev device fails with errno arg (0: EACCES) */
  VBOARD_FAULT_IOCTL = 4,         /* the spidev request arg fails with EINVAL (0: every request) */
  VBOARD_FAULT_EXPORT = 5,        /* writing line arg (-1: any) to export fails with EBUSY */
  VBOARD_FAULT_NO_EDGE_FILE = 6,  /* gpioN/edge of line arg (-1: any) does not exist */
  VBOARD_FAULT_SLOW_EXPORT = 7,   /* direction and value stay unopenable for arg ms after export */
  VBOARD_FAULT_CDEV_OPEN = 8,     /* opening a /dev/gpiochipN fails with errno arg (0: EACCES) */
  VBOARD_FAULT_LINE_BUSY = 9,     /* line arg (kernel number, -1: any) is held by another driver:
                                     requesting it fails with EBUSY */
  VBOARD_FAULT_LINE_REQUEST = 10, /* every line request fails with errno arg (0: EINVAL) */
  VBOARD_FAULT_DIE_LOCKED = 11    /* the process ends (_exit status arg) at its next line request,
                                     in the middle of it, holding the board lock: a program killed
                                     inside a board call */
};
void vboard_fault(int fault, int on, long arg);

/* How this board hears the others on the air: the RSSI and SNR it reports,
 * and the fractions (0..1) of packets lost and corrupted. Until the next
 * reset; defaults VOSTEL_SIM_RSSI, _SNR, _LOSS, _CORRUPT. */
void vboard_set_link(double rssi_dbm, double snr_db, double loss, double corrupt);
/* Airtimes are multiplied by `scale` (> 0; default VOSTEL_SIM_TIME_SCALE,
 * else 1: real time). Until the next reset. */
void vboard_set_time_scale(double scale);

#ifdef __cplusplus
}
#endif

#endif
