"""The listener under load: many starts and stops while packets arrive, stops
from inside the callable, four threads using the radio while the listener
runs, and a process that exits with a callback registered.

Each case runs in a subprocess with a time-out, so a deadlock is a failure
and not a hung suite. VOSTEL_STRESS_SECONDS sets how long the four threads
run (default 4 s); VOSTEL_CHAOS_SECONDS how long the six threads of the
lifecycle chaos run on each GPIO face (default 6 s, to keep CI short; run it
for 60 s before a release).
"""
import json
import os
import sys
import time
import unittest

import vboard
import vtest

STRESS_SECONDS = float(os.environ.get("VOSTEL_STRESS_SECONDS", "4"))
CHAOS_SECONDS = float(os.environ.get("VOSTEL_CHAOS_SECONDS", "6"))

PROLOGUE = r"""
import json, os, sys, threading, time
import Vostel, vboard
from test_packets import FAST, armed, thread_count, wait_until

def framed(seq):
    # A packet that tells whether it arrived intact: sequence, length, body.
    seq &= 0xFFFF
    n = 4 + seq % 200
    return bytearray([seq >> 8, seq & 0xFF, n]) + bytearray((seq * 31 + i * 7 + 3) & 0xFF for i in range(n))

def intact(data):
    data = bytearray(data)
    return len(data) >= 3 and data == framed(data[0] << 8 | data[1])

class Injector(threading.Thread):
    # Packets arrive every 2 ms; the chip takes those that come while it receives.
    def __init__(self):
        threading.Thread.__init__(self)
        self.daemon = True
        self.accepted = 0
        self.stop = threading.Event()
    def run(self):
        seq = 0
        while not self.stop.is_set():
            if vboard.inject_packet(framed(seq)):
                self.accepted += 1
            seq += 1
            time.sleep(0.002)

def start_board_threads():
    # The board's own threads start when the chip first listens and sends.
    vboard.set_time_scale(FAST)
    assert Vostel.init() == 1
    Vostel.wait_for_packet(0)
    Vostel.send_packet(b"x")
    Vostel.close()

def report(**kw):
    kw["overlaps"] = vboard.count(vboard.CNT_BUS_OVERLAPS)
    print(json.dumps(kw))
"""

CYCLES = PROLOGUE + r"""
start_board_threads()
injector = Injector()
injector.start()
base = thread_count()
calls = [0]
bad = []
def f():
    data = Vostel.receive_packet()
    calls[0] += 1
    if data is not None and not intact(data):
        bad.append(repr(bytes(data)))
leaks = awake = 0
for i in range(100):
    assert Vostel.init() == 1
    Vostel.on_receive(f)
    if i % 3 == 1:
        before = calls[0]
        wait_until(lambda: calls[0] > before, 1.0)  # close just after a call
    elif i % 3 == 2:
        time.sleep(0.003)                           # close while the listener waits
    Vostel.close()
    if vboard.peek(0x01) != 0x80:  # RegOpMode: close leaves the chip asleep
        awake += 1
    if not wait_until(lambda: thread_count() == base, 2.0):
        leaks += 1
injector.stop.set()
injector.join(10)
# Whether the injector's packets met an armed listener in the cycles above is
# the scheduler's choice; a packet given to the armed listener must reach the
# callable.
assert Vostel.init() == 1
Vostel.on_receive(f)
before = calls[0]
reached = bool(wait_until(armed, 10.0) and vboard.inject_packet(framed(4242)) and
               wait_until(lambda: calls[0] > before, 10.0))
Vostel.close()
report(cycles=i + 1, calls=calls[0], reached=reached, bad=bad, leaks=leaks, awake=awake)
"""

STOP_INSIDE = PROLOGUE + r"""
start_board_threads()
base = thread_count()
results = []
for how in ("on_receive(None)", "close()"):
    for i in range(20):
        if (how == "close()" or i == 0) and Vostel.init() != 1:
            raise SystemExit("init failed")
        state = {"calls": 0}
        def f():
            state["calls"] += 1
            state["data"] = Vostel.receive_packet()
            if how == "close()":
                Vostel.close()
            else:
                Vostel.on_receive(None)
            state["returned"] = True
        Vostel.on_receive(f)
        assert wait_until(armed), "not armed"
        assert vboard.inject_packet(framed(i))
        returned = wait_until(lambda: "returned" in state, 5.0)
        ended = wait_until(lambda: thread_count() == base, 2.0)
        chip = "RegIrqFlags 0x%02x, DIO0 %d" % (vboard.peek(0x12), vboard.line_level(vboard.header(4)))
        results.append([how, returned, ended, state["calls"], intact(state.get("data") or b""), chip])
# After both kinds of stop a new registration starts a fresh listener.
if Vostel.init() != 1:
    raise SystemExit("init failed")
got = []
Vostel.on_receive(lambda: got.append(Vostel.receive_packet()))
assert wait_until(armed)
assert vboard.inject_packet(framed(999))
fresh = wait_until(lambda: got, 5.0) and intact(got[0])
Vostel.on_receive(None)
Vostel.close()
wait_until(lambda: thread_count() == base, 5.0)  # an ended thread may linger in the listing
report(results=results, fresh=bool(fresh), threads_after=thread_count() - base)
"""

# The packet comes the moment the chip enters receive mode, before the
# listener can have begun to poll: the edge it raises must still end the wait.
ARRIVES_AS_ARMED = PROLOGUE + r"""
assert Vostel.init() == 1
missed = None
for i in range(600):
    got = []
    Vostel.on_receive(lambda: got.append(Vostel.receive_packet()))
    end = time.time() + 5
    while not armed() and time.time() < end:
        pass
    assert vboard.inject_packet(framed(i))
    if not wait_until(lambda: got, 1.0):
        missed = [i, "RegIrqFlags 0x%02x, DIO0 %d" % (vboard.peek(0x12), vboard.line_level(vboard.header(4)))]
        break
    Vostel.on_receive(None)
    Vostel.idle()  # the next listener's arming is the only way back into receive
Vostel.on_receive(None)
Vostel.close()
report(missed=missed, cycles=i + 1)
"""

FOUR_THREADS = PROLOGUE + r"""
seconds = @SECONDS@
has_readbacks = hasattr(Vostel, "get_frequency")
vboard.set_time_scale(FAST)
assert Vostel.init() == 1
Vostel.set_frequency(868000000)
Vostel.set_spreading_factor(7)
Vostel.enable_crc()
stop = threading.Event()
errors = []
counts = {"sent": 0, "set": 0, "polled": 0, "read": 0, "callback": 0}
bad = []
lock = threading.Lock()

def check_packet(data, who):
    if data is None:
        return
    with lock:
        counts[who] += 1
        if not intact(data):
            bad.append([who, repr(bytes(data))])

def on_packet():
    check_packet(Vostel.receive_packet(), "callback")

def sender(k):
    Vostel.send_packet(framed(0x8000 + k))
    counts["sent"] += 1

SETTINGS = [lambda: Vostel.set_tx_power(17), lambda: Vostel.set_frequency(868000000),
            lambda: Vostel.set_spreading_factor(7), lambda: Vostel.set_bandwidth(125000),
            lambda: Vostel.set_sync_word(0x12), Vostel.enable_crc, Vostel.receive]
def setter(k):
    SETTINGS[k % len(SETTINGS)]()
    counts["set"] += 1
    time.sleep(0.001)

def poller(k):
    if Vostel.packet_available():
        check_packet(Vostel.receive_packet(), "polled")
    time.sleep(0.001)

def reader(k):
    Vostel.packet_rssi()
    Vostel.packet_snr()
    if has_readbacks:
        values = (Vostel.get_frequency(), Vostel.get_spreading_factor(), Vostel.get_bandwidth())
        if values != (868000000.0, 7.0, 125000):
            errors.append("read back %r" % (values,))
        Vostel.isReceiving()
        Vostel.isTransmitting()
    counts["read"] += 1
    time.sleep(0.001)

def loop(body):
    k = 0
    try:
        while not stop.is_set():
            body(k)
            k += 1
    except Exception as e:
        errors.append("%s: %s: %s" % (body.__name__, type(e).__name__, e))

Vostel.on_receive(on_packet)
injector = Injector()
threads = [threading.Thread(target=loop, args=(b,)) for b in (sender, setter, poller, reader)]
injector.start()
for t in threads:
    t.start()
time.sleep(seconds)
# Each thread has gone round once at least (a generous bound: a hang), however
# the threads were scheduled meanwhile.
wait_until(lambda: all(counts[w] for w in ("sent", "set", "read")) or errors, 60.0)
stop.set()
for t in threads:
    t.join(30)
injector.stop.set()
injector.join(10)
alive = [t.name for t in threads if t.is_alive()]
# Which of the callable and the polling thread took the packets above is the
# scheduler's choice; with the others stopped, a packet given to a listener
# armed afresh must reach the callable.
Vostel.on_receive(None)
Vostel.on_receive(on_packet)
before = counts["callback"]
reached = bool(wait_until(armed, 10.0) and vboard.inject_packet(framed(4242)) and
               wait_until(lambda: counts["callback"] > before, 10.0))
Vostel.on_receive(None)
Vostel.close()
report(errors=errors, counts=counts, bad=bad, alive=alive, accepted=injector.accepted,
       reached=reached)
""".replace("@SECONDS@", repr(STRESS_SECONDS))

# A second thread calls every read-only method, without a pause, while this
# radio and a peer exchange packets both ways. Every packet must arrive as
# sent: no read may move the FIFO pointer while another thread loads or
# unloads the FIFO. Descriptor 1 goes to /dev/null for the register dump;
# the report goes to the saved one.
READ_ONLY_BESIDE_AN_EXCHANGE = PROLOGUE + r"""
import binascii
import vtest
rounds = @ROUNDS@
report_fd = os.dup(1)
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)
scale = FAST / 5
vboard.set_time_scale(scale)
settings = {"frequency": 868000000, "sf": 7}
assert Vostel.init() == 1
Vostel.set_frequency(settings["frequency"])
Vostel.set_spreading_factor(settings["sf"])
Vostel.enable_crc()
peer = vtest.Peer(env={"VOSTEL_SIM_TIME_SCALE": str(scale)}, **settings)

NAMES = ["get_frequency", "get_spreading_factor", "get_bandwidth", "isTransmitting",
         "isReceiving", "packet_rssi", "packet_snr", "packet_available", "lora_dump_register"]
methods = [getattr(Vostel, n) for n in NAMES if hasattr(Vostel, n)]
# The dump comes between any two others: a locked call waits for the end of
# a transmission, an unlocked one may come in the middle of the next load.
dump = getattr(Vostel, "lora_dump_register", lambda: None)
stop = threading.Event()
errors = []
calls = [0]

went_round = threading.Event()

def reader():
    try:
        while not stop.is_set():
            for m in methods:
                m()
                dump()
            calls[0] += 1
            went_round.set()
            time.sleep(0.0005)
    except Exception as e:
        errors.append("%s: %s" % (type(e).__name__, e))
    went_round.set()

def hexof(data):
    return binascii.hexlify(bytes(data)).decode("ascii")

bad = []
missing = []
def check(direction, seq, sent, got):
    if got is None:
        missing.append([direction, seq])
    elif bytearray(got) != sent:
        bad.append([direction, seq, intact(got)])

t = threading.Thread(target=reader)
t.start()
# The exchange starts once the reader is under way, so that the two run side
# by side whatever the scheduler does first.
went_round.wait(60)
try:
    for seq in range(rounds):
        out = framed(seq)
        assert peer.call(op="arm") == {"ok": True}
        Vostel.send_packet(out)
        h = peer.call(op="take", timeout=5000)["hex"]
        check("to the peer", seq, out, None if h is None else binascii.unhexlify(h))
        back = framed(0x8000 + seq)
        # Receive mode by a call that waits for the driver lock as long as
        # the reader holds it (a wait of 0 ms would not arm then).
        Vostel.receive()
        assert peer.call(op="send", hex=hexof(back)) == {"ok": True}
        wait_until(Vostel.packet_available, 5.0)
        check("from the peer", seq, back, Vostel.receive_packet())
finally:
    stop.set()
    t.join(30)
    peer.close()
Vostel.close()
os.write(report_fd, (json.dumps({"packets": 2 * rounds, "bad": bad, "missing": missing,
                                 "errors": errors, "calls": calls[0], "methods": len(methods),
                                 "alive": t.is_alive(),
                                 "overlaps": vboard.count(vboard.CNT_BUS_OVERLAPS)}) + "\n").encode())
""".replace("@ROUNDS@", "500")

# The process ends without close(), with the callback registered.
EXIT = PROLOGUE + r"""
import atexit
situation = @SITUATION@
assert Vostel.init() == 1
entered = threading.Event()
def f():
    Vostel.receive_packet()
    entered.set()
    if situation == "inside the callable":
        time.sleep(1.0)
injector = Injector()
def stop_injecting():
    injector.stop.set()
    if injector.ident is not None:  # started
        injector.join(10)
# Registered before the module's own exit handler, so it runs after it:
# packets go on arriving while the listener is stopped, and the injector
# ends before the interpreter tears its modules down under it (2.7).
atexit.register(stop_injecting)
Vostel.on_receive(f)
assert wait_until(armed)
if situation == "packets arriving":
    injector.start()
    assert entered.wait(10)
elif situation == "inside the callable":
    assert vboard.inject_packet(b"last")
    assert entered.wait(10)
print("exiting")
"""


# One thread registers callables over and over while another brings the
# radio up and down: no listener may outlive a close(), and none may call
# the callable while the radio is down.
REGISTER_WHILE_CLOSING = PROLOGUE + r"""
vboard.reset()
Vostel.init()
Vostel.wait_for_packet(0)  # the board's own threads start here
Vostel.close()
base = thread_count()
down = threading.Event()
calls_while_down = [0]
def f():
    if down.is_set():
        calls_while_down[0] += 1
stop = threading.Event()
def registrar():
    while not stop.is_set():
        try:
            Vostel.on_receive(f)
        except RuntimeError:  # not initialised at that moment
            pass
t = threading.Thread(target=registrar)
t.start()
leaks = 0
for i in range(50):
    down.clear()
    Vostel.init()
    time.sleep(0.002)
    Vostel.close()
    down.set()
    if not wait_until(lambda: thread_count() == base + 1, 2.0):
        leaks += 1
stop.set()
t.join()
time.sleep(0.3)  # a listener left behind would call f in the meantime
report(leaks=leaks, calls_while_down=calls_while_down[0], threads=thread_count() - base)
"""


# Beside the chaos: packets of 72 ms arrive one by one from a peer while the
# main thread loops over short waits under a 1 ms signal timer, and two
# threads call the getters and setters that take the driver lock. Every
# packet is caught, as a single long wait would catch it.
SHORT_WAITS_UNDER_SIGNALS = PROLOGUE + r"""
import random, signal
def listening_with_nothing_unread():
    # Receiving, and the packet before read: one sent while it still waits
    # would overwrite it in the FIFO, however the waits went.
    return armed() and not vboard.peek(0x12) & 0x40
import vtest
from test_packets import PEER_SETTINGS, bring_up_for_link, hexof, pattern
class Test(object):
    def assertEqual(self, a, b):
        assert a == b, (a, b)
peer = vtest.Peer(**PEER_SETTINGS)
bring_up_for_link(Test())
signal.signal(signal.SIGALRM, lambda s, f: None)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
stop = threading.Event()
got = []
errors = []
def busy():
    while not stop.is_set():
        try:
            Vostel.packet_available()
            Vostel.packet_rssi()
            Vostel.set_sync_word(0x12)
        except Exception as e:
            errors.append("%s: %s" % (type(e).__name__, e))
        time.sleep(random.random() * 0.002)
def waits():
    while not stop.is_set():
        Vostel.wait_for_packet(random.choice((0, 5, 20, 50)))
        data = Vostel.receive_packet()
        if data:
            got.append(hexof(data))
threads = [threading.Thread(target=busy) for i in range(2)]
for t in threads:
    t.start()
sent = []
catcher = threading.Thread(target=waits)
catcher.start()
assert wait_until(armed)
for seq in range(20):
    # Each is sent once the packet before was caught and the chip listens
    # again (reading it left the chip in standby), however long a loaded
    # machine took to bring the packet before over and run the catcher: what
    # is checked is that no wait cuts a packet off, not how fast it schedules.
    if not wait_until(lambda: len(got) >= seq and listening_with_nothing_unread(), 30.0):
        errors.append("packet %d not caught, or not listening again after it" % (seq - 1))
    sent.append(hexof(pattern(30, seq)))
    answer = peer.call(op="send", hex=sent[-1])
    if answer != {"ok": True}:
        errors.append("peer: %r" % (answer,))
    time.sleep(0.06)
time.sleep(0.2)
stop.set()
for t in threads + [catcher]:
    t.join(30)
signal.setitimer(signal.ITIMER_REAL, 0, 0)
alive = sum(t.is_alive() for t in threads + [catcher])
peer.close()
Vostel.close()
report(alive=alive, errors=errors[:5], lost=[p for p in sent if p not in got],
       twice=len(got) - len(set(got)))
sys.stdout.flush()
os._exit(0)
"""


# Six threads call init, close, wait_for_packet, on_receive, send_packet and
# the getters at random while packets arrive. Every packet read must be one
# that was sent, intact, and read once.
CHAOS = PROLOGUE + r"""
import random
seconds = @SECONDS@
def descriptors():
    return len(os.listdir("/proc/self/fd"))
start_board_threads()
before = descriptors()
stop = threading.Event()
lock = threading.Lock()
seen = {}
bad = []
errors = []
calls = {}

def take(data):
    if not data:
        return
    with lock:
        if not intact(data):
            bad.append(repr(bytes(data)))
            return
        seq = data[0] << 8 | data[1]
        seen[seq] = seen.get(seq, 0) + 1

def f():
    take(Vostel.receive_packet())

def getters():
    Vostel.packet_available()
    Vostel.packet_rssi()
    Vostel.packet_snr()
    if hasattr(Vostel, "get_frequency"):
        Vostel.get_frequency()
        Vostel.isReceiving()
        Vostel.isTransmitting()

def wait():
    Vostel.wait_for_packet(random.choice((0, 5, 50)))
    take(Vostel.receive_packet())

CALLS = {"init": Vostel.init, "close": Vostel.close, "wait_for_packet": wait,
         "on_receive": lambda: Vostel.on_receive(random.choice((f, f, None))),
         "send_packet": lambda: Vostel.send_packet(framed(0x8000 + random.randrange(0x1000))),
         "getters": getters}
NAMES = sorted(CALLS)

def chaos():
    while not stop.is_set():
        name = random.choice(NAMES)
        try:
            CALLS[name]()
        except RuntimeError as e:
            # Not initialised at that moment (closed, or being brought up):
            # any other message names something that did not happen.
            if str(e) != "Lora not initialized":
                errors.append("%s: RuntimeError: %s" % (name, e))
        except Exception as e:
            errors.append("%s: %s: %s" % (name, type(e).__name__, e))
        with lock:
            calls[name] = calls.get(name, 0) + 1
        time.sleep(random.random() * 0.002)

injector = Injector()
threads = [threading.Thread(target=chaos) for i in range(6)]
for t in threads + [injector]:
    t.daemon = True
    t.start()
time.sleep(seconds)
stop.set()
for t in threads:
    t.join(30)
alive = sum(t.is_alive() for t in threads)
injector.stop.set()
injector.join(10)
Vostel.close()
report(alive=alive, errors=errors[:5], bad=bad[:5], calls=calls, read=sum(seen.values()),
       twice=[s for s, n in seen.items() if n > 1][:5], accepted=injector.accepted,
       descriptors_left=descriptors() - before,
       exported=[vboard.line_exported(vboard.header(p)) for p in (25, 17, 4)])
sys.stdout.flush()
os._exit(0)  # a thread left hanging must not hold up the report
""".replace("@SECONDS@", repr(CHAOS_SECONDS))


class ListenerUnderLoad(unittest.TestCase):

    def run_ok(self, source, timeout=120):
        code, out, err = vtest.run_script(source, timeout=timeout)
        self.assertEqual(code, 0, err)
        return json.loads(out.strip().splitlines()[-1])

    def test_100_cycles_of_register_and_close_while_packets_arrive(self):
        res = self.run_ok(CYCLES)
        self.assertEqual(res["cycles"], 100)
        self.assertEqual(res["leaks"], 0, "a listener thread outlived close()")
        self.assertTrue(res["reached"], "a packet to the armed listener did not reach the callable")
        self.assertEqual(res["overlaps"], 0)
        self.assertEqual(res["awake"], 0, "close() left the chip out of sleep")
        self.assertEqual(len(res["bad"]), 0, "%d of %d packets read were not intact, first %s"
                         % (len(res["bad"]), res["calls"], res["bad"][:1]))

    def test_no_listener_outlives_a_close_racing_a_registration(self):
        res = self.run_ok(REGISTER_WHILE_CLOSING)
        self.assertEqual(res["leaks"], 0, "a listener thread outlived close()")
        self.assertEqual(res["calls_while_down"], 0, "the callable was called with the radio down")
        self.assertEqual(res["threads"], 0)

    def test_stops_from_inside_the_callable(self):
        res = self.run_ok(STOP_INSIDE)
        self.assertEqual(len(res["results"]), 40)
        for how, returned, ended, calls, intact, chip in res["results"]:
            # A packet the chip holds (RxDone 0x40, DIO0 high) with no call made
            # is an edge the listener missed.
            self.assertEqual(calls, 1, "%s: the callable was called %d times; %s" % (how, calls, chip))
            self.assertTrue(returned, "%s from inside the callable did not return" % how)
            self.assertTrue(ended, "the listener did not end after %s from inside" % how)
            self.assertTrue(intact, how)
        self.assertTrue(res["fresh"], "no fresh listener after the stops")
        self.assertEqual(res["threads_after"], 0)
        self.assertEqual(res["overlaps"], 0)

    def test_a_packet_that_arrives_as_the_listener_arms_is_not_missed(self):
        res = self.run_ok(ARRIVES_AS_ARMED)
        self.assertIsNone(res["missed"], "cycle %s: the listener missed the packet's edge; %s"
                          % tuple(res["missed"] or ("", "")))
        self.assertEqual(res["cycles"], 600)

    def test_four_threads_use_the_radio_while_the_listener_runs(self):
        res = self.run_ok(FOUR_THREADS, timeout=STRESS_SECONDS + 120)
        self.assertEqual(res["alive"], [], "threads still running: deadlock")
        self.assertEqual(res["errors"], [])
        self.assertEqual(res["overlaps"], 0)
        counts = res["counts"]
        for who in ("sent", "set", "read"):
            self.assertGreater(counts[who], 0, who)
        self.assertTrue(res["reached"], "a packet to the armed listener did not reach the callable")
        self.assertEqual(len(res["bad"]), 0, "%d of %d packets read were not intact, first %s"
                         % (len(res["bad"]), counts["callback"] + counts["polled"], res["bad"][:1]))

    def test_read_only_methods_beside_a_1000_packet_exchange(self):
        res = self.run_ok(READ_ONLY_BESIDE_AN_EXCHANGE, timeout=300)
        self.assertFalse(res["alive"], "the reading thread hung")
        self.assertEqual(res["errors"], [])
        self.assertGreater(res["calls"], 0)
        self.assertEqual(res["overlaps"], 0)
        self.assertEqual(len(res["bad"]), 0, "%d of %d packets arrived corrupted, first %s"
                         % (len(res["bad"]), res["packets"], res["bad"][:1]))
        self.assertEqual(res["missing"], [])

    def test_lifecycle_chaos_on_both_gpio_faces(self):
        # The board's own face first; a legacy sysfs board runs the
        # character device's too.
        faces = [("sysfs" if vboard.legacy_sysfs() else "character device", {})]
        if vboard.legacy_sysfs():
            faces.append(("character device", {"VOSTEL_SIM_GPIO_SYSFS": "0"}))
        for face, env in faces:
            code, out, err = vtest.run_script(CHAOS, timeout=CHAOS_SECONDS + 120, env=env)
            self.assertEqual(code, 0, "%s: %s" % (face, err[-3000:]))
            res = json.loads(out.strip().splitlines()[-1])
            sys.stderr.write("  chaos, %s: %r\n" % (face, res))
            self.assertEqual(res["alive"], 0, face + ": threads hung")
            self.assertEqual(res["errors"], [], face)
            self.assertEqual(res["bad"], [], face + ": packets read not as sent")
            self.assertEqual(res["twice"], [], face + ": packets read twice")
            self.assertEqual(len(res["calls"]), 6, face + ": %r" % res["calls"])
            self.assertEqual(res["descriptors_left"], 0, face + ": descriptors left after the last close()")
            self.assertEqual(res["exported"], [0, 0, 0], face + ": lines left after the last close()")
            code, out, err = vtest.run_script(SHORT_WAITS_UNDER_SIGNALS, timeout=120, env=env)
            self.assertEqual(code, 0, "%s: %s" % (face, err[-3000:]))
            res = json.loads(out.strip().splitlines()[-1])
            self.assertEqual(res["alive"], 0, face + ": short waits: threads hung")
            self.assertEqual(res["errors"], [], face + ": short waits")
            self.assertEqual(res["lost"], [], face + ": packets lost by loops of short waits")
            self.assertEqual(res["twice"], 0, face + ": packets read twice")

    def test_a_process_exits_promptly_with_a_callback_registered(self):
        for situation in ("listener waiting", "inside the callable", "packets arriving"):
            start = time.time()
            code, out, err = vtest.run_script(EXIT.replace("@SITUATION@", repr(situation)),
                                               timeout=60)
            elapsed = time.time() - start
            self.assertEqual((code, out.strip(), err), (0, "exiting", ""),
                             "%s: %r" % (situation, (code, out.strip(), err[-3000:])))
            self.assertLess(elapsed, 15.0, situation)


if __name__ == "__main__":
    unittest.main()
