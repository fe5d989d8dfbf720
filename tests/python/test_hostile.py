"""Hostile input: seeded random calls of every method with arguments from a
wide set (wrong counts, keywords, None, floats, huge and negative integers,
text, bytes, objects whose __index__, __iter__ or buffer raises) and
bytearrays resized by another thread while they are being sent.

Only the documented exceptions may come out (TypeError, ValueError,
OverflowError, RuntimeError, BufferError, MemoryError, and what the
argument's own methods raise), the interpreter must not crash, and the radio
must work afterwards. The calls run in a child process, so that a crash is
reported with the call that caused it.

    VOSTEL_HOSTILE_SEED   seed (default 1222; the run prints it)
    VOSTEL_HOSTILE_CALLS  number of random calls (default 5000)
"""
import array
import json
import os
import random
import sys
import tempfile
import threading
import time
import unittest

import Vostel
import vboard
import vtest

SEED = int(os.environ.get("VOSTEL_HOSTILE_SEED", "1222"))
REG_FIFO = 0x00
REG_PAYLOAD_LENGTH = 0x22
CALLS = int(os.environ.get("VOSTEL_HOSTILE_CALLS", "5000"))
WIRING = {"spi_device": "/dev/spidev0.0", "cs_pin": 25, "rst_pin": 17, "irq_pin": 4}
METHODS = [
    "reset", "explicit_header_mode", "implicit_header_mode", "idle", "sleep", "receive",
    "set_tx_power", "set_frequency", "get_frequency", "set_spreading_factor",
    "get_spreading_factor", "set_bandwidth", "get_bandwidth", "set_coding_rate",
    "set_preamble_length", "set_sync_word", "enable_crc", "disable_crc", "set_pins", "init",
    "packet_rssi", "packet_snr", "close", "send_packet", "packet_available", "receive_packet",
    "on_receive", "wait_for_packet", "isTransmitting", "isReceiving", "lora_dump_register",
]
if sys.version_info[0] >= 3:
    INTEGERS = (int,)
else:
    INTEGERS = (int, long)  # noqa: F821 (Python 2.7 only)


class HostileError(Exception):
    """Raised by the hostile arguments' own methods."""


ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, BufferError, MemoryError,
           HostileError)


# ---- hostile arguments ---------------------------------------------------------

class RaisingIndex(object):
    def __index__(self):
        raise HostileError("__index__")

    def __int__(self):
        raise HostileError("__int__")


class HugeIndex(object):
    def __index__(self):
        return 2 ** 70

    __int__ = __index__


class WrongIndex(object):
    def __index__(self):
        return "not an int"

    __int__ = __index__


class RaisingIter(object):
    def __iter__(self):
        raise HostileError("__iter__")


class IterRaisesHalfway(object):
    def __iter__(self):
        yield 1
        yield 2
        raise HostileError("halfway")


class IterYieldsRaisingIndex(object):
    def __iter__(self):
        return iter([1, RaisingIndex()])


class RaisingCall(object):
    def __call__(self):
        raise HostileError("__call__")


class Text(str):
    pass


class Bytes(bytearray):
    pass


def released_view():
    m = memoryview(b"abc")
    if hasattr(m, "release"):
        m.release()  # any use raises ValueError
    return m


def on_packet_reads():
    Vostel.receive_packet()


def on_packet_raises():
    Vostel.receive_packet()
    raise HostileError("from the callable")


def pool():
    """The arguments, made afresh for each call (some are mutable)."""
    return [
        None, True, False, 0, 1, -1, 7, 12, 255, 256, 433050000, 868100000,
        2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63, 2 ** 64, -2 ** 64, 2 ** 200,
        0.0, 1.5, -7.25, float("nan"), float("inf"),
        "", "x", "/dev/spidev0.0", "/dev/null", "/no/such/spidev", "a" * 79, "a" * 80, "a" * 5000,
        "nul\0byte", u"\u00e9\u4e2d", u"\udcff", Text("/dev/spidev0.0"),
        b"", b"\x00\x01", b"x" * 255, b"y" * 256, bytearray(b"abc"), bytearray(255),
        bytearray(), Bytes(b"sub"), memoryview(b"view"), released_view(),
        array.array("i", [1, 2]), [1, 2, 3], [300], [-1], ["a"], [RaisingIndex()], (1, 2), {}, set(),
        object(), RaisingIndex(), HugeIndex(), WrongIndex(), RaisingIter(), IterRaisesHalfway(),
        IterYieldsRaisingIndex(), RaisingCall(), len, on_packet_reads, on_packet_raises,
        Vostel, Exception("x"),
    ]


KEYWORDS = ["spi_device", "cs_pin", "rst_pin", "irq_pin", "timeout", "x", ""]


def long_running(name, args, kwargs):
    """Calls that are valid but would only take long: a wait without a limit
    (a wiring changed by set_pins may leave DIO0 on a line that never
    rises) and a payload of an enormous size."""
    if kwargs:
        return False
    if name == "wait_for_packet":
        if not args:
            return True
        a = args[0]
        if len(args) == 1 and isinstance(a, INTEGERS):
            return -2 ** 31 <= a < 2 ** 31 and not 0 <= a <= 50
    if name == "send_packet" and len(args) == 1:
        a = args[0]
        return isinstance(a, INTEGERS) and 10 ** 5 < a < 2 ** 63
    return False


# How many positional arguments each method takes (set_pins up to four).
NO_ARGUMENT = set(["reset", "explicit_header_mode", "idle", "sleep", "receive", "get_frequency",
                   "get_spreading_factor", "get_bandwidth", "enable_crc", "disable_crc", "init",
                   "packet_rssi", "packet_snr", "close", "packet_available", "receive_packet",
                   "isTransmitting", "isReceiving", "lora_dump_register"])


def plausible_count(rnd, name):
    if name in NO_ARGUMENT:
        return 0
    if name == "set_pins":
        return rnd.randrange(5)
    if name == "wait_for_packet":
        return 1
    return 1


def draw_call(rnd, names):
    name = rnd.choice(names)
    values = pool()
    while True:
        # Most calls have the count the method takes, so that the values
        # reach the parser and the driver; the rest have any count.
        if rnd.random() < 0.7:
            nargs = plausible_count(rnd, name)
        else:
            nargs = rnd.choice([0, 1, 2, 3, 5])
        args = tuple(rnd.choice(values) for _ in range(nargs))
        kwargs = {}
        if rnd.random() < 0.1:
            for _ in range(rnd.choice([1, 2])):
                kwargs[rnd.choice(KEYWORDS)] = rnd.choice(values)
        if not long_running(name, args, kwargs):
            return name, args, kwargs


def describe(name, args, kwargs):
    def short(v):
        r = repr(v)
        return r if len(r) <= 40 else r[:37] + "..."
    parts = [short(a) for a in args] + ["%s=%s" % (k, short(v)) for k, v in sorted(kwargs.items())]
    return "%s(%s)" % (name, ", ".join(parts))


# ---- the child process ----------------------------------------------------------

def restore_radio():
    """A working radio on the right wiring."""
    Vostel.close()
    Vostel.set_pins(**WIRING)
    return Vostel.init()


def fifo_payload():
    """The payload of the last transmission, as the driver wrote it through
    RegFifo since the trace was cleared, and the length it set."""
    events = [e for e in vboard.trace() if e.kind == vboard.EV_REG and e.write]
    data = bytes(bytearray(e.value for e in events if e.reg == REG_FIFO))
    lengths = [e.value for e in events if e.reg == REG_PAYLOAD_LENGTH]
    return data, lengths[-1] if lengths else None


def resize_during_send(rounds):
    """One thread sends a bytearray while another resizes it. Whichever
    wins a round, its outcome must be a documented one: the send goes out,
    or it refuses a buffer emptied or grown past 255 bytes (ValueError);
    the resize goes through, or it is refused while the send holds the
    buffer (BufferError). A rewrite of the same length is no resize and is
    never refused. A packet that went out holds exactly what the
    buffer held at some moment of its send call, never a mix of two
    contents. Returns (outcomes by name, the packets that were not)."""
    seen = {}
    torn = []
    data = bytearray(b"r" * 100)
    # Every content the buffer has had, in order; a resize and its entry
    # here are one step under the lock.
    history = [bytes(data)]
    lock = threading.Lock()
    stop = threading.Event()

    def resizer():
        rnd = random.Random(SEED + 1)
        while not stop.is_set():
            with lock:
                try:
                    # Mostly sizes a packet can have, so that sends go out
                    # between the resizes; now and then one that cannot.
                    what = rnd.randrange(8)
                    if what == 0:
                        data[:] = b"z" * rnd.randrange(256, 300)
                    elif what == 1:
                        del data[:]
                    elif what < 5 and len(data) < 200:
                        data.extend(b"e" * rnd.randrange(1, 50))
                    elif what == 5:
                        # The same length: no resize, a rewrite in place.
                        data[:] = bytes(bytearray([rnd.randrange(256)])) * len(data)
                    else:
                        data[:] = bytes(bytearray([rnd.randrange(256)])) * rnd.randrange(1, 256)
                    history.append(bytes(data))
                except BufferError:
                    seen["resizer BufferError"] = seen.get("resizer BufferError", 0) + 1
            # Give the sender its turn (Python 2 switches threads rarely).
            time.sleep(0.0002)

    t = threading.Thread(target=resizer)
    t.start()
    try:
        for _ in range(rounds):
            with lock:
                first = len(history) - 1  # what the buffer holds now
            vboard.trace_clear()
            try:
                Vostel.send_packet(data)
                outcome = "sent"
            except ValueError:  # emptied or grown past 255 bytes just before
                outcome = "send ValueError"
            with lock:
                held = history[first:]
            seen[outcome] = seen.get(outcome, 0) + 1
            if outcome == "sent":
                payload, length = fifo_payload()
                if payload not in held or length != len(payload):
                    torn.append("sent %d bytes %r... (length register %s), the buffer held %s"
                                % (len(payload), payload[:8], length,
                                   ", ".join("%d x %r" % (len(h), h[:1]) for h in held)))
            elif not [h for h in held if len(h) == 0 or len(h) > 255]:
                torn.append("ValueError while the buffer held only sendable contents")
    finally:
        stop.set()
        t.join()
    return seen, torn


def child_main(seed, calls, log_path):
    rnd = random.Random(seed)
    names = [n for n in METHODS if hasattr(Vostel, n)]
    vboard.reset()
    vboard.set_time_scale(0.001)  # the slowest settings still send quickly
    restore_radio()
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    # The register dump writes to the process's standard output.
    saved_stdout = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    counts = {}
    unexpected = []
    made = 0
    try:
        for i in range(calls):
            if i % 150 == 0:
                restore_radio()  # so that the initialised paths are reached too
            name, args, kwargs = draw_call(rnd, names)
            os.write(log, ("%d %s\n" % (i, describe(name, args, kwargs))).encode("utf-8", "replace"))
            try:
                getattr(Vostel, name)(*args, **kwargs)
                outcome = "returned"
            except ALLOWED as e:
                outcome = type(e).__name__
            except Exception as e:  # anything else is a finding
                outcome = type(e).__name__
                unexpected.append("%s raised %s: %s" % (describe(name, args, kwargs), outcome, e))
            made += 1
            counts[outcome] = counts.get(outcome, 0) + 1
        os.write(log, b"resize during send\n")
        if Vostel.init() != 1:
            restore_radio()
        Vostel.on_receive(None)
        resized, torn = resize_during_send(300)
    finally:
        os.dup2(saved_stdout, 1)
        os.close(devnull)
        os.close(saved_stdout)
        os.close(log)
    # Afterwards: the radio works on the right wiring, and no listener is left.
    if Vostel.init() == 1:
        Vostel.on_receive(None)
    works = restore_radio() == 1
    # The header mode is the driver's and survives a bring-up: back to the
    # explicit header, as the packets below expect.
    if works:
        Vostel.explicit_header_mode()
    sent_ok = works and Vostel.send_packet(bytearray(b"still alive")) is None
    Vostel.receive()
    got = vboard.inject_packet(b"heard") and Vostel.receive_packet()
    Vostel.close()
    print(json.dumps({"calls": made, "counts": counts, "unexpected": unexpected,
                      "resized": resized, "torn": torn, "works": works, "sent": sent_ok,
                      "received": None if not got else bytes(got).decode("ascii"),
                      "threads": threading.active_count(),
                      "tasks": len(os.listdir("/proc/self/task"))}))


CHILD = """
import sys
import test_hostile
test_hostile.child_main(%d, %d, %r)
"""


class HostileCalls(unittest.TestCase):

    def test_random_calls_raise_only_documented_exceptions(self):
        fd, log_path = tempfile.mkstemp(suffix=".log")
        os.close(fd)
        try:
            code, out, err = vtest.run_script(CHILD % (SEED, CALLS, log_path), timeout=600)
            with open(log_path) as f:
                lines = f.read().splitlines()
        finally:
            os.unlink(log_path)
        last = lines[-1] if lines else "(before the first call)"
        self.assertEqual(code, 0, "seed %d: the child ended with %d at call %s\n%s"
                         % (SEED, code, last, err[-3000:]))
        res = json.loads(out.strip().splitlines()[-1])
        sys.stderr.write("\n  hostile input: seed %d, %d calls, outcomes %s; resize during send %s\n"
                         % (SEED, res["calls"], sorted(res["counts"].items()),
                            sorted(res["resized"].items())))
        self.assertEqual(res["calls"], CALLS)
        self.assertEqual(res["unexpected"], [], "seed %d" % SEED)
        # The run reached the driver, not only the argument checks.
        self.assertGreater(res["counts"].get("returned", 0), CALLS // 10)
        self.assertGreater(res["counts"].get("TypeError", 0), 0)
        # Each round ended in a documented way, whichever thread won it, and
        # every packet that went out was one content of the buffer, whole.
        self.assertEqual(res["resized"].get("sent", 0) + res["resized"].get("send ValueError", 0), 300)
        self.assertEqual(res["torn"], [])
        self.assertTrue(res["works"] and res["sent"], "the radio does not come up afterwards")
        self.assertEqual(res["received"], "heard")


if __name__ == "__main__":
    unittest.main()
