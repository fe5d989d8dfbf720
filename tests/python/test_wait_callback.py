"""Waiting for packets and receive callbacks: the reception wait, the
listener thread behind on_receive, and stopping it without a deadlock.

Cases that could hang the interpreter run in a subprocess with a time-out.
"""
import json
import os
import sys
import threading
import time
import unittest

import Vostel
import vboard
import vtest
from test_packets import (DIO0_PIN, FAST, IRQ_MASK_RX_ONLY, MODE_RX_CONTINUOUS,
                          PEER_SETTINGS, REG_DIO_MAPPING_1, REG_IRQ_FLAGS, REG_IRQ_FLAGS_MASK,
                          REG_OP_MODE, RadioTest, armed, bring_up_for_link, hexof, pattern,
                          thread_count, wait_until)


def armed_state():
    return (vboard.peek(REG_OP_MODE), vboard.peek(REG_IRQ_FLAGS_MASK),
            vboard.peek(REG_DIO_MAPPING_1))


ARMED = (MODE_RX_CONTINUOUS, IRQ_MASK_RX_ONLY, 0x00)


def pending_state():
    """For a failure message: a packet the chip holds with DIO0 high but no
    call made means the listener missed the edge."""
    return "RegIrqFlags 0x%02x, DIO0 %d" % (vboard.peek(REG_IRQ_FLAGS), vboard.line_level(DIO0_PIN))


def start_board_threads():
    """The board starts threads of its own the first time the chip listens
    and transmits; start them before counting the listener's."""
    vboard.set_time_scale(FAST)
    Vostel.wait_for_packet(0)
    Vostel.send_packet(b"x")
    Vostel.idle()


class Recorder(object):
    """A callable for on_receive that reads each packet and keeps it."""

    def __init__(self, read=True):
        self.read = read
        self.got = []

    def __call__(self):
        self.got.append(Vostel.receive_packet() if self.read else None)


def deliver(test, payload, recorder):
    """A packet arrives once the listener has armed the chip; waits until
    `recorder` has been called for it."""
    n = len(recorder.got)
    test.assertTrue(wait_until(armed), "the listener did not arm the chip")
    test.assertTrue(vboard.inject_packet(payload))
    test.assertTrue(wait_until(lambda: len(recorder.got) > n),
                    "the callable was not called; " + pending_state())


class ReceptionWait(RadioTest):

    def test_timed_waits_arm_the_chip_and_let_other_threads_run(self):
        # (timeout in ms, least and most seconds it may take)
        cases = [(0, 0.0, 2.0), (250, 0.24, 5.0)]
        self.bring_up()
        for timeout, least, most in cases:
            Vostel.idle()
            vboard.poke(REG_IRQ_FLAGS_MASK, 0x00)
            vboard.poke(REG_DIO_MAPPING_1, 0xC0)
            start = time.time()
            res = Vostel.wait_for_packet(timeout)
            elapsed = time.time() - start
            self.assertIsNone(res)
            self.assertTrue(least <= elapsed < most, (timeout, elapsed))
            self.assertEqual(armed_state(), ARMED, timeout)
            self.assertFalse(Vostel.packet_available())
        # A thread of this interpreter ends a long wait with a packet: it can
        # run only while the wait has let the interpreter lock go.
        Vostel.idle()

        def deliver():
            if wait_until(armed, 10.0):
                vboard.inject_packet(b"from a thread")

        sender = threading.Thread(target=deliver)
        sender.start()
        start = time.time()
        Vostel.wait_for_packet(20000)
        elapsed = time.time() - start
        sender.join(10)
        self.assertTrue(Vostel.packet_available(), "the wait held the interpreter lock")
        self.assertLess(elapsed, 15.0, "the wait held the interpreter lock")
        self.assertEqual(Vostel.receive_packet(), bytearray(b"from a thread"))

    def test_unbounded_wait_ends_when_a_peer_sends(self):
        peer = vtest.Peer(**PEER_SETTINGS)
        try:
            bring_up_for_link(self)
            payload = pattern(33)
            ended = threading.Event()

            def wait():
                Vostel.wait_for_packet()
                ended.set()

            waiter = threading.Thread(target=wait)
            waiter.daemon = True
            waiter.start()
            self.assertTrue(wait_until(armed))
            self.assertFalse(ended.wait(0.2), "the wait ended with nothing on air")
            self.assertEqual(peer.call(op="send", hex=hexof(payload)), {"ok": True})
            if not ended.wait(10):
                vboard.drive(DIO0_PIN, 1)  # let the waiting thread go before failing
                waiter.join(5)
                vboard.drive(DIO0_PIN, -1)
                self.fail("wait_for_packet() did not return for the peer's packet")
            self.assertEqual(armed_state(), ARMED)
            self.assertTrue(Vostel.packet_available())
            self.assertEqual(Vostel.receive_packet(), payload)
        finally:
            peer.close()

    def test_wake_up_descriptors_of_waits_are_gone_after_close(self):
        # Waits keep their wake-up descriptors for the next ones while the
        # radio is up; close() leaves none behind, also of a wait it ended,
        # and the next bring-up's waits are not woken by that ending.
        self.bring_up()
        start_board_threads()
        Vostel.close()
        fds = len(os.listdir("/proc/self/fd"))
        self.bring_up()
        for _ in range(3):
            Vostel.wait_for_packet(1)
        waiter = threading.Thread(target=Vostel.wait_for_packet)
        waiter.start()
        self.assertTrue(wait_until(armed))
        time.sleep(0.01)  # into its poll
        Vostel.close()
        waiter.join(5.0)
        self.assertFalse(waiter.is_alive(), "close() did not end the wait")
        self.assertEqual(len(os.listdir("/proc/self/fd")), fds)
        self.bring_up()
        start = time.time()
        Vostel.wait_for_packet(200)
        self.assertGreaterEqual(time.time() - start, 0.19)
        Vostel.close()
        self.assertEqual(len(os.listdir("/proc/self/fd")), fds)

    def test_a_timeout_the_target_cannot_hold_is_refused_before_arming(self):
        self.bring_up()
        for timeout in (2 ** 31, -2 ** 31 - 1, 2 ** 64):
            vboard.trace_clear()
            with self.assertRaises(OverflowError) as cm:
                Vostel.wait_for_packet(timeout)
            self.assertEqual(str(cm.exception), vtest.TARGET_OVERFLOW, timeout)
            self.assertEqual(vboard.trace(), [], timeout)

    def test_guarded_before_init(self):
        for call in (lambda: Vostel.wait_for_packet(0), lambda: Vostel.on_receive(None),
                     lambda: Vostel.on_receive(Recorder())):
            with self.assertRaises(RuntimeError) as cm:
                call()
            self.assertEqual(str(cm.exception), "Lora not initialized")


class Callbacks(RadioTest):

    def test_200_packets_from_a_peer_reach_the_callback_in_order_and_intact(self):
        peer = vtest.Peer(env={"VOSTEL_SIM_TIME_SCALE": str(FAST)}, **PEER_SETTINGS)
        try:
            bring_up_for_link(self)
            vboard.set_time_scale(FAST)
            rec = Recorder()
            Vostel.on_receive(rec)
            sent = [pattern(1 + (i * 37) % 255, i) for i in range(200)]
            for i, payload in enumerate(sent):
                # The next packet goes out once the listener is back in receive.
                self.assertTrue(wait_until(armed), "not re-armed after packet %d" % i)
                self.assertEqual(peer.call(op="send", hex=hexof(payload)), {"ok": True})
                self.assertTrue(wait_until(lambda: len(rec.got) > i),
                                "packet %d not delivered; %s" % (i, pending_state()))
            Vostel.on_receive(None)
            self.assertEqual(len(rec.got), 200)
            for i, (want, got) in enumerate(zip(sent, rec.got)):
                self.assertEqual(got, want, "packet %d" % i)
        finally:
            peer.close()

    def test_a_callable_that_does_not_read_is_called_once_for_each_packet(self):
        self.bring_up()
        rec = Recorder(read=False)
        Vostel.on_receive(rec)
        for i, payload in enumerate((b"first", b"second", b"third")):
            deliver(self, payload, rec)
            # The listener drops what the callable left: no second call for
            # it, no listener spinning on its flags, and the next packet
            # still raises an edge.
            time.sleep(0.2)
            self.assertEqual(len(rec.got), i + 1, "called again for %r, left unread" % payload)
            self.assertFalse(Vostel.packet_available(), payload)

    def test_the_callable_runs_on_one_thread_from_call_to_call(self):
        # Every call is made on the listener thread, as one Python thread:
        # what the callable keeps in a threading.local is there at its next
        # call, and the thread is the same thread object each time.
        self.bring_up()
        mine = threading.local()
        seen = []

        class Counting(Recorder):
            def __call__(self):
                mine.calls = getattr(mine, "calls", 0) + 1
                seen.append((mine.calls, threading.current_thread()))
                Recorder.__call__(self)

        rec = Counting()
        Vostel.on_receive(rec)
        for n in range(3):
            deliver(self, pattern(4, n), rec)
        Vostel.on_receive(None)
        self.assertEqual([calls for calls, _ in seen], [1, 2, 3])
        self.assertTrue(all(t is seen[0][1] for _, t in seen))

    def test_replacing_and_refusing_registrations(self):
        self.bring_up()
        f, g = Recorder(), Recorder()
        rf, rg = sys.getrefcount(f), sys.getrefcount(g)
        Vostel.on_receive(f)
        Vostel.on_receive(f)  # the same callable again: still one reference
        self.assertEqual(sys.getrefcount(f), rf + 1)
        deliver(self, b"to f", f)
        Vostel.on_receive(g)
        self.assertEqual((sys.getrefcount(f), sys.getrefcount(g)), (rf, rg + 1))
        deliver(self, b"to g", g)
        with self.assertRaises(RuntimeError) as cm:
            Vostel.on_receive(42)
        self.assertEqual(str(cm.exception), "Parameter for on_receive() must be callable")
        self.assertEqual(sys.getrefcount(g), rg + 1)
        deliver(self, b"still g", g)
        self.assertEqual(f.got, [bytearray(b"to f")])
        self.assertEqual(g.got, [bytearray(b"to g"), bytearray(b"still g")])
        Vostel.on_receive(None)
        self.assertEqual(sys.getrefcount(g), rg)

    def test_one_listener_thread_and_what_close_keeps(self):
        self.bring_up()
        start_board_threads()
        base = thread_count()
        f, g = Recorder(), Recorder()
        rf = sys.getrefcount(f)
        Vostel.on_receive(None)  # nothing registered: no thread
        self.assertEqual(thread_count(), base)
        Vostel.on_receive(f)
        Vostel.on_receive(g)
        Vostel.on_receive(f)
        self.assertEqual(thread_count(), base + 1)
        deliver(self, b"one", f)
        Vostel.on_receive(None)
        self.assertTrue(wait_until(lambda: thread_count() == base, 2.0), "listener left running")
        self.assertEqual(sys.getrefcount(f), rf)
        # close stops the listener but keeps the callable until on_receive changes it.
        Vostel.on_receive(f)
        Vostel.close()
        self.assertTrue(wait_until(lambda: thread_count() == base, 2.0))
        self.assertEqual(sys.getrefcount(f), rf + 1)
        self.assertEqual(Vostel.init(), 1)
        self.assertEqual(thread_count(), base)
        Vostel.on_receive(None)
        self.assertEqual(sys.getrefcount(f), rf)
        Vostel.on_receive(f)  # a fresh listener after the new init
        deliver(self, b"two", f)
        self.assertEqual(f.got, [bytearray(b"one"), bytearray(b"two")])

    @unittest.skipUnless(vboard.legacy_sysfs(), "sysfs only: a line request selects its edge once, "
                         "so no wait of the character device fails on a missing edge file")
    def test_a_failing_wait_pauses_instead_of_spinning(self):
        self.bring_up()
        rec = Recorder()
        vboard.fault(vboard.FAULT_NO_EDGE_FILE, 1, -1)
        Vostel.on_receive(rec)
        time.sleep(0.5)
        # A listener that re-arms without pause calls thousands of times here.
        self.assertLess(len(rec.got), 25)
        polls = vboard.count("POLL")
        vboard.fault(vboard.FAULT_NO_EDGE_FILE, 0, -1)
        # Recovered: the listener waits on DIO0 again, and a packet wakes it.
        self.assertTrue(wait_until(lambda: vboard.count("POLL") > polls), "no wait on DIO0")
        deliver(self, b"after the fault", rec)
        self.assertTrue(wait_until(lambda: bytearray(b"after the fault") in rec.got))


class APacketAlreadyWaiting(RadioTest):
    """A packet that came while nobody waited keeps RxDone set, and with it
    DIO0 high: no rising edge comes for it, nor for any packet after it. A
    wait or a listener that arms then ends at once; a wait leaves the packet
    for receive_packet, and every later packet arrives as usual."""

    def leave_a_packet_waiting(self, how, payload):
        if how == "after on_receive(None)":
            Vostel.on_receive(Recorder())
            self.assertTrue(wait_until(armed))
            Vostel.on_receive(None)  # the chip stays in receive
        else:
            Vostel.receive()
        self.assertTrue(vboard.inject_packet(payload), how)
        if how == "held by a send":
            Vostel.send_packet(b"out")  # unloads the packet before loading its own
        self.assertTrue(Vostel.packet_available(), how)

    def test_a_wait_or_a_listener_arming_over_it_ends_at_once(self):
        hows = ("after receive()", "after on_receive(None)", "held by a send")
        for how in hows:
            for taker in ("wait_for_packet(3000)", "wait_for_packet()", "a callable"):
                where = "%s, then %s" % (how, taker)
                vboard.reset()
                self.bring_up()
                vboard.set_time_scale(FAST)
                self.leave_a_packet_waiting(how, b"waiting")
                if taker == "a callable":
                    rec = Recorder()
                    Vostel.on_receive(rec)
                    self.assertTrue(wait_until(lambda: rec.got), where + ": not called; " + pending_state())
                    for later in (b"later 1", b"later 2", b"later 3"):
                        deliver(self, later, rec)
                    Vostel.on_receive(None)
                    self.assertEqual(rec.got, [bytearray(b"waiting"), bytearray(b"later 1"),
                                               bytearray(b"later 2"), bytearray(b"later 3")], where)
                else:
                    timeout = 3000 if "3000" in taker else -1
                    waiter = threading.Thread(target=Vostel.wait_for_packet, args=(timeout,))
                    waiter.daemon = True
                    start = time.time()
                    waiter.start()
                    waiter.join(5)
                    took = time.time() - start
                    if waiter.is_alive():
                        vboard.drive(DIO0_PIN, 1)  # let the waiting thread go before failing
                        waiter.join(5)
                        vboard.drive(DIO0_PIN, -1)
                    self.assertLess(took, 1.5, where + ": the wait ran on with a packet waiting")
                    self.assertEqual(armed_state(), ARMED, where)
                    self.assertEqual(Vostel.receive_packet(), bytearray(b"waiting"), where)
                    # The next packet ends the next wait, as any would.
                    t = threading.Timer(0.1, vboard.inject_packet, (b"next",))
                    t.start()
                    Vostel.wait_for_packet(3000)
                    t.join()
                    self.assertEqual(Vostel.receive_packet(), bytearray(b"next"), where)
                Vostel.close()


# Runs in a subprocess: a callable that raises is called again for every
# packet, and each exception is reported once, as one nobody can catch: on
# Python 3 to sys.unraisablehook (a recording hook for the first two, the
# interpreter's own, which prints, for the third), on 2.7 on stderr with its
# traceback. Nothing surfaces in the main thread.
RAISING_CALLABLE = r"""
import json, sys, time
import Vostel, vboard
from test_packets import armed, wait_until
Vostel.init()
got = []
hooked = []
def f():
    got.append(bytes(Vostel.receive_packet()))
    raise ValueError("from the callable %d" % len(got))
def hook(unraisable):
    hooked.append([unraisable.exc_type.__name__, str(unraisable.exc_value),
                   unraisable.exc_traceback is not None, unraisable.object is f])
if hasattr(sys, "unraisablehook"):
    sys.unraisablehook = hook
Vostel.on_receive(f)
for i in range(3):
    if i == 2 and hasattr(sys, "unraisablehook"):
        sys.unraisablehook = sys.__unraisablehook__
    assert wait_until(armed)
    assert vboard.inject_packet(b"p%d" % i)
    assert wait_until(lambda: len(got) > i)
time.sleep(0.2)  # the report of the last one follows the call
Vostel.packet_available()
x = [1, 2, 3][1]
Vostel.on_receive(None)
Vostel.close()
print(json.dumps({"got": [g.decode() for g in got], "exc": repr(sys.exc_info()[1]), "hooked": hooked}))
"""

# Runs in a subprocess: a stop (on_receive(None) or close()) while the
# listener is inside the callable, or waiting for the interpreter lock that
# the stopping thread holds. {stop} is the statement that stops.
STOP_WHILE_BUSY = r"""
import ctypes, json, os, sys, threading, time
import Vostel, vboard
from test_packets import armed, wait_until
situation = {situation!r}
Vostel.init()
entered = threading.Event()
log = []
def f():
    log.append("read " + repr(bytes(Vostel.receive_packet() or b"")))
    entered.set()
    if situation == "callable running":
        time.sleep(0.3)             # needs the interpreter lock to come back
        Vostel.packet_available()   # and a driver call on the way out
    log.append("returned")
Vostel.on_receive(f)
assert wait_until(armed)
if situation == "listener waiting":
    log.append("stopping")
    started = time.time()
elif situation == "callable running":
    assert vboard.inject_packet(b"busy")
    assert entered.wait(10)
    log.append("stopping")
else:
    # Hold the interpreter lock from the packet's arrival to the stop, so the
    # listener is left waiting for it.
    if hasattr(sys, "setswitchinterval"):
        sys.setswitchinterval(1000)
    else:
        sys.setcheckinterval(10 ** 9)
    board = ctypes.PyDLL(os.environ["VOSTEL_SIM_LIB"])  # calls that keep the lock
    board.vboard_inject_packet.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.c_double, ctypes.c_double]
    board.vboard_count.restype = ctypes.c_uint64
    wakeups = board.vboard_count(vboard.CNT_POLL_WAKEUPS)
    assert board.vboard_inject_packet(b"held", 4, 1, -60.0, 9.0) == 1
    end = time.time() + 5
    while board.vboard_count(vboard.CNT_POLL_WAKEUPS) == wakeups and time.time() < end:
        pass
    assert board.vboard_count(vboard.CNT_POLL_WAKEUPS) > wakeups, "the listener did not wake"
    end = time.time() + 0.1
    while time.time() < end:
        pass
    log.append("stopping")
{stop}
log.append("stopped")
if situation == "listener waiting":
    log.append("in %.1f s" % round(time.time() - started, 1))
print(json.dumps({{"log": log}}))
"""


# Runs in a subprocess: with the address space capped, the listener's stack
# cannot be mapped and the thread cannot be created.
THREAD_FAILS = r"""
import json, resource, sys
import Vostel, vboard
from test_packets import armed, wait_until
assert Vostel.init() == 1
def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
got = []
def f():
    got.append(bytes(Vostel.receive_packet()))
refs = sys.getrefcount(f)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1 << 20), hard))
try:
    Vostel.on_receive(f)
    error = None
except RuntimeError as e:
    error = str(e)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
held = sys.getrefcount(f) - refs
Vostel.on_receive(None)  # nothing to stop, nothing to join
Vostel.on_receive(f)
assert wait_until(armed)
assert vboard.inject_packet(b"later")
wait_until(lambda: got, 5.0)
Vostel.on_receive(None)
Vostel.close()
print(json.dumps({"error": error, "held": held, "got": [g.decode() for g in got]}))
"""


class StoppingTheListener(unittest.TestCase):

    def run_ok(self, source):
        code, out, err = vtest.run_script(source, timeout=60)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")
        return json.loads(out.strip().splitlines()[-1])

    def test_an_exception_from_the_callable_is_reported_once_and_the_listener_goes_on(self):
        code, out, err = vtest.run_script(RAISING_CALLABLE, timeout=60)
        self.assertEqual(code, 0, err)
        res = json.loads(out.strip().splitlines()[-1])
        self.assertEqual((res["got"], res["exc"]), (["p0", "p1", "p2"], "None"))
        printed = 3 if vtest.PY2 else 1  # the rest went to the recording hook
        if not vtest.PY2:
            self.assertEqual(res["hooked"], [["ValueError", "from the callable %d" % n, True, True]
                                             for n in (1, 2)])
        self.assertEqual(err.count("Traceback (most recent call last):"), printed, err)
        self.assertEqual(err.count("Exception ignored in: <function f"), printed, err)
        for n in range(4 - printed, 4):
            self.assertEqual(err.count("ValueError: from the callable %d" % n), 1, err)
        self.assertIn('raise ValueError("from the callable %d" % len(got))', err)

    @unittest.skipIf(os.environ.get("VOSTEL_TEST_EMULATOR"),
                     "the emulator does not enforce the address-space limit that makes "
                     "the thread fail")
    def test_a_listener_that_cannot_start_leaves_no_registration(self):
        res = self.run_ok(THREAD_FAILS)
        self.assertTrue(res["error"], "on_receive did not report the failed thread")
        self.assertIn("thread", res["error"])
        self.assertEqual(res["held"], 0, "the binding kept the callable of a failed registration")
        self.assertEqual(res["got"], ["later"])

    def test_a_stop_waits_for_the_listener_without_deadlock(self):
        for stop in ("Vostel.on_receive(None)", "Vostel.close()"):
            for situation in ("listener waiting", "callable running",
                              "listener waiting for the lock"):
                log = self.run_ok(STOP_WHILE_BUSY.format(stop=stop, situation=situation))["log"]
                where = (stop, situation)
                if situation == "listener waiting":
                    # The stop wakes the listener: it takes effect at once,
                    # not at the next packet (a generous bound, not a figure).
                    self.assertEqual(log[:2], ["stopping", "stopped"], where)
                    self.assertLess(float(log[2].split()[1]), 2.0, where)
                elif situation == "callable running":
                    # The stop returned only once the running callable had.
                    self.assertEqual(log, ["read %r" % b"busy", "stopping", "returned", "stopped"],
                                     where)
                elif stop == "Vostel.close()":
                    # close keeps the registration: the waiting call goes ahead
                    # (what it reads depends on how far close has got).
                    self.assertEqual([x.split(" ")[0] for x in log],
                                     ["stopping", "read", "returned", "stopped"], where)
                else:
                    # on_receive(None) cleared the callable before the listener got in.
                    self.assertEqual(log, ["stopping", "stopped"], where)


if __name__ == "__main__":
    unittest.main()
