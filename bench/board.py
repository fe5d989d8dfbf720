"""The virtual board's control interface, for the benchmark's workers.

The board library is already loaded (LD_PRELOAD); loading it again by its
path gives the same copy. Counter numbers are read from the board's C header,
so they are written down in one place only.
"""

import ctypes
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, os.pardir, "sim", "include", "vostel_board.h")

EV_REG = 1

_lib = None
CNT = {}  # counter name without its VBOARD_CNT_ prefix -> number


class Event(ctypes.Structure):
    """struct vboard_event"""
    _fields_ = [("kind", ctypes.c_int), ("thread", ctypes.c_uint64), ("reg", ctypes.c_int),
                ("value", ctypes.c_int), ("write", ctypes.c_int), ("path", ctypes.c_char * 64),
                ("data", ctypes.c_char * 16), ("len", ctypes.c_int), ("speed_hz", ctypes.c_uint32),
                ("delay_usecs", ctypes.c_int), ("bits_per_word", ctypes.c_int),
                ("cs_low", ctypes.c_int)]


def _read_counters(header):
    with open(header) as f:
        text = f.read()
    found = dict((name, int(num)) for name, num in
                 re.findall(r"\bVBOARD_CNT_(\w+)\s*=\s*(\d+)", text))
    if not found:
        raise RuntimeError("no VBOARD_CNT_ counters in %s" % header)
    return found


def load(path, header=HEADER):
    global _lib
    lib = ctypes.CDLL(path)
    lib.vboard_reset.restype = None
    lib.vboard_peek.argtypes = [ctypes.c_int]
    lib.vboard_count.argtypes = [ctypes.c_int]
    lib.vboard_count.restype = ctypes.c_uint64
    lib.vboard_trace_size.restype = ctypes.c_size_t
    lib.vboard_trace_get.argtypes = [ctypes.c_size_t, ctypes.POINTER(Event)]
    lib.vboard_trace_clear.restype = None
    lib.vboard_inject_packet.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                         ctypes.c_double, ctypes.c_double]
    lib.vboard_set_time_scale.argtypes = [ctypes.c_double]
    lib.vboard_set_time_scale.restype = None
    CNT.clear()
    CNT.update(_read_counters(header))
    _lib = lib
    return lib


def reset():
    _lib.vboard_reset()


def set_time_scale(scale):
    _lib.vboard_set_time_scale(scale)


def peek(reg):
    return _lib.vboard_peek(reg)


def count(name):
    return _lib.vboard_count(CNT[name])


def counts():
    """Every counter, by name."""
    return dict((name, int(_lib.vboard_count(num))) for name, num in CNT.items())


def trace_clear():
    _lib.vboard_trace_clear()


def trace():
    out = []
    ev = Event()
    for i in range(_lib.vboard_trace_size()):
        if _lib.vboard_trace_get(i, ctypes.byref(ev)) == 0:
            out.append((ev.kind, ev.thread, ev.reg, ev.value, ev.write))
    return out


def register_accesses():
    """Register accesses in the trace: (thread, reg, value, write) each."""
    return [(t, reg, value, write) for kind, t, reg, value, write in trace() if kind == EV_REG]


def payload_buffer(data):
    """A C copy of `data` for inject_packet, made once outside any timing."""
    return (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(bytes(data) or b"\0")


def inject_packet(buf, length, crc_ok=1, rssi_dbm=-60.0, snr_db=9.0):
    return _lib.vboard_inject_packet(buf, length, crc_ok, rssi_dbm, snr_db)
