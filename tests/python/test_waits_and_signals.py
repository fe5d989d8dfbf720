"""Waits beside the program's other work: a wait never cuts off a packet
that is on the air, its time-out bounds the whole call, signals neither
cut it short nor freeze it, a call that has to wait for the driver lock lets
the other threads run, and a Ctrl-C ends a long transmission.

The cases with signals, forks or long transmissions run in a process of
their own (vtest.run_script), with a time-out that catches a hang.
"""
import json
import os
import signal
import threading
import time
import unittest

import Vostel
import vboard
import vtest
from test_packets import (PEER_SETTINGS, REG_OP_MODE, armed, bring_up_for_link, hexof, pattern,
                          wait_until)

NOT_INITIALISED = "Lora not initialized"
REG_IRQ_FLAGS, RX_DONE = 0x12, 0x40
MODE_MASK = 0x07
MODE_TX = 0x03
# 30 bytes at SF7 and 125 kHz: about 72 ms on air.
SHORT_PACKET = 30
PACKETS = 20


def transmitting():
    return vboard.peek(REG_OP_MODE) & MODE_MASK == MODE_TX


def script(test, source, timeout=120):
    code, out, err = vtest.run_script(source, timeout=timeout)
    test.assertEqual(code, 0, err[-3000:])
    return json.loads(out.strip().splitlines()[-1])


class ShortWaitsLoseNoPacket(vtest.RadioTest):
    """Packets of 72 ms arrive one by one from a peer while this radio waits
    in loops of short waits: each is caught, as a single long wait would."""

    def receive_all(self, catch):
        """Sends PACKETS packets from a peer, one at a time with a pause
        after each, while `catch(stop, got)` runs on a thread and appends
        the payloads it reads to `got`."""
        peer = vtest.Peer(**PEER_SETTINGS)
        try:
            bring_up_for_link(self)
            got = []
            stop = threading.Event()
            catcher = threading.Thread(target=catch, args=(stop, got))
            catcher.start()
            self.assertTrue(wait_until(armed))
            sent = [pattern(SHORT_PACKET, seq) for seq in range(PACKETS)]
            for i, payload in enumerate(sent):
                # Sent once the packet before was caught and the chip listens
                # again (reading it left the chip in standby), however long a
                # loaded machine took to bring the packet before over and run
                # the catcher: what counts is that no wait cuts a packet off.
                self.assertTrue(wait_until(lambda: len(got) >= i and armed()
                                           and not vboard.peek(REG_IRQ_FLAGS) & RX_DONE, 30.0),
                                "the packet before not caught, or not listening again")
                self.assertEqual(peer.call(op="send", hex=hexof(payload)), {"ok": True})
                time.sleep(0.06)
            time.sleep(0.2)
            stop.set()
            catcher.join(10)
            self.assertFalse(catcher.is_alive())
            return sent, got
        finally:
            peer.close()

    def test_loops_of_short_waits_and_a_wait_beside_the_listener(self):
        def wait_loop(timeout):
            def catch(stop, got):
                while not stop.is_set():
                    Vostel.wait_for_packet(timeout)
                    data = Vostel.receive_packet()
                    if data:
                        got.append(data)
            return catch

        def listener_beside_waits_of(timeout):
            def catch(stop, got):
                def on_packet():
                    data = Vostel.receive_packet()
                    if data:
                        got.append(data)
                Vostel.on_receive(on_packet)
                while not stop.is_set():
                    Vostel.wait_for_packet(timeout)
                    time.sleep(0.04)
                Vostel.on_receive(None)
            return catch

        rows = [("one long wait after another", wait_loop(5000)),
                ("a loop of 40 ms waits", wait_loop(40)),
                ("a loop of 0 ms waits", wait_loop(0)),
                ("the listener, and waits of 0 ms every 40 ms", listener_beside_waits_of(0))]
        for row, catch in rows:
            self.setUp()
            sent, got = self.receive_all(catch)
            self.assertEqual(got, sent, "%s: %d of %d caught" % (row, len(got), len(sent)))


class TheTimeOutBoundsTheWholeWait(vtest.RadioTest):
    """During another thread's 2.3 s transmission (255 bytes at SF10), a
    wait ends by its own time-out; it returns None without arming when the
    time runs out while it waits for the driver lock."""

    def test_waits_during_another_threads_send(self):
        self.bring_up()
        Vostel.set_spreading_factor(10)
        sender = threading.Thread(target=Vostel.send_packet, args=(bytearray(255),))
        sender.start()
        try:
            self.assertTrue(wait_until(transmitting))
            for timeout in (100, 0):
                start = time.time()
                self.assertIsNone(Vostel.wait_for_packet(timeout))
                took = time.time() - start
                # Generous: a wait that waits for the transmission takes 2 s or more.
                self.assertLess(took, timeout / 1000.0 + 1.0, "wait_for_packet(%d) took %.2f s"
                                % (timeout, took))
                self.assertTrue(transmitting(), "the wait armed over the transmission")
        finally:
            sender.join(30)


# A no-op handler for a signal that comes every millisecond, or once, while
# the main thread waits: a handler that returns does not end the wait on
# Python 3 (as time.sleep goes on after one); a handler that raises ends it
# with its exception. Python 2.7's own blocking calls end on a signal, and a
# wait does too.
SIGNALS_DURING_A_WAIT = r"""
import json, os, signal, threading, time
import Vostel, vboard
assert Vostel.init() == 1
out = {}
class Raised(Exception):
    pass
def nothing(signum, frame):
    pass
def raising(signum, frame):
    raise Raised()

signal.signal(signal.SIGALRM, nothing)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
t0 = time.time()
Vostel.wait_for_packet(300)
out["300 ms wait under a 1 ms timer took"] = time.time() - t0
signal.setitimer(signal.ITIMER_REAL, 0, 0)

# One signal, and a packet 300 ms later.
signal.signal(signal.SIGUSR1, nothing)
threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGUSR1)).start()
threading.Timer(0.3, vboard.inject_packet, (b"after",)).start()
t0 = time.time()
Vostel.wait_for_packet(5000)
out["unbounded wait with one signal took"] = time.time() - t0
out["packet"] = Vostel.packet_available()
Vostel.receive_packet()

signal.signal(signal.SIGALRM, raising)
signal.setitimer(signal.ITIMER_REAL, 0.05)
t0 = time.time()
try:
    Vostel.wait_for_packet(5000)
    out["raising handler"] = None
except Raised:
    out["raising handler"] = time.time() - t0
Vostel.close()
print(json.dumps(out))
"""

# A handler that forks while the main thread waits, in its poll or while
# it waits for the driver lock that another thread's transmission holds:
# the child's wait ends when the handler returns, and the child goes on
# with the program.
FORK_IN_A_HANDLER = r"""
import json, os, signal, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)
import Vostel, vboard
stage = @STAGE@
assert Vostel.init() == 1
if stage == "waiting for the lock":
    Vostel.set_spreading_factor(10)
    sender = threading.Thread(target=Vostel.send_packet, args=(bytearray(255),))
    sender.start()
    while vboard.peek(0x01) & 0x07 != 0x03:
        time.sleep(0.002)
child = []
def fork(signum, frame):
    pid = os.fork()
    child.append(pid)
signal.signal(signal.SIGALRM, fork)
signal.setitimer(signal.ITIMER_REAL, 0.1)
Vostel.wait_for_packet(1000)
if child == [0]:
    os._exit(7)
pid, status = os.waitpid(child[0], 0)
if stage == "waiting for the lock":
    sender.join()
Vostel.close()
print(json.dumps({"exited": os.WIFEXITED(status) and os.WEXITSTATUS(status),
                  "signal": os.WIFSIGNALED(status) and os.WTERMSIG(status)}))
"""

# A 1 ms signal timer during init(): the reset pulse and the settling after
# it (0.3 and 10 ms) are slept in full.
INIT_UNDER_A_SIGNAL_TIMER = r"""
import json, signal, time
import Vostel
signal.signal(signal.SIGALRM, lambda s, f: None)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
took = []
for i in range(5):
    t0 = time.time()
    assert Vostel.init() == 1
    took.append(time.time() - t0)
    Vostel.close()
signal.setitimer(signal.ITIMER_REAL, 0, 0)
print(json.dumps({"shortest init": min(took)}))
"""


class SignalsDuringAWait(unittest.TestCase):

    def test_handlers_that_return_raise_or_fork(self):
        res = script(self, SIGNALS_DURING_A_WAIT)
        if vtest.PY2:
            self.assertLess(res["300 ms wait under a 1 ms timer took"], 0.25)
        else:
            self.assertGreaterEqual(res["300 ms wait under a 1 ms timer took"], 0.29)
            self.assertGreaterEqual(res["unbounded wait with one signal took"], 0.29)
            self.assertTrue(res["packet"], "the wait did not end with the packet")
        self.assertIsNotNone(res["raising handler"], "the handler's exception was lost")
        self.assertLess(res["raising handler"], 2.0)

    def test_a_child_forked_in_a_handler_during_a_wait(self):
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            self.skipTest("a fork child can block in the allocator under AddressSanitizer")
        for stage in ("polling", "waiting for the lock"):
            res = script(self, FORK_IN_A_HANDLER.replace("@STAGE@", repr(stage)))
            self.assertEqual(res, {"exited": 7, "signal": False}, stage)

    def test_the_reset_delays_hold_through_signals(self):
        res = script(self, INIT_UNDER_A_SIGNAL_TIMER)
        self.assertGreaterEqual(res["shortest init"], 0.0103)


class ASendThatLosesTheRadio(vtest.RadioTest):
    """A send waiting for the driver lock while close() runs on another
    thread fails at once with the not-initialised error, whoever gets the
    lock first: the radio it checked is gone. Beside an init() it goes out
    on the new radio, or fails the same way while the bring-up is under
    way; no message names a reset() that the program never made."""

    def test_send_waiting_behind_a_transmission_while_the_radio_goes(self):
        rows = (("close()", Vostel.close, (NOT_INITIALISED,)),
                ("init()", Vostel.init, (NOT_INITIALISED, None)))
        for row, call, outcomes in rows:
            self.setUp()
            self.bring_up()
            Vostel.set_spreading_factor(10)
            first = threading.Thread(target=Vostel.send_packet, args=(bytearray(255),))
            first.start()
            self.assertTrue(wait_until(transmitting))
            outcome = {}

            def second():
                try:
                    Vostel.send_packet(b"late")
                    outcome["error"] = None
                except RuntimeError as e:
                    outcome["error"] = str(e)
                outcome["at"] = time.time()

            late = threading.Thread(target=second)
            late.start()
            time.sleep(0.2)  # it has passed the check and waits for the lock
            other = threading.Thread(target=call)
            other.start()
            first.join(30)
            first_done = time.time()
            late.join(60)
            other.join(30)
            self.assertIn("at", outcome, row + ": the late send did not return")
            self.assertIn(outcome["error"], outcomes, row)
            self.assertLess(outcome["at"] - first_done, 1.0, row + ": the late send polled a closed radio")


class CallsWaitingForTheDriverLock(vtest.RadioTest):
    """During another thread's 2.3 s transmission, a call that needs the
    driver lock waits for it without the interpreter lock: the other Python
    threads run meanwhile."""

    def test_other_threads_run_while_a_call_waits_behind_a_send(self):
        calls = [("packet_available", Vostel.packet_available),
                 ("receive_packet", Vostel.receive_packet),
                 ("packet_rssi", Vostel.packet_rssi),
                 ("set_frequency", lambda: Vostel.set_frequency(868100000)),
                 ("idle", Vostel.idle)]
        self.bring_up()
        Vostel.set_spreading_factor(10)
        for name, call in calls:
            sender = threading.Thread(target=Vostel.send_packet, args=(bytearray(255),))
            sender.start()
            self.assertTrue(wait_until(transmitting), name)
            ticks = []
            stop = threading.Event()

            def tick():
                while not stop.is_set():
                    ticks.append(1)
                    time.sleep(0.01)

            ticker = threading.Thread(target=tick)
            ticker.start()
            time.sleep(0.05)
            before = len(ticks)
            call()
            during = len(ticks) - before
            stop.set()
            ticker.join(10)
            sender.join(30)
            # Over a second of the transmission is left when the call begins.
            self.assertGreater(during, 20, name + ": the other threads stopped while it waited")


# A Ctrl-C while the main thread waits for the driver lock behind another
# thread's transmission (255 bytes at SF12, about 9 s), in a call of each
# kind, one after another behind the same transmission: KeyboardInterrupt,
# each while the transmission still goes on.
CTRL_C_BEHIND_A_SEND = r"""
import json, os, signal, threading, time
import Vostel, vboard
# Python leaves SIGINT ignored when it starts with it ignored (a job started
# in the background): the Ctrl-C is the program's own here.
signal.signal(signal.SIGINT, signal.default_int_handler)
assert Vostel.init() == 1
Vostel.set_spreading_factor(12)
calls = {"packet_available": Vostel.packet_available, "receive_packet": Vostel.receive_packet,
         "set_frequency": lambda: Vostel.set_frequency(868100000),
         "send_packet": lambda: Vostel.send_packet(b"second")}
out = {}
sender = threading.Thread(target=Vostel.send_packet, args=(bytearray(255),))
sender.start()
while vboard.peek(0x01) & 0x07 != 0x03:
    time.sleep(0.002)
for name in sorted(calls):
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    t0 = time.time()
    try:
        calls[name]()
        out[name] = None
    except KeyboardInterrupt:
        out[name] = {"took": time.time() - t0, "still sending": sender.is_alive()}
sender.join()
Vostel.close()
print(json.dumps(out))
"""

# A Ctrl-C, or a handler that raises another exception, during a long
# transmission (200 bytes at SF12 and 7.8 kHz, about 97 s) ends it: the
# chip is in standby, the lock free, and the next send goes out.
CTRL_C_DURING_A_SEND = r"""
import json, os, signal, threading, time
import Vostel, vboard
class Raised(Exception):
    pass
def raising(signum, frame):
    raise Raised()
signal.signal(signal.SIGUSR1, raising)
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started ignored
assert Vostel.init() == 1
out = {}
for sig, expected in ((signal.SIGINT, KeyboardInterrupt), (signal.SIGUSR1, Raised)):
    Vostel.set_spreading_factor(12)
    Vostel.set_bandwidth(7800)
    sent = []
    timer = threading.Timer(0.5, lambda: sent.append(time.time()) or os.kill(os.getpid(), sig))
    timer.start()
    row = {}
    try:
        Vostel.send_packet(bytearray(200))
    except expected:
        row["after the signal"] = time.time() - sent[0]
    timer.join()
    row["mode"] = vboard.peek(0x01)
    Vostel.set_spreading_factor(7)
    Vostel.set_bandwidth(125000)
    t0 = time.time()
    Vostel.send_packet(b"next")
    row["next send"] = time.time() - t0
    out[expected.__name__] = row
Vostel.close()
print(json.dumps(out))
"""


class CtrlCDuringASend(unittest.TestCase):

    def test_ctrl_c_while_a_call_waits_behind_a_send(self):
        res = script(self, CTRL_C_BEHIND_A_SEND)
        for name, row in sorted(res.items()):
            self.assertIsNotNone(row, name + ": no KeyboardInterrupt")
            self.assertTrue(row["still sending"], name + ": the Ctrl-C waited for the transmission")
            self.assertLess(row["took"], 3.0, name + ": the Ctrl-C came late")

    def test_a_raising_handler_ends_a_long_transmission(self):
        res = script(self, CTRL_C_DURING_A_SEND)
        for name, row in sorted(res.items()):
            self.assertIn("after the signal", row, name + ": the send did not raise")
            self.assertLess(row["after the signal"], 2.0, name)
            self.assertEqual(row["mode"], 0x81, name + ": the chip was left transmitting")
            self.assertLess(row["next send"], 2.0, name + ": the next send did not go out")


class Raised(Exception):
    pass


class WhatAReceiverSeesOfACutTransmission(vtest.RadioTest):
    """A handler that raises stops a 60-byte SF12 transmission (2.63 s on
    air, its header out after 0.66 s): a receiver that heard it begin gets
    nothing when it was cut before the header was out, and a packet that
    failed its CRC (an empty bytearray) when it was cut after."""

    def test_cut_before_and_after_the_header(self):
        def raising(signum, frame):
            raise Raised()

        old = signal.signal(signal.SIGUSR1, raising)
        settings = dict(PEER_SETTINGS, sf=12)
        try:
            # A receiver that took the cut packet as whole would have it 2.63 s
            # after the start: the wait for it ends well after that.
            for cut_at, expected in ((0.3, None), (1.5, "")):
                peer = vtest.Peer(**settings)
                try:
                    self.setUp()
                    bring_up_for_link(self)
                    Vostel.set_spreading_factor(12)
                    self.assertEqual(peer.call(op="arm"), {"ok": True})
                    timer = threading.Timer(cut_at, os.kill, (os.getpid(), signal.SIGUSR1))
                    timer.start()
                    self.assertRaises(Raised, Vostel.send_packet, pattern(60))
                    timer.join()
                    got = peer.call(op="take", timeout=4000)["hex"]
                    self.assertEqual(got, expected, "cut %.1f s in" % cut_at)
                finally:
                    peer.close()
        finally:
            signal.signal(signal.SIGUSR1, old)

if __name__ == "__main__":
    unittest.main()
