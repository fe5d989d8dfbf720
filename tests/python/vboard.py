"""The virtual board's C API, for the Python suites (Python 2.7 and 3.x).

The board library is preloaded into the test process (LD_PRELOAD, as
tools/vostel-sim and the test runs do); loading it again by its path gives
the same instance, so these functions steer and observe the board that the
module under test talks to. The path is VOSTEL_SIM_LIB when set, else the
board library this process has loaded.
"""
import collections
import ctypes
import os

BOARD_LIBRARY = "libvostelsim.so"


def _loaded_board():
    """The path of the board library mapped into this process, or None."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split(None, 5)[-1].strip()
                if os.path.basename(path) == BOARD_LIBRARY:
                    return path
    except IOError:
        pass
    return None


def _board_path():
    path = os.environ.get("VOSTEL_SIM_LIB") or _loaded_board()
    if not path:
        raise ImportError("vboard: no virtual board in this process: run it under tools/vostel-sim "
                          "(or preload %s and name it in VOSTEL_SIM_LIB)" % BOARD_LIBRARY)
    return path


_lib = ctypes.CDLL(_board_path())

EV_REG = 1
EV_GPIO_WRITE = 2
EV_SPI = 3
EV_LINE_SET = 4

CNT_CS_HIGH_TRANSFERS = 0
CNT_BUS_OVERLAPS = 1
CNT_DEVICE_CALLS = 2
CNT_LSEEK = 3
CNT_WRITE = 4
CNT_READ = 5
CNT_IOCTL = 6
CNT_OPEN = 7
CNT_CLOSE = 8
CNT_POLL = 9
CNT_POLL_WAKEUPS = 10
CNT_CHIP_RESETS = 11
CNT_OPEN_INHERITABLE = 12
CNT_UNEXPORTS = 13
CNT_AIR_SEND_FAILURES = 14
CNT_AIR_BAD_FRAMES = 15

FAULT_NO_CHIP = 0
FAULT_VERSION = 1
FAULT_NO_TXDONE = 2
FAULT_SPI_OPEN = 3
FAULT_IOCTL = 4
FAULT_EXPORT = 5
FAULT_NO_EDGE_FILE = 6
FAULT_SLOW_EXPORT = 7
FAULT_CDEV_OPEN = 8
FAULT_LINE_BUSY = 9
FAULT_LINE_REQUEST = 10
FAULT_DIE_LOCKED = 11

_COUNTERS = {
    "CS_HIGH_TRANSFERS": CNT_CS_HIGH_TRANSFERS, "BUS_OVERLAPS": CNT_BUS_OVERLAPS,
    "DEVICE_CALLS": CNT_DEVICE_CALLS, "LSEEK": CNT_LSEEK, "WRITE": CNT_WRITE,
    "READ": CNT_READ, "IOCTL": CNT_IOCTL, "OPEN": CNT_OPEN, "CLOSE": CNT_CLOSE,
    "POLL": CNT_POLL, "POLL_WAKEUPS": CNT_POLL_WAKEUPS, "CHIP_RESETS": CNT_CHIP_RESETS,
    "OPEN_INHERITABLE": CNT_OPEN_INHERITABLE, "UNEXPORTS": CNT_UNEXPORTS,
    "AIR_SEND_FAILURES": CNT_AIR_SEND_FAILURES, "AIR_BAD_FRAMES": CNT_AIR_BAD_FRAMES,
}
_FAULTS = {
    "NO_CHIP": FAULT_NO_CHIP, "VERSION": FAULT_VERSION, "NO_TXDONE": FAULT_NO_TXDONE,
    "SPI_OPEN": FAULT_SPI_OPEN, "IOCTL": FAULT_IOCTL, "EXPORT": FAULT_EXPORT,
    "NO_EDGE_FILE": FAULT_NO_EDGE_FILE, "SLOW_EXPORT": FAULT_SLOW_EXPORT,
    "CDEV_OPEN": FAULT_CDEV_OPEN, "LINE_BUSY": FAULT_LINE_BUSY, "LINE_REQUEST": FAULT_LINE_REQUEST,
    "DIE_LOCKED": FAULT_DIE_LOCKED,
}


class _Event(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("thread", ctypes.c_uint64),
        ("reg", ctypes.c_int),
        ("value", ctypes.c_int),
        ("write", ctypes.c_int),
        ("path", ctypes.c_char * 64),
        ("data", ctypes.c_char * 16),
        ("len", ctypes.c_int),
        ("speed_hz", ctypes.c_uint32),
        ("delay_usecs", ctypes.c_int),
        ("bits_per_word", ctypes.c_int),
        ("cs_low", ctypes.c_int),
        ("line", ctypes.c_int),
    ]


# One entry of the trace. For EV_REG: reg, value, write; EV_GPIO_WRITE: path
# (str) and data (bytes, at most 16 kept; len is what was written); EV_SPI:
# speed_hz, delay_usecs, bits_per_word, len, cs_low; EV_LINE_SET: line (kernel
# number) and value.
Event = collections.namedtuple(
    "Event", "kind thread reg value write path data len speed_hz delay_usecs bits_per_word cs_low line")


def _sig(name, restype, argtypes):
    fn = getattr(_lib, name)
    fn.restype = restype
    fn.argtypes = argtypes
    return fn


_reset = _sig("vboard_reset", None, [])
_peek = _sig("vboard_peek", ctypes.c_int, [ctypes.c_int])
_poke = _sig("vboard_poke", None, [ctypes.c_int, ctypes.c_int])
_fifo_peek = _sig("vboard_fifo_peek", ctypes.c_int, [ctypes.c_int])
_fifo_poke = _sig("vboard_fifo_poke", None, [ctypes.c_int, ctypes.c_int])
_gpio_base = _sig("vboard_gpio_base", ctypes.c_int, [])
_line_level = _sig("vboard_line_level", ctypes.c_int, [ctypes.c_int])
_line_exported = _sig("vboard_line_exported", ctypes.c_int, [ctypes.c_int])
_line_drive = _sig("vboard_line_drive", None, [ctypes.c_int, ctypes.c_int])
_trace_size = _sig("vboard_trace_size", ctypes.c_size_t, [])
_trace_get = _sig("vboard_trace_get", ctypes.c_int, [ctypes.c_size_t, ctypes.POINTER(_Event)])
_trace_clear = _sig("vboard_trace_clear", None, [])
_count = _sig("vboard_count", ctypes.c_uint64, [ctypes.c_int])
_count_process = _sig("vboard_count_process", ctypes.c_uint64, [ctypes.c_int, ctypes.c_int])
_inject = _sig("vboard_inject_packet", ctypes.c_int,
               [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_double, ctypes.c_double])
_fault = _sig("vboard_fault", None, [ctypes.c_int, ctypes.c_int, ctypes.c_long])
_set_link = _sig("vboard_set_link", None,
                 [ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double])
_set_time_scale = _sig("vboard_set_time_scale", None, [ctypes.c_double])


def reset():
    """A fresh board: chip at power-on, no line exported, faults off."""
    _reset()


def peek(reg):
    return _peek(reg)


def poke(reg, value):
    _poke(reg, value)


def fifo_peek(addr):
    return _fifo_peek(addr)


def fifo_poke(addr, value):
    _fifo_poke(addr, value)


def gpio_base():
    """Kernel number of the header chip's first line (VOSTEL_SIM_GPIO_BASE)."""
    return _gpio_base()


def header(offset):
    """Kernel number of the header pin `offset`: what a line wired to it is
    called in sysfs and by the board's line functions."""
    return _gpio_base() + offset


def legacy_sysfs():
    """Whether the board offers legacy sysfs GPIO (export and unexport);
    without it the module uses the GPIO character device."""
    return os.path.exists("/sys/class/gpio/export")


def line_level(pin):
    """0 or 1; -1 while the line is not exported."""
    return _line_level(pin)


def line_exported(pin):
    return _line_exported(pin)


def drive(pin, level):
    """An outside source drives the line (0 or 1); -1 lets it go."""
    _line_drive(pin, level)


line_drive = drive


def _decode(ev):
    data = ctypes.string_at(ctypes.addressof(ev) + _Event.data.offset, min(max(ev.len, 0), 16))
    return Event(ev.kind, ev.thread, ev.reg, ev.value, ev.write, ev.path.decode("latin-1"),
                 data, ev.len, ev.speed_hz, ev.delay_usecs, ev.bits_per_word, ev.cs_low, ev.line)


def trace_size():
    return _trace_size()


def trace():
    """Every event since the last reset or trace_clear, oldest first (on a
    shared board, of every process on it)."""
    out = []
    ev = _Event()
    i = 0
    while _trace_get(i, ctypes.byref(ev)) == 0:
        out.append(_decode(ev))
        i += 1
    return out


def trace_clear():
    _trace_clear()


def reg_writes():
    """(reg, value) of every register write on the bus, in order."""
    return [(e.reg, e.value) for e in trace() if e.kind == EV_REG and e.write]


def reg_reads():
    return [(e.reg, e.value) for e in trace() if e.kind == EV_REG and not e.write]


def gpio_writes():
    """(path, bytes written) of every write to a sysfs GPIO file, in order."""
    return [(e.path, e.data) for e in trace() if e.kind == EV_GPIO_WRITE]


def line_sets():
    """(kernel number, level) of every value set on an output line, through
    either interface: sysfs value writes and line-request ioctls, in order."""
    out = []
    for e in trace():
        if e.kind == EV_LINE_SET:
            out.append((e.line, e.value))
        elif e.kind == EV_GPIO_WRITE and e.path.endswith("/value") and e.data in (b"0", b"1"):
            out.append((int(e.path.split("/")[-2][len("gpio"):]), int(e.data)))
    return out


def spi_transfers():
    """Every SPI transfer, as Event tuples."""
    return [e for e in trace() if e.kind == EV_SPI]


def _counter(counter):
    return counter if isinstance(counter, int) else _COUNTERS[counter]


def count(counter):
    """A counter by number (CNT_*) or by name ("OPEN", "BUS_OVERLAPS", ...)."""
    return int(_count(_counter(counter)))


def count_process(pid, counter):
    """A counter of process `pid`, even after it exited: on a shared board,
    of any process on it; on a private one, of this process or one forked
    from the process that loaded the board. A forked child's counters start
    at zero at the fork. None when the board keeps no counts for pid."""
    n = int(_count_process(pid, _counter(counter)))
    return None if n == (1 << 64) - 1 else n


def fault(which, on=True, arg=0):
    """Switches a fault, by number (FAULT_*) or by name ("NO_CHIP", ...)."""
    if not isinstance(which, int):
        which = _FAULTS[which]
    _fault(which, 1 if on else 0, arg)


def inject_packet(data, crc_ok=True, rssi=-60.0, snr=9.0):
    """A packet arrives now; True when the chip, in continuous RX, took it."""
    data = bytes(bytearray(data))
    return _inject(data, len(data), 1 if crc_ok else 0, rssi, snr) == 1


def set_link(rssi, snr, loss=0.0, corrupt=0.0):
    _set_link(rssi, snr, loss, corrupt)


def set_time_scale(scale):
    _set_time_scale(scale)
