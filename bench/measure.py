"""One group of measurements, run by bench/run in a process of its own with
the virtual board preloaded (LD_PRELOAD, and VOSTEL_SIM_LIB for
tests/python/vboard.py). Prints one JSON object on its last line.

  measure.py driver   [--short]   the extension module: register access, packets
  measure.py baseline [--short]   the same figures for bench/baseline_driver.py
  measure.py listener [--short]   the idle listener, the DIO0-to-callable delay and
                                  how soon a stop ends a wait without time-out

CPU times are those of the calling thread (time.thread_time): the driver's
work runs there, while the board's own threads (the timer that ends a
transmission's airtime, the reader of the air) are the test bench, not the
driver. The listener's idle cost is taken for the whole process.
"""

import gc
import json
import resource
import sys
import threading
import time

import vboard as board

SIZES = (1, 16, 64, 255)
TIME_SCALE = 1e-6  # a 255-byte packet's airtime becomes a fraction of a microsecond
FIFO_SIZE = SIZES[-1]  # the longest packet
REG_OP_MODE = 0x01
MODE_RX_CONTINUOUS = 0x85
# The board's counters of calls on its device files, by kind.
CALL_KINDS = ("LSEEK", "WRITE", "IOCTL", "READ", "OPEN", "CLOSE", "POLL")
COUNTERS = CALL_KINDS + ("DEVICE_CALLS", "POLL_WAKEUPS")


class Plan(object):
    """How much to measure in one process; the short form keeps CI well under
    a minute. bench/run runs several such processes and keeps the best run."""

    def __init__(self, short):
        self.repeats = 3 if short else 5
        self.reads = 10000 if short else 50000  # register reads per run
        self.sends = 30 if short else 100        # packets per size and run
        self.receives = 30 if short else 100
        self.idle_s = 1.0 if short else 5.0
        self.latency_packets = 200 if short else 1000
        self.stops = 10 if short else 50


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
    """(thread, reg) of every register access in the board's trace."""
    return [(e.thread, e.reg) for e in board.trace() if e.kind == board.EV_REG]


def calls_per_access(operation):
    """Runs `operation` once and returns what its register accesses cost on
    the device files: accesses (from the board's trace) and the calls of each
    kind, in total and by kind."""
    board.trace_clear()
    before = counts()
    operation()
    after = counts()
    accesses = len(register_accesses())
    calls = dict((k, after[k] - before[k]) for k in CALL_KINDS)
    total = after["DEVICE_CALLS"] - before["DEVICE_CALLS"]
    return {"accesses": accesses, "device_calls": total, "by_kind": calls}


def cpu_per_call(operation, n):
    """One run: `operation` called `n` times. Thread CPU time of one call in
    microseconds, and register accesses per call (SPI transfers)."""
    i0 = board.count("IOCTL")
    t0 = time.thread_time()
    for _ in range(n):
        operation()
    t1 = time.thread_time()
    return {"cpu_us": (t1 - t0) / n * 1e6, "accesses": float(board.count("IOCTL") - i0) / n}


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
    was put in RX; only the receive is timed."""
    total = 0.0
    ioctls = 0
    for _ in range(n):
        enter_rx()
        if not board.inject_packet(data):
            raise RuntimeError("the chip was not listening for the injected packet")
        i0 = board.count("IOCTL")
        t0 = time.thread_time()
        got = receive()
        t1 = time.thread_time()
        ioctls += board.count("IOCTL") - i0
        total += t1 - t0
        if got is None or bytes(got) != data:
            raise RuntimeError("received %r instead of the %d bytes injected" % (got, len(data)))
    return {"cpu_us": max(0.0, total / n * 1e6 - overhead_us), "accesses": float(ioctls) / n}


def access_and_packets(plan, single_read, send, enter_rx, receive):
    """The figures shared by the driver and the baseline: the device calls of
    an access, and lists of timed runs. The runs of different figures are
    interleaved, so that a spell of a busy machine spoils a run of each
    rather than every run of one."""
    out = {"sizes": list(SIZES), "fifo_size": FIFO_SIZE}
    out["read_calls"] = calls_per_access(single_read)
    out["fifo_calls"] = calls_per_access(lambda: send(payload(FIFO_SIZE)))
    if out["read_calls"]["accesses"] < 1:
        raise RuntimeError("the single read made no register access")
    overhead = clock_cost()
    data = dict((size, payload(size)) for size in SIZES)
    out["read"] = []
    out["send"] = dict((str(size), []) for size in SIZES)
    out["receive"] = dict((str(size), []) for size in SIZES)
    for _ in range(plan.repeats):
        out["read"].append(cpu_per_call(single_read, plan.reads))
        for size in SIZES:
            out["send"][str(size)].append(cpu_per_call(lambda: send(data[size]), plan.sends))
            out["receive"][str(size)].append(
                receive_cost(enter_rx, receive, data[size], plan.receives, overhead))
    return out


def fresh_board():
    board.reset()
    board.set_time_scale(TIME_SCALE)


def measure_driver(plan):
    import Vostel
    fresh_board()
    res = Vostel.init()
    if res != 1:
        raise RuntimeError("Vostel.init() returned %r" % (res,))
    out = access_and_packets(plan, Vostel.isReceiving, Vostel.send_packet, Vostel.receive,
                             Vostel.receive_packet)
    Vostel.close()
    return out


def measure_baseline(plan):
    import baseline_driver as base
    fresh_board()
    version = base.init()
    if version != 0x12:
        raise RuntimeError("the baseline read chip version 0x%02x" % version)
    out = access_and_packets(plan, base.is_receiving, base.send_packet, base.receive,
                             base.receive_packet)
    base.close()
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


def measure_listener(plan):
    import Vostel
    fresh_board()
    res = Vostel.init()
    if res != 1:
        raise RuntimeError("Vostel.init() returned %r" % (res,))
    out = {"idle": idle_listener(Vostel, plan), "delay": callback_delay(Vostel, plan),
           "waiting": waiting_packet_delay(Vostel, plan), "unread": unread_packets_cpu(Vostel, plan)}
    Vostel.close()
    out["stops"] = ended_waits(Vostel, plan)
    return out


GROUPS = {"driver": measure_driver, "baseline": measure_baseline, "listener": measure_listener}


def main(argv):
    if len(argv) < 2 or argv[1] not in GROUPS:
        sys.stderr.write("usage: measure.py {%s} [--short]\n" % ",".join(sorted(GROUPS)))
        return 2
    plan = Plan("--short" in argv[2:])
    gc.disable()
    result = GROUPS[argv[1]](plan)
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
