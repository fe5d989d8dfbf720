"""The GPIO userspace ABI of <linux/gpio.h> (uAPI v1 and v2) as ctypes
structures and ioctl numbers, for scripts that talk to /dev/gpiochipN with
fcntl.ioctl. Python 2.7 and 3.x.
"""
import ctypes

NAME = 32           # GPIO_MAX_NAME_SIZE
LINES_MAX = 64      # GPIO_V2_LINES_MAX, GPIOHANDLES_MAX
ATTRS_MAX = 10      # GPIO_V2_LINE_NUM_ATTRS_MAX

u8, u32, s32, u64 = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64


class ChipInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * NAME), ("label", ctypes.c_char * NAME), ("lines", u32)]


# ---- v2 --------------------------------------------------------------------
V2_USED = 1 << 0
V2_ACTIVE_LOW = 1 << 1
V2_INPUT = 1 << 2
V2_OUTPUT = 1 << 3
V2_EDGE_RISING = 1 << 4
V2_EDGE_FALLING = 1 << 5
V2_OPEN_DRAIN = 1 << 6
V2_OPEN_SOURCE = 1 << 7
V2_BIAS_PULL_UP = 1 << 8
V2_BIAS_PULL_DOWN = 1 << 9
V2_BIAS_DISABLED = 1 << 10
V2_CLOCK_REALTIME = 1 << 11
V2_CLOCK_HTE = 1 << 12
# Their names, bit by bit, as the comparison prints them.
V2_FLAG_NAMES = ["USED", "ACTIVE_LOW", "INPUT", "OUTPUT", "EDGE_RISING", "EDGE_FALLING",
                 "OPEN_DRAIN", "OPEN_SOURCE", "PULL_UP", "PULL_DOWN", "BIAS_DISABLED",
                 "CLOCK_REALTIME", "CLOCK_HTE"]

ATTR_FLAGS = 1
ATTR_OUTPUT_VALUES = 2
ATTR_DEBOUNCE = 3


class LineValues(ctypes.Structure):
    _fields_ = [("bits", u64), ("mask", u64)]


class _AttrValue(ctypes.Union):
    _fields_ = [("flags", u64), ("values", u64), ("debounce_period_us", u32)]


class LineAttribute(ctypes.Structure):
    _anonymous_ = ("u",)
    _fields_ = [("id", u32), ("padding", u32), ("u", _AttrValue)]


class LineConfigAttribute(ctypes.Structure):
    _fields_ = [("attr", LineAttribute), ("mask", u64)]


class LineConfig(ctypes.Structure):
    _fields_ = [("flags", u64), ("num_attrs", u32), ("padding", u32 * 5),
                ("attrs", LineConfigAttribute * ATTRS_MAX)]


class LineRequest(ctypes.Structure):
    _fields_ = [("offsets", u32 * LINES_MAX), ("consumer", ctypes.c_char * NAME),
                ("config", LineConfig), ("num_lines", u32), ("event_buffer_size", u32),
                ("padding", u32 * 5), ("fd", s32)]


class LineInfo(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * NAME), ("consumer", ctypes.c_char * NAME),
                ("offset", u32), ("num_attrs", u32), ("flags", u64),
                ("attrs", LineAttribute * ATTRS_MAX), ("padding", u32 * 4)]


class LineInfoChanged(ctypes.Structure):
    _fields_ = [("info", LineInfo), ("timestamp_ns", u64), ("event_type", u32), ("padding", u32 * 5)]


class LineEvent(ctypes.Structure):
    _fields_ = [("timestamp_ns", u64), ("id", u32), ("offset", u32), ("seqno", u32),
                ("line_seqno", u32), ("padding", u32 * 6)]


# ---- v1 --------------------------------------------------------------------
V1_LINE_KERNEL = 1 << 0
V1_LINE_IS_OUT = 1 << 1
V1_LINE_ACTIVE_LOW = 1 << 2
V1_LINE_OPEN_DRAIN = 1 << 3
V1_LINE_OPEN_SOURCE = 1 << 4
V1_LINE_BIAS_PULL_UP = 1 << 5
V1_LINE_BIAS_PULL_DOWN = 1 << 6
V1_LINE_BIAS_DISABLE = 1 << 7

V1_REQUEST_INPUT = 1 << 0
V1_REQUEST_OUTPUT = 1 << 1
V1_REQUEST_ACTIVE_LOW = 1 << 2
V1_REQUEST_OPEN_DRAIN = 1 << 3
V1_REQUEST_OPEN_SOURCE = 1 << 4
V1_REQUEST_BIAS_PULL_UP = 1 << 5
V1_REQUEST_BIAS_PULL_DOWN = 1 << 6
V1_REQUEST_BIAS_DISABLE = 1 << 7

V1_EVENT_RISING = 1 << 0
V1_EVENT_FALLING = 1 << 1


class V1LineInfo(ctypes.Structure):
    _fields_ = [("line_offset", u32), ("flags", u32), ("name", ctypes.c_char * NAME),
                ("consumer", ctypes.c_char * NAME)]


class V1LineInfoChanged(ctypes.Structure):
    _fields_ = [("info", V1LineInfo), ("timestamp", u64), ("event_type", u32), ("padding", u32 * 5)]


class HandleRequest(ctypes.Structure):
    _fields_ = [("lineoffsets", u32 * LINES_MAX), ("flags", u32), ("default_values", u8 * LINES_MAX),
                ("consumer_label", ctypes.c_char * NAME), ("lines", u32), ("fd", ctypes.c_int)]


class HandleConfig(ctypes.Structure):
    _fields_ = [("flags", u32), ("default_values", u8 * LINES_MAX), ("padding", u32 * 4)]


class HandleData(ctypes.Structure):
    _fields_ = [("values", u8 * LINES_MAX)]


class EventRequest(ctypes.Structure):
    _fields_ = [("lineoffset", u32), ("handleflags", u32), ("eventflags", u32),
                ("consumer_label", ctypes.c_char * NAME), ("fd", ctypes.c_int)]


class EventData(ctypes.Structure):
    _fields_ = [("timestamp", u64), ("id", u32)]


# ---- ioctl numbers -----------------------------------------------------------
_WRITE, _READ = 1, 2


def _ioc(direction, nr, struct):
    return (direction << 30) | (ctypes.sizeof(struct) << 16) | (0xB4 << 8) | nr


GET_CHIPINFO = _ioc(_READ, 0x01, ChipInfo)
GET_LINEINFO = _ioc(_READ | _WRITE, 0x02, V1LineInfo)
GET_LINEHANDLE = _ioc(_READ | _WRITE, 0x03, HandleRequest)
GET_LINEEVENT = _ioc(_READ | _WRITE, 0x04, EventRequest)
V2_GET_LINEINFO = _ioc(_READ | _WRITE, 0x05, LineInfo)
V2_GET_LINEINFO_WATCH = _ioc(_READ | _WRITE, 0x06, LineInfo)
V2_GET_LINE = _ioc(_READ | _WRITE, 0x07, LineRequest)
HANDLE_GET_VALUES = _ioc(_READ | _WRITE, 0x08, HandleData)
HANDLE_SET_VALUES = _ioc(_READ | _WRITE, 0x09, HandleData)
HANDLE_SET_CONFIG = _ioc(_READ | _WRITE, 0x0A, HandleConfig)
GET_LINEINFO_WATCH = _ioc(_READ | _WRITE, 0x0B, V1LineInfo)
GET_LINEINFO_UNWATCH = _ioc(_READ | _WRITE, 0x0C, u32)
V2_LINE_SET_CONFIG = _ioc(_READ | _WRITE, 0x0D, LineConfig)
V2_LINE_GET_VALUES = _ioc(_READ | _WRITE, 0x0E, LineValues)
V2_LINE_SET_VALUES = _ioc(_READ | _WRITE, 0x0F, LineValues)
