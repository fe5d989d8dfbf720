"""One group of measurements, run by bench/run in a process of its own with
the virtual board preloaded (LD_PRELOAD, and VOSTEL_SIM_LIB for
tests/python/vboard.py). Prints one JSON object on its last line.

  measure.py GROUP --driver vostel --module-dir DIR [--short] [--n N]
  measure.py GROUP --driver peer [--short] [--n N]

  access       register access and packets: device calls, CPU, accesses
  listener     the idle listener, the DIO0-to-callable delay, how soon a
               stop ends a wait without time-out (vostel only)
  syscalls     marked stretches for a run under strace: N register reads,
               N reception waits, N callable calls (vostel only)
  reads        N register reads and nothing else, for a run under callgrind
  sends        N sends of --size bytes and nothing else, for callgrind

bench/run starts it with -I, so that neither this directory nor the
environment's PYTHONPATH decides what is imported: the module comes from
--module-dir alone, the peer from this directory by name, the board's API
from tests/python. Every result names the module file it measured.

CPU times are those of the calling thread (time.thread_time): the driver's
work runs there, while the board's own threads (the timer that ends a
transmission's airtime, the reader of the air) are the test bench, not the
driver. The listener's idle cost is taken for the whole process. Register
accesses are counted from the board's register trace.
"""

import gc
import itertools
import json
import os
import resource
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))
import vboard as board  # noqa: E402

SIZES = (1, 16, 64, 255)
TIME_SCALE = 1e-6  # a 255-byte packet's airtime becomes a fraction of a microsecond
FIFO_SIZE = SIZES[-1]  # the longest packet
REG_OP_MODE = 0x01
MODE_TX = 0x83
MODE_RX_CONTINUOUS = 0x85
# The board's counters of calls on its device files, by kind.
CALL_KINDS = ("LSEEK", "WRITE", "IOCTL", "READ", "OPEN", "CLOSE", "POLL")
COUNTERS = CALL_KINDS + ("DEVICE_CALLS", "POLL_WAKEUPS")
# What a run under strace looks for: a stat of a path that does not exist.
MARK = "/vostel-bench-mark"


class Plan(object):
    """How much to measure in one process; the short form keeps CI well under
    a minute. bench/run runs several such processes and takes medians."""

    def __init__(self, short, n, size):
        self.repeats = 3 if short else 5
        self.reads = 5000 if short else 10000  # register reads per run
        self.sends = 20 if short else 50       # packets per size and run
        self.receives = 20 if short else 50
        self.idle_s = 1.0 if short else 5.0
        self.latency_packets = 300 if short else 1000
        self.stops = 10 if short else 50
        self.n = n  # reads, waits, calls of the syscalls and reads groups
        self.size = size  # bytes of each send of the sends group


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])


def percentile(values, p):
    """Nearest rank."""
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


def payload(size):
    return bytes(bytearray((7 * i + 1) & 0xFF for i in range(size)))


def counts():
    return dict((name, board.count(name)) for name in COUNTERS)


def register_accesses():
    """(thread, reg, value, write) of every register access in the board's
    trace."""
    return [(e.thread, e.reg, e.value, e.write) for e in board.trace() if e.kind == board.EV_REG]


def traced_accesses():
    """Register accesses in the trace since it was cleared; refuses a trace
    that overflowed (it keeps the newest events only)."""
    size = board.trace_size()
    if size >= TRACE_MAX:
        raise RuntimeError("the board's trace overflowed (%d events): measure less per run" % size)
    return len(register_accesses())


def calls_per_access(operation):
    """Runs `operation` once and returns what its register accesses cost on
    the device files: accesses (from the board's trace) and the calls of each
    kind, in total and by kind."""
    board.trace_clear()
    before = counts()
    operation()
    after = counts()
    accesses = traced_accesses()
    calls = dict((k, after[k] - before[k]) for k in CALL_KINDS)
    total = after["DEVICE_CALLS"] - before["DEVICE_CALLS"]
    return {"accesses": accesses, "device_calls": total, "by_kind": calls}


def accesses_to_tx(send, data):
    """Register accesses of one send of `data` up to and including its write
    of TX mode."""
    board.trace_clear()
    send(data)
    for i, (_, reg, value, write) in enumerate(register_accesses()):
        if write and reg == REG_OP_MODE and value == MODE_TX:
            return i + 1
    raise RuntimeError("a send of %d bytes never entered TX mode" % len(data))


def cpu_per_call(operation, n):
    """One run: `operation` called `n` times. Thread CPU time of one call in
    microseconds, and register accesses per call (board trace)."""
    board.trace_clear()
    t0 = time.thread_time()
    for _ in range(n):
        operation()
    t1 = time.thread_time()
    return {"cpu_us": (t1 - t0) / n * 1e6, "accesses": float(traced_accesses()) / n}


def clock_cost():
    """Thread CPU of one empty thread_time() pair, subtracted from timings of
    single calls."""
    n = 20000
    t0 = time.thread_time()
    for _ in range(n):
        time.thread_time()
    return (time.thread_time() - t0) / n * 1e6


def receive_cost(enter_rx, receive, data, n, overhead_us):
    """One run: `n` packets of `data` received, each injected after the chip
    was put in RX; only the receive is timed, and only its accesses counted."""
    total = 0.0
    accesses = 0
    for _ in range(n):
        enter_rx()
        if not board.inject_packet(data):
            raise RuntimeError("the chip was not listening for the injected packet")
        board.trace_clear()
        t0 = time.thread_time()
        got = receive()
        t1 = time.thread_time()
        accesses += traced_accesses()
        total += t1 - t0
        if got is None or bytes(got) != data:
            raise RuntimeError("received %r instead of the %d bytes injected" % (got, len(data)))
    return {"cpu_us": max(0.0, total / n * 1e6 - overhead_us), "accesses": float(accesses) / n}


def access_and_packets(plan, drv):
    """The figures shared by the module and the peer: the device calls of an
    access, the accesses of a send up to TX, and lists of timed runs. The
    runs of different figures are interleaved, so that a spell of a busy
    machine spoils a run of each rather than every run of one."""
    out = {"sizes": list(SIZES), "fifo_size": FIFO_SIZE}
    out["read_calls"] = calls_per_access(drv.single_read)
    out["fifo_calls"] = calls_per_access(lambda: drv.send(payload(FIFO_SIZE)))
    if out["read_calls"]["accesses"] < 1:
        raise RuntimeError("the single read made no register access")
    data = dict((size, payload(size)) for size in SIZES)
    drv.send(data[1])  # what bring-up left unknown is known from the first send on
    out["to_tx"] = dict((str(size), accesses_to_tx(drv.send, data[size])) for size in SIZES)
    overhead = clock_cost()
    out["read"] = []
    out["send"] = dict((str(size), []) for size in SIZES)
    out["receive"] = dict((str(size), []) for size in SIZES)
    for _ in range(plan.repeats):
        out["read"].append(cpu_per_call(drv.single_read, plan.reads))
        for size in SIZES:
            out["send"][str(size)].append(cpu_per_call(lambda: drv.send(data[size]), plan.sends))
            out["receive"][str(size)].append(
                receive_cost(drv.enter_rx, drv.receive, data[size], plan.receives, overhead))
    return out


def fresh_board():
    board.reset()
    board.set_time_scale(TIME_SCALE)


class Driver(object):
    """The operations measured, of the module or of the peer."""

    def __init__(self, name, module, single_read, send, enter_rx, receive, init, close):
        self.name, self.module = name, module
        self.single_read, self.send, self.enter_rx, self.receive = single_read, send, enter_rx, receive
        self.init, self.close = init, close

    def identity(self):
        return {"driver": self.name, "module": os.path.realpath(self.module.__file__),
                "python": sys.executable, "version": "%d.%d" % sys.version_info[:2],
                "board": os.path.realpath(os.environ["VOSTEL_SIM_LIB"])}


def vostel(module_dir):
    sys.path.insert(0, module_dir)
    import Vostel

    def init():
        res = Vostel.init()
        if res != 1:
            raise RuntimeError("Vostel.init() returned %r" % (res,))

    return Driver("vostel", Vostel, Vostel.isReceiving, Vostel.send_packet, Vostel.receive,
                  Vostel.receive_packet, init, Vostel.close)


def peer(_module_dir):
    sys.path.insert(0, HERE)
    import spidev_peer as p

    def init():
        version = p.init()
        if version != 0x12:
            raise RuntimeError("the peer read chip version 0x%02x" % version)

    return Driver("peer", p, p.is_receiving, p.send_packet, p.receive, p.receive_packet, init, p.close)


def measure_access(plan, drv):
    fresh_board()
    drv.init()
    out = access_and_packets(plan, drv)
    drv.close()
    return out


def thread_cpu_clock(tid):
    """The CPU clock of another thread of this process, by its kernel id
    (Linux: CPUCLOCK_SCHED of a thread, as pthread_getcpuclockid makes it)."""
    return ((~tid) << 3) | 6


def wait_until(predicate, timeout_s, what):
    deadline = time.time() + timeout_s
    while not predicate():
        if time.time() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.0002)


def wait_listening(polls_before):
    """Until the listener has armed the chip (continuous receive) and entered
    the poll of its wait after `polls_before` polls: a packet that came
    earlier would raise DIO0 before the wait, and no edge would be seen."""
    wait_until(lambda: board.count("POLL") > polls_before and
               board.peek(REG_OP_MODE) == MODE_RX_CONTINUOUS, 5.0, "the listener to wait")


def start_listener(Vostel, callable_):
    polls = board.count("POLL")
    Vostel.on_receive(callable_)
    wait_listening(polls)


def listener_thread_id():
    """Kernel id of the thread that armed the chip last: the listener, when
    the trace was cleared before it started."""
    accesses = register_accesses()
    if not accesses or accesses[-1][0] == threading.get_native_id():
        return None
    return accesses[-1][0]


def idle_listener(Vostel, plan):
    calls = [0]

    def on_packet():
        calls[0] += 1
        Vostel.receive_packet()

    board.trace_clear()
    start_listener(Vostel, on_packet)
    time.sleep(0.05)
    tid = listener_thread_id()
    clock = thread_cpu_clock(tid) if tid else None
    try:
        thread0 = time.clock_gettime(clock) if clock is not None else None
    except (OSError, OverflowError):
        clock = thread0 = None
    c0 = counts()
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    w0 = time.perf_counter()
    time.sleep(plan.idle_s)
    w1 = time.perf_counter()
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    c1 = counts()
    thread1 = time.clock_gettime(clock) if clock is not None else None
    Vostel.on_receive(None)
    return {
        "seconds": w1 - w0,
        "wakeups": c1["POLL_WAKEUPS"] - c0["POLL_WAKEUPS"],
        "polls": c1["POLL"] - c0["POLL"],
        "device_calls": c1["DEVICE_CALLS"] - c0["DEVICE_CALLS"],
        "callbacks": calls[0],
        "process_cpu_s": (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime),
        "listener_cpu_s": (thread1 - thread0) if thread0 is not None else None,
    }


def callback_delay(Vostel, plan):
    """Delay from the board raising DIO0 (the injection, which raises it at
    once) to the first statement of the Python callable."""
    size = 16
    data = payload(size)
    state = {"start": 0.0, "polls": 0, "ok": True}
    done = threading.Event()

    def on_packet():
        state["start"] = time.perf_counter()
        got = Vostel.receive_packet()
        state["ok"] = got is not None and bytes(got) == data
        state["polls"] = board.count("POLL")  # before the listener waits again
        done.set()

    start_listener(Vostel, on_packet)
    delays = []
    missed = 0
    for _ in range(plan.latency_packets):
        done.clear()
        t0 = time.perf_counter()
        if not board.inject_packet(data):
            missed += 1
        elif not done.wait(10.0):
            raise RuntimeError("the callable was not called within 10 s of a packet")
        else:
            if not state["ok"]:
                raise RuntimeError("the callable did not receive the injected packet")
            delays.append((state["start"] - t0) * 1e6)
        wait_listening(state["polls"])  # re-armed before the next packet
    Vostel.on_receive(None)
    return {"size": size, "packets": len(delays), "missed": missed, "median_us": median(delays),
            "p99_us": percentile(delays, 99), "max_us": max(delays)}


def ended_waits(Vostel, plan):
    """From a stop to the return of a wait without time-out that it ends:
    close() ending one on another thread, and on_receive(None) ending one
    inside the callable. In milliseconds."""
    out = {}
    for how in ("close", "on_receive(None)"):
        took = []
        for _ in range(plan.stops):
            if Vostel.init() != 1:
                raise RuntimeError("Vostel.init() failed")
            ended = []
            entered = threading.Event()

            def wait():
                Vostel.wait_for_packet()
                ended.append(time.perf_counter())

            def on_packet():
                Vostel.receive_packet()
                entered.set()
                wait()

            if how != "close":
                start_listener(Vostel, on_packet)
            polls = board.count("POLL")
            if how == "close":
                threading.Thread(target=wait).start()
            elif not board.inject_packet(b"in") or not entered.wait(10.0):
                raise RuntimeError("the callable was not called")
            wait_until(lambda: board.count("POLL") > polls, 5.0, "the wait to begin")
            time.sleep(0.001)  # from its poll call into the kernel's wait
            t0 = time.perf_counter()
            if how == "close":
                Vostel.close()
            else:
                Vostel.on_receive(None)
            wait_until(lambda: ended, 5.0, "the wait to end")
            took.append((ended[0] - t0) * 1e3)
            Vostel.close()
        out[how] = {"median_ms": median(took), "max_ms": max(took), "stops": len(took)}
    return out


def waiting_packet_delay(Vostel, plan):
    """Delay from on_receive(f) to the first statement of f when a packet was
    already waiting (RxDone set, DIO0 high): one arming, no edge."""
    data = payload(16)
    delays = []
    for _ in range(max(1, plan.latency_packets // 4)):
        Vostel.receive()
        if not board.inject_packet(data):
            raise RuntimeError("the chip did not take the packet")
        called = []
        done = threading.Event()

        def on_packet():
            called.append(time.perf_counter())
            Vostel.receive_packet()
            done.set()

        t0 = time.perf_counter()
        Vostel.on_receive(on_packet)
        if not done.wait(10.0):
            raise RuntimeError("the callable was not called for a packet already waiting")
        delays.append((called[0] - t0) * 1e6)
        Vostel.on_receive(None)
    return {"packets": len(delays), "median_us": median(delays), "max_us": max(delays)}


def unread_packets_cpu(Vostel, plan):
    """The listener while its callable leaves every packet unread: packets
    arrive every 10 ms; the listener's CPU, and calls per packet taken."""
    calls = [0]

    def on_packet():
        calls[0] += 1

    board.trace_clear()
    start_listener(Vostel, on_packet)
    tid = listener_thread_id()
    clock = thread_cpu_clock(tid) if tid else None
    try:
        cpu0 = time.clock_gettime(clock) if clock is not None else None
    except (OSError, OverflowError):
        clock = cpu0 = None
    taken = 0
    w0 = time.perf_counter()
    while time.perf_counter() - w0 < plan.idle_s:
        taken += 1 if board.inject_packet(b"unread") else 0
        time.sleep(0.01)
    w1 = time.perf_counter()
    cpu1 = time.clock_gettime(clock) if clock is not None else None
    Vostel.on_receive(None)
    return {"seconds": w1 - w0, "taken": taken, "calls": calls[0],
            "listener_cpu_s": (cpu1 - cpu0) if cpu0 is not None else None}


CATCH_SETTINGS = {"frequency": 868100000, "sf": 7}
CATCH_SIZE = 30  # bytes: about 72 ms on air at SF7 and 125 kHz
CATCH_GAP_S = 0.06  # after each packet, long enough to read it and wait again


class Sender(object):
    """A radio in another process on this board's air (tests/python/peer.py),
    sending at real airtime: a board of its own, as another machine's."""

    def __init__(self, module_dir):
        tests = os.path.join(os.path.dirname(HERE), "tests", "python")
        env = dict((k, v) for k, v in os.environ.items() if k not in ("VOSTEL_SIM_SHARE", "VOSTEL_SIM_BOARD_SEGMENT"))
        env["PYTHONPATH"] = os.pathsep.join([module_dir, tests])
        self.proc = subprocess.Popen([sys.executable, os.path.join(tests, "peer.py"), json.dumps(CATCH_SETTINGS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     universal_newlines=True)
        if json.loads(self.proc.stdout.readline()).get("init") != 1:
            raise RuntimeError("the sending radio did not come up")

    def send(self, data):
        self.proc.stdin.write(json.dumps({"op": "send", "hex": data.hex()}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline()) == {"ok": True}

    def close(self):
        self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
        self.proc.stdin.flush()
        self.proc.wait(10)


def caught_by_waits(Vostel, plan):
    """Packets of 72 ms arriving one by one from another process: how many a
    loop of wait_for_packet(50) catches, and how many a single long wait
    after another does."""
    Vostel.set_frequency(CATCH_SETTINGS["frequency"])
    Vostel.set_spreading_factor(CATCH_SETTINGS["sf"])
    Vostel.enable_crc()
    sender = Sender(os.path.dirname(os.path.abspath(Vostel.__file__)))
    packets = 10 if plan.repeats == 3 else 20
    out = {"packets": packets}
    try:
        for label, timeout in (("loop of 50 ms waits", 50), ("long waits", 10000)):
            got = []
            stop = threading.Event()

            def catch():
                while not stop.is_set():
                    Vostel.wait_for_packet(timeout)
                    data = Vostel.receive_packet()
                    if data:
                        got.append(bytes(data))

            catcher = threading.Thread(target=catch)
            catcher.start()
            sent = 0
            for seq in range(packets):
                sent += sender.send(bytes((seq + i) & 0xFF for i in range(CATCH_SIZE)))
                time.sleep(CATCH_GAP_S)
            time.sleep(0.2)
            stop.set()
            board.inject_packet(b"end")  # ends a long wait still in progress
            catcher.join(20)
            out[label] = {"sent": sent, "caught": len([g for g in got if len(g) == CATCH_SIZE])}
    finally:
        sender.close()
    return out


def measure_listener(plan, drv):
    Vostel = drv.module
    fresh_board()
    drv.init()
    out = {"idle": idle_listener(Vostel, plan), "delay": callback_delay(Vostel, plan),
           "waiting": waiting_packet_delay(Vostel, plan), "unread": unread_packets_cpu(Vostel, plan),
           "catch": caught_by_waits(Vostel, plan)}
    Vostel.close()
    out["stops"] = ended_waits(Vostel, plan)
    return out


def mark(what, edge, tid=threading.get_native_id()):
    """A stat that fails, seen by strace: "<MARK>/<what>/<edge>/<thread id>"
    (of the main thread, the one that marks)."""
    try:
        os.stat("%s/%s/%s/%d" % (MARK, what, edge, tid))
    except OSError:
        pass


def marked(what, operation, n):
    mark(what, "begin")
    for _ in range(n):
        operation()
    mark(what, "end")


def measure_syscalls(plan, drv):
    """Stretches for strace, each between marks: `n` register reads, `n`
    reception waits that time out, and `n` packets through the listener to a
    callable. The listener's thread is named in the result; the register
    accesses of each stretch are counted from the trace."""
    Vostel = drv.module
    fresh_board()
    drv.init()
    out = {"n": plan.n}
    for _ in range(plan.n):  # the trace and the interpreter have grown to their size
        drv.single_read()
    board.trace_clear()
    marked("reads", drv.single_read, plan.n)
    out["read_accesses"] = traced_accesses()
    c0 = counts()
    marked("waits", lambda: Vostel.wait_for_packet(1), plan.n)
    c1 = counts()
    # Each file the board opens or closes is an eventfd of its own made or
    # closed: not the driver's.
    out["wait_board_fd_calls"] = (c1["OPEN"] - c0["OPEN"]) + (c1["CLOSE"] - c0["CLOSE"])
    done = threading.Event()
    state = {"polls": 0}

    def on_packet():
        Vostel.receive_packet()
        state["polls"] = board.count("POLL")
        done.set()

    board.trace_clear()
    start_listener(Vostel, on_packet)
    out["listener_tid"] = listener_thread_id()

    def packet():
        done.clear()
        if not board.inject_packet(b"syscalls") or not done.wait(10.0):
            raise RuntimeError("a packet did not reach the callable")
        wait_listening(state["polls"])

    c0 = counts()
    marked("callable", packet, plan.n)
    # The driver's polls on the board's files, as the board counts them (the
    # board's own polls, which strace shows too, are not among them).
    out["callable_polls"] = counts()["POLL"] - c0["POLL"]
    Vostel.on_receive(None)
    drv.close()
    return out


def measure_reads(plan, drv):
    """For callgrind: bring-up and `n` register reads; bench/run takes the
    difference of two such runs. The accesses of one read are counted from
    the trace first, which costs the same in both runs: decoding the trace of
    all `n` would be most of what is counted."""
    fresh_board()
    drv.init()
    board.trace_clear()
    read = drv.single_read
    read()
    per_read = traced_accesses()
    for _ in itertools.repeat(None, plan.n):  # a loop that makes no objects of its own
        read()
    out = {"n": plan.n, "accesses": per_read * plan.n}
    drv.close()
    return out


def measure_sends(plan, drv):
    """For callgrind: bring-up and `n` sends of `size` bytes; bench/run takes
    the difference of two sizes, per byte loaded."""
    fresh_board()
    drv.init()
    send, data = drv.send, payload(plan.size)
    send(data)
    for _ in itertools.repeat(None, plan.n):
        send(data)
    drv.close()
    return {"n": plan.n, "size": plan.size}


GROUPS = {"sends": measure_sends, "access": measure_access, "listener": measure_listener, "syscalls": measure_syscalls,
          "reads": measure_reads}
DRIVERS = {"vostel": vostel, "peer": peer}
TRACE_MAX = int(os.environ.get("VOSTEL_SIM_TRACE_MAX", "65536"))


def option(argv, name, default=None):
    return argv[argv.index(name) + 1] if name in argv[:-1] else default


def main(argv):
    driver = option(argv, "--driver", "vostel")
    if len(argv) < 2 or argv[1] not in GROUPS or driver not in DRIVERS:
        sys.stderr.write("usage: measure.py {%s} --driver {vostel,peer} [--module-dir DIR] "
                         "[--short] [--n N] [--size BYTES]\n" % ",".join(sorted(GROUPS)))
        return 2
    plan = Plan("--short" in argv[2:], int(option(argv, "--n", "1000")), int(option(argv, "--size", "1")))
    drv = DRIVERS[driver](option(argv, "--module-dir", ""))
    gc.disable()
    result = GROUPS[argv[1]](plan, drv)
    result["identity"] = drv.identity()
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
