"""Every fault the board can play, at every moment where it matters: during
bring-up, while idle, during a transmission, during a wait and with the
listener running. Each row names the outcome the module must show (a return
code, an exception, a wait that ends) and, once the fault is gone, the radio
must work again after close() and init().

Each moment is one test over a table; the rows are printed as they pass, so
the run shows the whole table.

The faults of one GPIO interface are rows of the other too: a board with
legacy sysfs GPIO serves the module through it, and the character device's
faults must then change nothing (and the other way round)."""
import json
import os
import sys
import threading
import time
import unittest

import Vostel
import vboard
import vtest
from test_packets import wait_until

NOT_INITIALISED = "Lora not initialized"
TX_TIMED_OUT = "Transmission timed out"
DIO0 = vboard.header(4)
ALL_FAULTS = (vboard.FAULT_NO_CHIP, vboard.FAULT_VERSION, vboard.FAULT_NO_TXDONE,
              vboard.FAULT_SPI_OPEN, vboard.FAULT_IOCTL, vboard.FAULT_EXPORT,
              vboard.FAULT_NO_EDGE_FILE, vboard.FAULT_SLOW_EXPORT, vboard.FAULT_CDEV_OPEN,
              vboard.FAULT_LINE_BUSY, vboard.FAULT_LINE_REQUEST)
SYSFS = vboard.legacy_sysfs()
# The fault that keeps any line from being taken, on the interface in use.
LINE_FAULT = vboard.FAULT_EXPORT if SYSFS else vboard.FAULT_LINE_BUSY
LONG_PACKET = bytearray(range(255))  # about 400 ms on air at the defaults

# The scripts below run in a process of their own (vtest.run_script): they
# fork, block signals or end interpreters, which the test process must not.

# A program whose listener runs when it forks. fork_child() runs `child` in
# the forked child, which reports one JSON line through a pipe and then leaves
# through sys.exit(), so the module's exit handler runs as in any program.
FORK_PRELUDE = r"""
import json, os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, 3.12 on
import Vostel, vboard
from test_packets import armed, wait_until
vboard.set_time_scale(1.0)
assert Vostel.init() == 1
got = []
calls = [0]
def on_packet():
    calls[0] += 1
    data = Vostel.receive_packet()
    if data is not None:
        got.append(bytes(data))
Vostel.on_receive(on_packet)
assert wait_until(armed)

def fork_child(child):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            res = child()
        except Exception as e:
            res = {"raised": repr(e)}
        os.write(w, (json.dumps(res) + "\n").encode())
        os.close(w)
        sys.exit(0)
    os.close(w)
    deadline = time.time() + 20
    while os.waitpid(pid, os.WNOHANG)[0] == 0:
        if time.time() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return {"hung": True}
        time.sleep(0.02)
    out = os.read(r, 65536)
    os.close(r)
    return json.loads(out.decode()) if out else {"reported": None}
"""

# The child forks while another thread holds the driver lock (a long packet
# on air): it sees no radio, leaves the parent's lines alone, and brings up
# and listens on a radio of its own.
FORK_LISTENER_RUNNING = FORK_PRELUDE + r"""
sender = threading.Thread(target=Vostel.send_packet, args=(bytearray(range(255)),))
sender.start()
time.sleep(0.1)

def child():
    res = {}
    for name, call in (("idle", Vostel.idle), ("on_receive", lambda: Vostel.on_receive(on_packet))):
        try:
            call()
            res[name] = "ran"
        except RuntimeError as e:
            res[name] = str(e)
    Vostel.close()
    res["lines"] = [vboard.line_exported(vboard.header(p)) for p in (25, 17, 4)]
    res["init"] = Vostel.init()
    if res["init"] != 1 or os.environ.get("VOSTEL_TEST_EMULATOR"):
        # qemu-user aborts the fork child of a process with threads as soon
        # as the child starts a thread, and the board starts one for a chip
        # that listens: the child's own radio cannot listen there.
        return res
    mine = []
    Vostel.on_receive(lambda: mine.append(bytes(Vostel.receive_packet() or b"")))
    res["injected"] = bool(wait_until(armed)) and vboard.inject_packet(b"child")
    wait_until(lambda: mine)
    res["got"] = [m.decode() for m in mine]
    return res

res = fork_child(child)
sender.join(10)
print(json.dumps(res))
"""

# The child leaves at once; the parent's listener must go on as before.
FORK_CHILD_EXIT = FORK_PRELUDE + r"""
child = fork_child(lambda: {})
before = calls[0]
time.sleep(0.5)
idle_calls = calls[0] - before
received = 0
for i in range(10):
    payload = ("p%d" % i).encode()
    if not (wait_until(armed, 2.0) and vboard.inject_packet(payload)
            and wait_until(lambda: payload in got, 2.0)):
        break
    received += 1
Vostel.on_receive(None)
Vostel.close()
print(json.dumps({"child": child, "idle calls": idle_calls, "received": received}))
"""

# A wait without a time-out, on a thread or inside the callable, and another
# thread that closes or brings the radio up again; or the program ends.
UNBOUNDED_WAIT = r"""
import json, os, sys, threading, time
import Vostel, vboard
from test_packets import armed, wait_until
assert Vostel.init() == 1
who, stop = @WHO@, @STOP@
ended = []
def wait():
    Vostel.wait_for_packet()
    ended.append(time.time())
if who == "a thread":
    t = threading.Thread(target=wait)
    t.daemon = True
    t.start()
else:
    entered = threading.Event()
    def on_packet():
        Vostel.receive_packet()
        entered.set()
        wait()
    Vostel.on_receive(on_packet)
    assert wait_until(armed)
    assert vboard.inject_packet(b"wake")
    assert entered.wait(10)
assert wait_until(armed)
wakeups = vboard.count("POLL_WAKEUPS")
time.sleep(0.3)
idle_wakeups = vboard.count("POLL_WAKEUPS") - wakeups
if stop == "exit":
    print(json.dumps({"idle wakeups": idle_wakeups}))
    sys.exit(0)
calls = {"close": Vostel.close, "init": Vostel.init,
         "on_receive(None)": lambda: Vostel.on_receive(None)}
started = time.time()
stopper = threading.Thread(target=calls[stop])
stopper.daemon = True
stopper.start()
stopper.join(5)
wait_until(lambda: ended, 5.0)
print(json.dumps({"idle wakeups": idle_wakeups, "stop returned": not stopper.is_alive(),
                  "wait took": ended[0] - started if ended else None}))
sys.stdout.flush()
os._exit(0)  # a thread left waiting must not hold a failing run
"""

# What the callable, a thread it starts and a program it runs have blocked;
# then a Ctrl-C from outside, with the listener running.
CALLABLE_CHILD = r"""
import json, os, subprocess, threading, time
import Vostel, vboard
from test_packets import armed, wait_until
assert Vostel.init() == 1
def blocked(status):
    for line in status.splitlines():
        if line.startswith("SigBlk:"):
            return line.split()[1]
def own_mask():
    with open("/proc/thread-self/status") as f:
        return blocked(f.read())
seen = {}
def on_packet():
    Vostel.receive_packet()
    seen["callable"] = own_mask()
    t = threading.Thread(target=lambda: seen.__setitem__("its thread", own_mask()))
    t.start()
    t.join()
    seen["its program"] = blocked(subprocess.check_output(["cat", "/proc/self/status"]).decode())
    t0 = time.time()
    subprocess.call(["timeout", "1", "sleep", "4"])
    seen["timeout 1 sleep 4 took"] = time.time() - t0
Vostel.on_receive(on_packet)
assert wait_until(armed)
assert vboard.inject_packet(b"go")
wait_until(lambda: "timeout 1 sleep 4 took" in seen, 20)
t0 = time.time()
interrupt = subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    time.sleep(10)
    interrupted = None
except KeyboardInterrupt:
    interrupted = time.time() - t0
interrupt.wait()
Vostel.on_receive(None)
Vostel.close()
print(json.dumps({"program": own_mask(), "seen": seen, "interrupted after": interrupted}))
"""

# A thread that sends a whole FIFO: with NO_TXDONE the transmission holds
# the driver lock for about a second and then times out.
HELD_SENDER = r"""
def send():
    try:
        Vostel.send_packet(bytearray(range(255)))
    except RuntimeError:  # it times out: that is the fault
        pass
sender = threading.Thread(target=send)
"""

# One thread's init() over a running radio shuts it down, and the main
# thread brings up a radio of its own and registers a callable before that
# init() is done: a transmission with NO_TXDONE holds the driver lock, and
# with it the first init(), for about a second, while the main thread keeps
# the interpreter lock (calls through PyDLL keep it, and no switch comes).
# The callable lets the interpreter lock go and takes it back, over and over.
# The first init() must not join that listener with the interpreter lock.
INIT_OVER_A_NEW_LISTENER = r"""
import ctypes, json, os, sys, threading, time
import Vostel, vboard
vboard.set_time_scale(1.0)
libc = ctypes.PyDLL(None)
board = ctypes.PyDLL(os.environ["VOSTEL_SIM_LIB"])
board.vboard_inject_packet.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_double, ctypes.c_double]
assert Vostel.init() == 1
vboard.fault(vboard.FAULT_NO_TXDONE, 1, 0)
""" + HELD_SENDER + r"""sender.start()
time.sleep(0.1)
other = {}
def other_init():
    other["init"] = Vostel.init()
first = threading.Thread(target=other_init)
first.start()
time.sleep(0.1)
if hasattr(sys, "setswitchinterval"):
    sys.setswitchinterval(1000)
else:
    sys.setcheckinterval(10 ** 9)
libc.usleep(1200000)  # the transmission gives up, the first init() gets past its shutdown
mine = Vostel.init()
calls = []
def busy():
    calls.append(Vostel.receive_packet())
    for i in range(50):
        time.sleep(0.01)
Vostel.on_receive(busy)
libc.usleep(50000)  # the listener arms
board.vboard_inject_packet(b"held", 4, 1, -60.0, 9.0)
libc.usleep(50000)  # the listener waits for the interpreter lock
time.sleep(1.0)     # which goes now
first.join(10)
sender.join(10)
vboard.fault(vboard.FAULT_NO_TXDONE, 0, 0)
Vostel.on_receive(None)
Vostel.close()
print(json.dumps({"mine": mine, "first": other.get("init"), "first returned": not first.is_alive()}))
"""

# One thread calls init() and another close(), 500 times each, while
# packets arrive: after the last close() the process holds the descriptors
# and the exported lines it held before.
INIT_AGAINST_CLOSE = r"""
import json, os, threading, time
import Vostel, vboard
vboard.set_time_scale(0.05)
def descriptors():
    return len(os.listdir("/proc/self/fd"))
# The board opens descriptors of its own the first time the chip listens and sends.
assert Vostel.init() == 1
Vostel.wait_for_packet(0)
Vostel.send_packet(b"x")
Vostel.close()
before = descriptors()
stop = threading.Event()
def inject():
    while not stop.is_set():
        vboard.inject_packet(b"ping")
        time.sleep(0.002)
def repeat(call):
    for i in range(500):
        call()
threads = [threading.Thread(target=repeat, args=(call,)) for call in (Vostel.init, Vostel.close)]
injector = threading.Thread(target=inject)
for t in threads + [injector]:
    t.start()
for t in threads:
    t.join()
stop.set()
injector.join()
Vostel.close()
print(json.dumps({"descriptors left": descriptors() - before,
                  "exported": [vboard.line_exported(vboard.header(p)) for p in (25, 17, 4)]}))
"""

# A Ctrl-C from outside while the main thread waits without a time-out:
# in its poll, or still waiting for the driver lock that a transmission on
# another thread holds (NO_TXDONE keeps it for about a second). A packet
# after 8 s ends a wait that the signal did not.
CTRL_C_DURING_A_WAIT = r"""
import json, os, subprocess, threading, time
import Vostel, vboard
stage = @STAGE@
vboard.set_time_scale(1.0)
assert Vostel.init() == 1
""" + HELD_SENDER + r"""if stage == "waiting for a transmission's lock":
    vboard.fault(vboard.FAULT_NO_TXDONE, 1, 0)
    sender.start()
    time.sleep(0.1)
import ctypes, signal
def block_sigint_on_this_thread():
    # A Ctrl-C that the kernel hands to this helper thread would leave the
    # main thread's poll asleep (as it would leave Python's own blocking
    # calls): it is the main thread's, as on a program's terminal.
    mask = (ctypes.c_ulong * (128 // ctypes.sizeof(ctypes.c_ulong)))()
    mask[0] = 1 << (signal.SIGINT - 1)
    ctypes.CDLL(None).pthread_sigmask(0, ctypes.byref(mask), None)  # SIG_BLOCK
cancelled = threading.Event()
def release_later():
    block_sigint_on_this_thread()
    if not cancelled.wait(8.0):
        vboard.drive(vboard.header(4), 1)
release = threading.Thread(target=release_later)
release.daemon = True
release.start()
t0 = time.time()
interrupt = subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    Vostel.wait_for_packet()
    interrupted = None
except KeyboardInterrupt:
    interrupted = time.time() - t0
interrupt.wait()
cancelled.set()
release.join(10)
if sender.ident is not None:
    sender.join(10)
vboard.fault(vboard.FAULT_NO_TXDONE, 0, 0)
vboard.drive(vboard.header(4), -1)
Vostel.close()
print(json.dumps({"interrupted after": interrupted}))
"""

# The callable forks; the child, on the listener's thread, brings up a
# radio of its own and waits: a quiet wait runs its time-out, and a packet
# ends the next one.
FORK_IN_THE_CALLABLE = r"""
import json, os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, 3.12 on
import Vostel, vboard
from test_packets import armed, wait_until
vboard.set_time_scale(1.0)
assert Vostel.init() == 1

def child():
    res = {}
    Vostel.close()
    res["init"] = Vostel.init()
    if res["init"] != 1 or os.environ.get("VOSTEL_TEST_EMULATOR"):
        return res  # see FORK_LISTENER_RUNNING
    t0 = time.time()
    Vostel.wait_for_packet(400)
    res["quiet wait took"] = time.time() - t0
    timer = threading.Timer(0.2, vboard.inject_packet, (b"child",))
    timer.start()
    t0 = time.time()
    Vostel.wait_for_packet(5000)
    res["packet wait took"] = time.time() - t0
    timer.join()
    res["got"] = bytes(Vostel.receive_packet() or b"").decode()
    Vostel.close()
    return res

out = {}
done = threading.Event()
def forking():
    Vostel.receive_packet()
    if done.is_set():
        return
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            res = child()
        except Exception as e:
            res = {"raised": repr(e)}
        os.write(w, (json.dumps(res) + "\n").encode())
        os._exit(0)
    os.close(w)
    data = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    out.update(json.loads(data.decode()) if data else {"reported": None})
    done.set()
Vostel.on_receive(forking)
assert wait_until(armed)
assert vboard.inject_packet(b"go")
done.wait(30)
Vostel.on_receive(None)
Vostel.close()
print(json.dumps(out))
"""

# on_receive in a subinterpreter; the program then ends with its own
# listener running.
SUBINTERPRETER = r"""
import ctypes, json, os, sys
import Vostel

def run_in_subinterp_2(code):
    # 2.7 has no helper: the C API through ctypes. The interpreter is left
    # to end with the process; ending it here would leave ctypes running
    # without a thread state.
    api = ctypes.pythonapi
    api.PyThreadState_Get.restype = ctypes.c_void_p
    api.Py_NewInterpreter.restype = ctypes.c_void_p
    api.PyThreadState_Swap.restype = ctypes.c_void_p
    api.PyThreadState_Swap.argtypes = [ctypes.c_void_p]
    api.PyRun_SimpleString.argtypes = [ctypes.c_char_p]
    # Between these calls this frame runs while the subinterpreter's thread
    # state is current; 2.7's eval loop, finding another thread state at
    # its periodic check, stops the process ("ceval: tstate mix-up"). The
    # check interval is raised so that no check falls there.
    interval = sys.getcheckinterval()
    sys.setcheckinterval(1 << 30)
    main = api.PyThreadState_Get()
    sub = api.Py_NewInterpreter()
    api.PyThreadState_Swap(main)
    if not sub:
        sys.setcheckinterval(interval)
        raise RuntimeError("Py_NewInterpreter failed")
    api.PyThreadState_Swap(sub)
    api.PyRun_SimpleString(code.encode())
    api.PyThreadState_Swap(main)
    sys.setcheckinterval(interval)

try:
    import _testcapi
    run_in_subinterp = _testcapi.run_in_subinterp
except (ImportError, AttributeError):
    if sys.version_info[0] != 2:
        print(json.dumps({"skipped": "this interpreter cannot start a subinterpreter"}))
        sys.exit(0)
    run_in_subinterp = run_in_subinterp_2
assert Vostel.init() == 1
r, w = os.pipe()
run_in_subinterp('''
import os, Vostel
try:
    Vostel.on_receive(lambda: None)
    said = "accepted"
except RuntimeError as e:
    said = str(e)
os.write(%d, said.encode())
''' % w)
os.close(w)
said = os.read(r, 1000).decode()
Vostel.on_receive(lambda: Vostel.receive_packet())
print(json.dumps({"said": said}))
"""


def note(moment, row, outcome):
    sys.stderr.write("  fault table: %-12s %-34s %s\n" % (moment, row, outcome))


def task_count(settle_to=None):
    """Threads of this process. With `settle_to`, waits (bounded) for the
    count to come down to it: an ended thread may stay listed for a moment,
    notably under an emulator."""
    deadline = time.time() + 5
    while True:
        n = len(os.listdir("/proc/self/task"))
        if settle_to is None or n <= settle_to or time.time() > deadline:
            return n
        time.sleep(0.01)


def timed(fn, *args):
    """(result or the exception raised, seconds taken)."""
    t0 = time.time()
    try:
        res = fn(*args)
    except Exception as e:  # the rows say which exception is expected
        res = e
    return res, time.time() - t0


def in_thread(fn, *args):
    box = {}

    def run():
        box["res"] = timed(fn, *args)
    t = threading.Thread(target=run)
    t.daemon = True
    t.start()
    return t, box


class FaultTable(vtest.RadioTest):

    def setUp(self):
        vtest.RadioTest.setUp(self)
        vboard.set_time_scale(1.0)  # the transmissions below must last

    def tearDown(self):
        for f in ALL_FAULTS:
            vboard.fault(f, 0, 0)
        vtest.RadioTest.tearDown(self)

    def fault(self, which, arg=0):
        vboard.fault(which, 1, arg)

    def assert_raises_message(self, res, exc, message, row):
        self.assertTrue(isinstance(res, exc), "%s: %r instead of %s" % (row, res, exc.__name__))
        self.assertEqual(str(res), message, row)

    def assert_works_again(self, row):
        """With every fault off, close() and init() give a radio that sends
        and receives."""
        for f in ALL_FAULTS:
            vboard.fault(f, 0, 0)
        Vostel.close()
        self.assertEqual(Vostel.init(), 1, row + ": init after the fault")
        self.assertEqual(Vostel.send_packet(bytearray(b"again")), None, row)
        Vostel.receive()
        self.assertTrue(vboard.inject_packet(b"back"), row + ": the chip is not in RX")
        self.assertEqual(Vostel.receive_packet(), bytearray(b"back"), row)
        Vostel.close()

    def assert_not_initialised(self, row):
        try:
            Vostel.idle()
        except RuntimeError as e:
            self.assertEqual(str(e), NOT_INITIALISED, row)
        else:
            self.fail(row + ": a guarded method ran after a failed bring-up")

    def run_rows(self, moment, rows):
        """Every row runs, on a fresh board; the failed ones are listed at
        the end. A row that cannot run here returns why."""
        failed = []
        for row, check in rows:
            Vostel.close()
            vboard.reset()
            try:
                skipped = check(row)
                self.assert_works_again(row)
            except AssertionError as e:
                failed.append(str(e))
                note(moment, row, "FAILED: %s" % e)
                continue
            note(moment, row, "skipped: %s" % skipped if skipped else "ok")
        if failed:
            self.fail("%d of %d rows failed:\n  %s" % (len(failed), len(rows), "\n  ".join(failed)))

    # ---- during bring-up ---------------------------------------------------------

    def test_during_bring_up(self):
        def refused(which, arg, code):
            def check(row):
                self.fault(which, arg)
                res, took = timed(Vostel.init)
                self.assertEqual(res, code, row)
                self.assertLess(took, 5.0, row)
                self.assert_not_initialised(row)
                # Still broken, the same again: nothing of the first try is
                # in the way (lines exported by it stay exported, as a failed
                # bring-up leaves them).
                self.assertEqual(Vostel.init(), code, row + ": second try")
            return check

        def comes_up(which, arg):
            def check(row):
                self.fault(which, arg)
                self.assertEqual(Vostel.init(), 1, row)
                self.assertEqual(Vostel.idle(), None, row)
            return check

        def on_sysfs(which, arg):
            return refused(which, arg, -1) if SYSFS else comes_up(which, arg)

        def on_cdev(which, arg):
            return comes_up(which, arg) if SYSFS else refused(which, arg, -1)

        self.run_rows("bring-up", [
            ("NO_CHIP: RegVersion reads 0", refused(vboard.FAULT_NO_CHIP, 0, -2)),
            ("VERSION 0x22", refused(vboard.FAULT_VERSION, 0x22, -2)),
            ("SPI_OPEN EACCES", refused(vboard.FAULT_SPI_OPEN, 0, -1)),
            ("IOCTL every request", refused(vboard.FAULT_IOCTL, 0, -1)),
            ("EXPORT any line", on_sysfs(vboard.FAULT_EXPORT, -1)),
            ("SLOW_EXPORT 2000 ms", on_sysfs(vboard.FAULT_SLOW_EXPORT, 2000)),
            ("SLOW_EXPORT 50 ms", comes_up(vboard.FAULT_SLOW_EXPORT, 50)),
            # Bring-up retries each line's files for at least 100 ms.
            ("SLOW_EXPORT 90 ms", comes_up(vboard.FAULT_SLOW_EXPORT, 90)),
            ("NO_TXDONE", comes_up(vboard.FAULT_NO_TXDONE, 0)),
            ("NO_EDGE_FILE any line", comes_up(vboard.FAULT_NO_EDGE_FILE, -1)),
            ("CDEV_OPEN EACCES", on_cdev(vboard.FAULT_CDEV_OPEN, 0)),
            ("LINE_BUSY: DIO0 held by another driver", on_cdev(vboard.FAULT_LINE_BUSY, DIO0)),
            ("LINE_REQUEST refused", on_cdev(vboard.FAULT_LINE_REQUEST, 0)),
        ])

    # ---- while idle ------------------------------------------------------------------

    def test_while_idle(self):
        def reads_zero(which):
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                Vostel.set_spreading_factor(9)
                self.fault(which, 0)
                self.assertEqual(Vostel.packet_available(), False, row)
                self.assertEqual(Vostel.receive_packet(), None, row)
                if hasattr(Vostel, "get_spreading_factor"):
                    self.assertEqual(Vostel.get_spreading_factor(), 0.0, row)
                    self.assertEqual(Vostel.isTransmitting(), False, row)
                # TxDone can never be read: the send gives up.
                res, took = timed(Vostel.send_packet, bytearray(b"x"))
                self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)
                self.assertLess(took, 5.0, row)
            return check

        def no_effect(which, arg, next_init=-1):
            # The descriptors are open already: a running radio is not touched.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                self.fault(which, arg)
                Vostel.send_packet(bytearray(b"still"))
                Vostel.receive()
                self.assertTrue(vboard.inject_packet(b"here"), row)
                self.assertEqual(Vostel.receive_packet(), bytearray(b"here"), row)
                # A new bring-up meets the fault.
                Vostel.close()
                self.assertEqual(Vostel.init(), next_init, row + ": init with the fault on")
            return check

        def tx_times_out(row):
            self.assertEqual(Vostel.init(), 1)
            self.fault(vboard.FAULT_NO_TXDONE)
            res, took = timed(Vostel.send_packet, bytearray(b"never done"))
            self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)
            self.assertLess(took, 5.0, row)
            # The driver gave the bus back: other calls go through at once.
            self.assertEqual(Vostel.idle(), None, row)
            if hasattr(Vostel, "isTransmitting"):
                self.assertEqual(Vostel.isTransmitting(), False, row + ": left in TX")

        def version_changes_nothing(row):
            self.assertEqual(Vostel.init(), 1)
            self.fault(vboard.FAULT_VERSION, 0x22)
            Vostel.send_packet(bytearray(b"fine"))
            Vostel.close()
            self.assertEqual(Vostel.init(), -2, row + ": a new bring-up checks it")

        self.run_rows("idle", [
            ("NO_CHIP: every read 0", reads_zero(vboard.FAULT_NO_CHIP)),
            ("IOCTL: every transfer fails", reads_zero(vboard.FAULT_IOCTL)),
            ("NO_TXDONE: send", tx_times_out),
            ("VERSION 0x22", version_changes_nothing),
            ("SPI_OPEN", no_effect(vboard.FAULT_SPI_OPEN, 0)),
            ("EXPORT", no_effect(vboard.FAULT_EXPORT, -1, -1 if SYSFS else 1)),
            ("SLOW_EXPORT 50 ms", no_effect(vboard.FAULT_SLOW_EXPORT, 50, 1)),
            ("CDEV_OPEN", no_effect(vboard.FAULT_CDEV_OPEN, 0, 1 if SYSFS else -1)),
            ("LINE_BUSY", no_effect(vboard.FAULT_LINE_BUSY, -1, 1 if SYSFS else -1)),
        ])

    # ---- during a transmission ------------------------------------------------------

    def test_during_a_transmission(self):
        def mid_packet(which):
            # The fault comes while a long packet is on the air.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                t, box = in_thread(Vostel.send_packet, LONG_PACKET)
                time.sleep(0.1)
                self.fault(which, 0)
                t.join(10)
                self.assertFalse(t.is_alive(), row + ": send_packet hung")
                res, took = box["res"]
                self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)
            return check

        def after_the_fact(which, arg):
            # Faults of the kernel interfaces cannot touch a packet under way.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                t, box = in_thread(Vostel.send_packet, LONG_PACKET)
                time.sleep(0.1)
                self.fault(which, arg)
                t.join(10)
                self.assertFalse(t.is_alive(), row + ": send_packet hung")
                self.assertEqual(box["res"][0], None, row)
            return check

        def dump_during_send(row):
            # Reading RegFifo moves the FIFO pointer: a dump that cuts into
            # the load shifts the image that goes on air, and the chip's CRC
            # covers the shifted bytes. The dump waits for the transmission.
            self.assertEqual(Vostel.init(), 1)
            vboard.set_time_scale(0.05)
            stop = threading.Event()
            dumps = [0]

            def dumper():
                while not stop.is_set():
                    Vostel.lora_dump_register()
                    dumps[0] += 1
            shifted = []
            with vtest.stdout_to_devnull():
                t = threading.Thread(target=dumper)
                t.daemon = True
                t.start()
                try:
                    # The sends start once the dump runs, so that the two
                    # meet whatever the scheduler does first.
                    self.assertTrue(wait_until(lambda: dumps[0] > 0, 30.0), row + ": the dump never ran")
                    for i in range(40):
                        payload = bytearray((i * 31 + k * 7 + 3) & 0xFF for k in range(100 + i))
                        Vostel.send_packet(payload)
                        image = bytearray(vboard.fifo_peek(a) for a in range(len(payload)))
                        if image != payload or vboard.peek(0x22) != len(payload):
                            shifted.append(i)
                finally:
                    stop.set()
                    t.join(10)
            self.assertFalse(t.is_alive(), row + ": the dump hung")
            self.assertEqual(len(shifted), 0, row + ": %d of 40 images on air not as sent, first %s"
                             % (len(shifted), shifted[:1]))

        rows = [
            ("NO_TXDONE", mid_packet(vboard.FAULT_NO_TXDONE)),
            ("NO_CHIP", mid_packet(vboard.FAULT_NO_CHIP)),
            ("IOCTL", mid_packet(vboard.FAULT_IOCTL)),
            ("VERSION 0x22", after_the_fact(vboard.FAULT_VERSION, 0x22)),
            ("NO_EDGE_FILE", after_the_fact(vboard.FAULT_NO_EDGE_FILE, -1)),
            ("SPI_OPEN", after_the_fact(vboard.FAULT_SPI_OPEN, 0)),
            ("EXPORT", after_the_fact(vboard.FAULT_EXPORT, -1)),
            ("LINE_BUSY", after_the_fact(vboard.FAULT_LINE_BUSY, -1)),
            ("LINE_REQUEST", after_the_fact(vboard.FAULT_LINE_REQUEST, 0)),
        ]
        if hasattr(Vostel, "lora_dump_register"):  # not in the Python 2.7 module
            rows.append(("dump during send", dump_during_send))
        self.run_rows("transmission", rows)

    # ---- during a wait ------------------------------------------------------------------

    def test_during_a_wait(self):
        def missing_edge(arg):
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                self.fault(vboard.FAULT_NO_EDGE_FILE, arg)
                res, took = timed(Vostel.wait_for_packet, 5000)
                self.assertEqual(res, None, row)
                self.assertLess(took, 2.0, row + ": the wait did not notice the missing edge file")
                res, took = timed(Vostel.wait_for_packet)  # no limit, and still it returns
                self.assertEqual(res, None, row)
                self.assertLess(took, 2.0, row)
            return check

        def wait_times_out(which):
            # Switched on while the wait is under way: it ends at its time-out.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                t, box = in_thread(Vostel.wait_for_packet, 400)
                time.sleep(0.1)
                self.fault(which, 0)
                t.join(10)
                self.assertFalse(t.is_alive(), row + ": the wait hung")
                res, took = box["res"]
                self.assertEqual(res, None, row)
                self.assertLess(took, 3.0, row)
            return check

        def packet_after_tx_fault(row):
            # A transmission fault does not keep a wait from its packet.
            self.assertEqual(Vostel.init(), 1)
            self.fault(vboard.FAULT_NO_TXDONE)
            t, box = in_thread(Vostel.wait_for_packet, 3000)
            time.sleep(0.1)
            self.assertTrue(vboard.inject_packet(b"during"), row)
            t.join(10)
            self.assertLess(box["res"][1], 2.5, row + ": the packet did not end the wait")
            self.assertEqual(Vostel.receive_packet(), bytearray(b"during"), row)

        # A line request selects its edge once, when it is made: no wait
        # of the character device's can miss an edge file.
        missing = [
            ("NO_EDGE_FILE on DIO0", missing_edge(DIO0)),
            ("NO_EDGE_FILE any line", missing_edge(-1)),
        ] if SYSFS else []
        self.run_rows("wait", missing + [
            ("NO_CHIP", wait_times_out(vboard.FAULT_NO_CHIP)),
            ("IOCTL", wait_times_out(vboard.FAULT_IOCTL)),
            ("NO_EDGE_FILE mid-wait", wait_times_out(vboard.FAULT_NO_EDGE_FILE)),
            ("NO_TXDONE", packet_after_tx_fault),
        ])

    # ---- with the listener running ------------------------------------------------------

    def test_with_the_listener_running(self):
        got = []

        def on_packet():
            data = Vostel.receive_packet()
            if data is not None:
                got.append(bytes(data))

        def wait_for(packets, seconds=5.0):
            deadline = time.time() + seconds
            while time.time() < deadline:
                if [p for p in packets if p in got]:
                    return True
                time.sleep(0.01)
            return False

        def listener_row(which, arg, during):
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                Vostel.wait_for_packet(0)  # the board's own threads start here
                tasks = task_count()
                del got[:]
                Vostel.on_receive(on_packet)
                time.sleep(0.05)
                self.fault(which, arg)
                during(row)
                vboard.fault(which, 0, 0)
                # A packet the callable could not read during the fault is
                # still waiting, and keeps DIO0 high: the listener sees no new
                # edge until it is read. The program reads it as a poller
                # would; then the listener carries on with the next packet.
                if Vostel.packet_available():
                    left = Vostel.receive_packet()
                    self.assertEqual(left, bytearray(b"unreadable"), row)
                Vostel.receive()
                time.sleep(0.25)
                self.assertTrue(vboard.inject_packet(b"after"), row + ": not in RX after the fault")
                self.assertTrue(wait_for([b"after"]), row + ": the listener did not recover")
                res, took = timed(Vostel.on_receive, None)
                self.assertLess(took, 2.0, row + ": stopping the listener")
                self.assertEqual(task_count(settle_to=tasks), tasks, row + ": a thread stays")
            return check

        def no_spin(row):
            polls = vboard.count(vboard.CNT_POLL)
            time.sleep(0.5)
            # A retry every 100 ms or so, not a busy loop.
            self.assertLess(vboard.count(vboard.CNT_POLL) - polls, 50, row + ": the listener spins")
            self.assertEqual(got, [], row)

        def send_times_out(row):
            res, took = timed(Vostel.send_packet, bytearray(b"no tx done"))
            self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)

        def packet_unread(row):
            # The chip takes the packet but its registers read 0: the callable
            # finds nothing, and nothing hangs.
            vboard.inject_packet(b"unreadable")
            time.sleep(0.2)
            self.assertNotIn(b"unreadable", got, row)

        def close_and_reopen(row):
            # close() with the fault on, and a new bring-up meets it.
            res, took = timed(Vostel.close)
            self.assertLess(took, 2.0, row)
            self.assertEqual(Vostel.init(), -1, row)
            vboard.fault(LINE_FAULT, 0, 0)
            self.assertEqual(Vostel.init(), 1, row)
            Vostel.on_receive(on_packet)  # registered again: close() stopped the thread

        self.run_rows("listener", [
            ("NO_EDGE_FILE: retries, no spin", listener_row(vboard.FAULT_NO_EDGE_FILE, -1, no_spin)),
            ("NO_TXDONE: send times out", listener_row(vboard.FAULT_NO_TXDONE, 0, send_times_out)),
            ("NO_CHIP: packet unreadable", listener_row(vboard.FAULT_NO_CHIP, 0, packet_unread)),
            ("IOCTL: packet unreadable", listener_row(vboard.FAULT_IOCTL, 0, packet_unread)),
            ("EXPORT or LINE_BUSY: close and init", listener_row(LINE_FAULT, -1, close_and_reopen)),
        ])


    # ---- across processes, signals and interpreters -------------------------------------

    def test_across_processes_and_interpreters(self):
        def script(source, timeout=60):
            code, out, err = vtest.run_script(source, timeout=timeout)
            self.assertEqual(code, 0, err)
            return json.loads(out.strip().splitlines()[-1])

        under_asan = vtest.UNDER_ASAN  # the plain builds run the fork rows

        def fork_listener_running(row):
            if under_asan:
                return "not under AddressSanitizer"
            res = script(FORK_LISTENER_RUNNING)
            # close() in the child releases no line of the parent's. Through
            # sysfs the child exports the same lines again and has a radio of
            # its own; a line request of the character device stays the
            # parent's, so there the child's init finds its lines busy.
            expected = {"idle": NOT_INITIALISED, "on_receive": NOT_INITIALISED,
                        "lines": [1, 1, 1], "init": 1 if SYSFS else -1}
            if SYSFS and not os.environ.get("VOSTEL_TEST_EMULATOR"):
                expected.update({"injected": True, "got": ["child"]})
            self.assertEqual(res, expected, row)

        def fork_child_exit(row):
            if under_asan:
                return "not under AddressSanitizer"
            res = script(FORK_CHILD_EXIT)
            self.assertEqual(res["child"], {}, row)
            # Nothing arrived: a spinning listener calls thousands of times.
            self.assertLess(res["idle calls"], 5, row + ": the listener spins")
            self.assertEqual(res["received"], 10, row + ": packets lost after the child left")

        def unbounded_wait(row):
            for who, stop in (("a thread", "close"), ("a thread", "init"),
                              ("the callable", "close"), ("the callable", "init"),
                              ("the callable", "on_receive(None)"), ("the callable", "exit")):
                where = "%s: %s waits, %s" % (row, who, stop)
                source = UNBOUNDED_WAIT.replace("@WHO@", repr(who)).replace("@STOP@", repr(stop))
                res = script(source, timeout=30)
                # Waiting makes no wake-ups of its own. In the callable, the
                # edge of the packet that called it may still be pending on
                # DIO0's descriptor when the wait there polls, depending on
                # how the threads ran: one wake-up, after which the wait
                # finds no packet and waits again; a wait that spins makes
                # hundreds in the 0.3 s.
                self.assertLessEqual(res["idle wakeups"], 1 if who == "the callable" else 0, where)
                if stop != "exit":
                    self.assertTrue(res["stop returned"], where + " did not return")
                    self.assertIsNotNone(res["wait took"], where + ": the wait did not end")
                    self.assertLess(res["wait took"], 2.0, where)

        def callable_child(row):
            res = script(CALLABLE_CHILD)
            seen = res["seen"]
            for who in ("callable", "its thread", "its program"):
                self.assertEqual(seen.get(who), res["program"],
                                 "%s: the %s's blocked signals" % (row, who))
            self.assertLess(seen["timeout 1 sleep 4 took"], 3.0, row + ": SIGTERM blocked")
            self.assertIsNotNone(res["interrupted after"], row + ": Ctrl-C did not reach the program")
            self.assertLess(res["interrupted after"], 5.0, row)

        def subinterpreter(row):
            res = script(SUBINTERPRETER, timeout=30)
            if "skipped" in res:
                return res["skipped"]
            self.assertEqual(res["said"], "on_receive() works in the main interpreter only", row)

        def init_over_a_new_listener(row):
            res = script(INIT_OVER_A_NEW_LISTENER, timeout=30)
            self.assertEqual(res, {"mine": 1, "first": 1, "first returned": True}, row)

        def init_against_close(row):
            res = script(INIT_AGAINST_CLOSE, timeout=120)
            self.assertEqual(res["descriptors left"], 0, row + ": descriptors leaked")
            self.assertEqual(res["exported"], [0, 0, 0], row + ": lines left exported or requested")

        def ctrl_c_during_a_wait(stage):
            def check(row):
                res = script(CTRL_C_DURING_A_WAIT.replace("@STAGE@", repr(stage)))
                took = res["interrupted after"]
                self.assertIsNotNone(took, row + ": no KeyboardInterrupt")
                # The signal comes 0.3 s in; the lock is free about a second in.
                self.assertLess(took, 3.0, row + ": the Ctrl-C waited for a packet")
                note("process", row, "KeyboardInterrupt %.0f ms after the wait began, the signal "
                     "at about 300 ms" % (took * 1000))
            return check

        def fork_in_the_callable(row):
            if under_asan:
                return "not under AddressSanitizer"
            res = script(FORK_IN_THE_CALLABLE)
            if not SYSFS:
                # A line request stays the parent's: the child's init finds its lines busy.
                self.assertEqual(res, {"init": -1}, row)
                return "the character device's lines stay the parent's"
            if os.environ.get("VOSTEL_TEST_EMULATOR"):
                return "the emulator ends a fork child that starts a thread"
            self.assertEqual(res["init"], 1, row)
            self.assertGreater(res["quiet wait took"], 0.2, row + ": the wait returned at once")
            self.assertLess(res["packet wait took"], 3.0, row + ": the packet did not end the wait")
            self.assertEqual(res["got"], "child", row)

        self.run_rows("process", [
            ("fork with the listener running", fork_listener_running),
            ("fork then child exit", fork_child_exit),
            ("close and init during an unbounded wait", unbounded_wait),
            ("the callable's child process", callable_child),
            ("the subinterpreter", subinterpreter),
            ("init() over a listener another thread started", init_over_a_new_listener),
            ("init() against close(), 500 rounds", init_against_close),
            ("Ctrl-C in a wait's poll", ctrl_c_during_a_wait("polling")),
            ("Ctrl-C while a wait waits for the lock", ctrl_c_during_a_wait("waiting for a transmission's lock")),
            ("a child forked in the callable waits", fork_in_the_callable),
        ])


if __name__ == "__main__":
    unittest.main()
