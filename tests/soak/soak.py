"""Soak: two radios on one air exchange many packets through a lossy link.

    python tests/soak/soak.py --short          1,000 packets (CI)
    python tests/soak/soak.py                  10,000 packets
    python tests/soak/soak.py --count N --seed S --loss P --corrupt P

This process is the receiver, with a callback registered; a second process
(this script again, --role sender) sends packets of random sizes, 1 to 255
bytes, each carrying its sequence number and a checksum, and waits for the
receiver's acknowledgement over a pipe (or a short time-out when the packet
was lost) before it sends the next, so that a packet never meets a receiver
still busy with the one before. The receiver's board loses and corrupts
packets at the rates given (5 % each by default), from a seeded generator.

The run fails unless every packet that arrives is either intact (its
sequence number, checksum and contents are those sent) or a CRC failure (an
empty bytearray); no packet arrives twice; the receiver's resident size
grows by less than 1 MB from packet 1,000 to the end (from packet 100 to
1,000 in the short form); and no thread is left once the callback is gone
and the radio closed. Loss and corruption must each have happened at least
once, or the link settings did not take.

The script starts itself again on the board of a build directory (--build,
default: build; VOSTEL_SIM_LIB names another board library), with the
module built there for this interpreter and a fresh air; a sanitizer
runtime already in LD_PRELOAD stays first. Runs under Python 2.7 and 3.x.
"""
import argparse
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

RSS_LIMIT = 1 << 20
HEADER = 5  # sequence number (3 bytes, low byte first), checksum (2 bytes)
SEARCH_WINDOW = 64  # packets around the last one seen, for 1- and 2-byte packets


# ---- the packets, the same on both sides ----------------------------------

def _digest(seed, seq, block):
    return bytearray(hashlib.sha256(("%d:%d:%d" % (seed, seq, block)).encode("ascii")).digest())


def packet_size(seed, seq):
    d = _digest(seed, seq, 0)
    return 1 + (d[0] * 256 + d[1]) % 255


def checksum(seq_bytes, body):
    return zlib.crc32(bytes(seq_bytes + body)) & 0xFFFF


def payload(seed, seq):
    """Packet `seq`: a header of sequence number and checksum, then random
    bytes; packets shorter than the header carry its first bytes."""
    size = packet_size(seed, seq)
    body = bytearray()
    block = 1
    while len(body) < max(size - HEADER, 0):
        body += _digest(seed, seq, block)
        block += 1
    body = body[:max(size - HEADER, 0)]
    seq_bytes = bytearray([seq & 0xFF, (seq >> 8) & 0xFF, (seq >> 16) & 0xFF])
    ck = checksum(seq_bytes, body)
    return (seq_bytes + bytearray([ck & 0xFF, ck >> 8]) + body)[:size]


def identify(seed, count, data, last, seen):
    """The sequence number of an intact packet, or None. Three bytes or more
    name it; a shorter packet is looked for among those of its size near the
    last one seen, an unseen match first."""
    data = bytearray(data)
    n = len(data)
    if n >= 3:
        seq = data[0] | (data[1] << 8) | (data[2] << 16)
        if seq >= count:
            return None
        if n >= HEADER and checksum(data[:3], data[HEADER:]) != (data[3] | (data[4] << 8)):
            return None
        return seq if payload(seed, seq) == data else None
    found = None
    for seq in range(max(last - SEARCH_WINDOW, 0), min(last + SEARCH_WINDOW, count)):
        if packet_size(seed, seq) == n and payload(seed, seq) == data:
            if not seen[seq]:
                return seq
            found = seq
    return found


# ---- what the receiver measures ---------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def task_count():
    return len(os.listdir("/proc/self/task"))


# ---- the sender ---------------------------------------------------------------

def run_sender(args):
    import Vostel
    import vboard
    vboard.set_time_scale(args.time_scale)
    if Vostel.init() != 1:
        print(json.dumps({"error": "init failed"}))
        return 1
    Vostel.enable_crc()  # the header tells the receiver to check it
    acks = sys.stdin.fileno()
    if os.read(acks, 1) != b"g":  # the receiver is listening
        print(json.dumps({"error": "no start signal"}))
        return 1
    sent = tx_errors = timeouts = 0
    for seq in range(args.count):
        try:
            Vostel.send_packet(payload(args.seed, seq))
            sent += 1
        except RuntimeError:
            tx_errors += 1
            continue
        ready, _, _ = select.select([acks], [], [], args.ack_timeout)
        if ready:
            if not os.read(acks, 4096):
                break  # the receiver is gone
        else:
            timeouts += 1
        time.sleep(args.gap)
    Vostel.close()
    print(json.dumps({"sent": sent, "tx_errors": tx_errors, "ack_timeouts": timeouts}))
    sys.stdout.flush()
    return 0


# ---- the receiver ---------------------------------------------------------------

class Receiver(object):
    def __init__(self, args, ack_fd):
        self.args = args
        self.ack_fd = ack_fd
        self.seen = bytearray(args.count)
        self.intact = self.crc_failures = self.duplicates = self.damaged = 0
        self.empty_wakes = 0
        self.last = 0
        self.handled = 0
        self.rss_mark = None
        self.mark = args.mark
        self.first_damage = []
        self.lock = threading.Lock()

    def on_packet(self):
        import Vostel
        data = Vostel.receive_packet()
        if data is None:
            self.empty_wakes += 1
            return
        self.take(data)
        try:
            os.write(self.ack_fd, b"a")
        except OSError:
            pass  # the sender has ended

    def take(self, data):
        if not isinstance(data, bytearray):
            self.note_damage("a %s, not a bytearray" % type(data).__name__)
        elif len(data) == 0:
            self.crc_failures += 1
        else:
            seq = identify(self.args.seed, self.args.count, data, self.last, self.seen)
            if seq is None:
                self.note_damage("%d bytes that match no packet sent: %s" % (
                    len(data), "".join("%02x" % b for b in bytearray(data)[:16])))
            elif self.seen[seq]:
                self.duplicates += 1
            else:
                self.seen[seq] = 1
                self.intact += 1
                self.last = seq
        self.handled += 1
        if self.rss_mark is None and self.last >= self.mark:
            self.rss_mark = rss_bytes()

    def note_damage(self, what):
        self.damaged += 1
        if len(self.first_damage) < 5:
            self.first_damage.append(what)


def start_sender(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--role", "sender",
           "--count", str(args.count), "--seed", str(args.seed),
           "--time-scale", repr(args.time_scale), "--ack-timeout", repr(args.ack_timeout),
           "--gap", repr(args.gap)]
    env = dict(os.environ)
    env["VOSTEL_SIM_LOSS"] = "0"
    env["VOSTEL_SIM_CORRUPT"] = "0"
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)


def run_receiver(args):
    import Vostel
    import vboard
    os.environ["VOSTEL_SIM_SEED"] = str(args.seed)
    vboard.reset()
    vboard.set_link(-60.0, 9.0, args.loss, args.corrupt)
    vboard.set_time_scale(args.time_scale)
    if Vostel.init() != 1:
        print("soak: init failed")
        return 1
    Vostel.enable_crc()
    # The board starts its own threads the first time the chip listens and
    # transmits: start them now, so the thread count below sees only ours.
    Vostel.wait_for_packet(0)
    Vostel.send_packet(bytearray(b"warm-up"))
    Vostel.idle()
    threads_before = sorted(t.name for t in threading.enumerate())
    tasks_before = task_count()

    sender = start_sender(args)
    rx = Receiver(args, sender.stdin.fileno())
    t0 = time.time()
    Vostel.on_receive(rx.on_packet)
    time.sleep(0.05)
    os.write(sender.stdin.fileno(), b"g")
    out = sender.stdout.read()
    sender.wait()
    time.sleep(0.2)  # a last packet may still be in its callback
    elapsed = time.time() - t0
    rss_end = rss_bytes()
    Vostel.on_receive(None)
    Vostel.close()
    sender.stdin.close()
    sender.stdout.close()
    time.sleep(0.05)
    threads_after = sorted(t.name for t in threading.enumerate())
    tasks_after = task_count()

    try:
        report = json.loads(out.decode("utf-8").strip().splitlines()[-1])
    except (ValueError, IndexError):
        report = {"error": "no report: %r" % (out,)}
    sent = report.get("sent", 0)
    lost = sent - rx.intact - rx.crc_failures - rx.damaged
    growth = None if rx.rss_mark is None else rss_end - rx.rss_mark
    print("soak: %d packets of 1..255 bytes, loss %.0f %%, corruption %.0f %%, seed %d, "
          "time scale %g, %.1f s" % (args.count, args.loss * 100, args.corrupt * 100,
                                      args.seed, args.time_scale, elapsed))
    print("  sent             %d (transmit errors %d, acknowledgement time-outs %d)" % (
        sent, report.get("tx_errors", 0), report.get("ack_timeouts", 0)))
    print("  received intact  %d" % rx.intact)
    print("  CRC failures     %d" % rx.crc_failures)
    print("  lost             %d" % lost)
    print("  duplicates       %d" % rx.duplicates)
    print("  damaged          %d" % rx.damaged)
    print("  wake-ups without a packet %d" % rx.empty_wakes)
    if growth is None:
        print("  memory growth    not measured (packet %d never arrived)" % args.mark)
    else:
        print("  memory growth    %+d bytes of resident size from packet %d to the end (%d)" % (
            growth, args.mark, args.count))
    print("  threads          %d before, %d after (Python: %s -> %s)" % (
        tasks_before, tasks_after, threads_before, threads_after))

    failures = []
    if "error" in report:
        failures.append("sender: %s" % report["error"])
    if sent != args.count:
        failures.append("%d of %d packets went out" % (sent, args.count))
    if rx.damaged:
        failures.append("%d packets arrived damaged, first: %s" % (rx.damaged, rx.first_damage))
    if rx.duplicates:
        failures.append("%d packets arrived twice" % rx.duplicates)
    if not args.memory_check:
        print("  (memory growth not checked: --no-memory-check)")
    elif growth is None or growth >= RSS_LIMIT:
        failures.append("resident size grew by %s bytes (limit %d)" % (growth, RSS_LIMIT))
    if tasks_after != tasks_before or threads_after != threads_before:
        failures.append("threads left behind")
    if args.loss > 0 and lost == 0:
        failures.append("no packet was lost: the loss rate did not take")
    if args.corrupt > 0 and rx.crc_failures == 0:
        failures.append("no CRC failure: the corruption rate did not take")
    if rx.intact < sent // 2:
        failures.append("fewer than half the packets arrived intact")
    for f in failures:
        print("soak: FAILED: %s" % f)
    if not failures:
        print("soak: passed")
    return 1 if failures else 0


# ---- starting on the board ------------------------------------------------------

def restart_on_board(args):
    """Runs this script again on the board of the build directory, with a
    fresh air and a board that keeps no trace (the trace would fill its
    buffer during the first few hundred packets and hide the driver's own
    memory behind the board's)."""
    build = os.path.abspath(args.build)
    lib = os.environ.get("VOSTEL_SIM_LIB") or os.path.join(build, "sim", "libvostelsim.so")
    moddir = os.path.join(build, "py%d.%d" % sys.version_info[:2])
    for path in (lib, moddir):
        if not os.path.exists(path):
            print("soak: %s not found: build first (cmake --build %s) or give --build" % (path, args.build))
            return 2
    env = dict(os.environ)
    preload = env.get("LD_PRELOAD", "").split()
    if lib not in preload:
        preload.append(lib)  # after a sanitizer runtime, which must come first
    env["LD_PRELOAD"] = " ".join(preload)
    env["VOSTEL_SIM_LIB"] = lib
    env["VOSTEL_SIM_TRACE_MAX"] = "1"
    env["VOSTEL_SOAK_ON_BOARD"] = "1"
    env["PYTHONPATH"] = os.pathsep.join([moddir, os.path.join(ROOT, "tests", "python")])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    air = tempfile.mkdtemp(prefix="vostel-soak-air-")
    env["VOSTEL_AIR"] = air
    try:
        return subprocess.call([sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env=env)
    finally:
        shutil.rmtree(air, ignore_errors=True)


def parse(argv):
    p = argparse.ArgumentParser(description="Two radios exchange packets through a lossy link.")
    p.add_argument("--short", action="store_true", help="1,000 packets; memory from packet 100")
    p.add_argument("--count", type=int, help="packets (default 10,000; 1,000 with --short)")
    p.add_argument("--seed", type=int, default=20261222)
    p.add_argument("--loss", type=float, default=0.05)
    p.add_argument("--corrupt", type=float, default=0.05)
    p.add_argument("--time-scale", type=float, default=0.01,
                   help="airtime multiplier of the board (default 0.01)")
    p.add_argument("--ack-timeout", type=float, default=0.05,
                   help="seconds the sender waits for an acknowledgement")
    p.add_argument("--gap", type=float, default=0.001,
                   help="seconds between an acknowledgement and the next packet")
    p.add_argument("--mark", type=int,
                   help="packet from which memory growth counts (default 1,000; 100 with --short)")
    p.add_argument("--no-memory-check", dest="memory_check", action="store_false",
                   help="report the memory growth but do not judge it (sanitizer builds, "
                        "whose allocator holds freed memory back)")
    p.add_argument("--build", default="build", help="build directory, when the board is not preloaded")
    p.add_argument("--role", choices=["receiver", "sender"], default="receiver")
    args = p.parse_args(argv)
    if args.count is None:
        args.count = 1000 if args.short else 10000
    if not 1 <= args.count <= 1 << 24:
        p.error("--count must be 1 to 16777216")
    if args.mark is None:
        args.mark = 100 if args.short else min(1000, args.count // 10)
    return args


def main(argv):
    args = parse(argv)
    if os.environ.get("VOSTEL_SOAK_ON_BOARD") != "1":
        return restart_on_board(args)
    if args.role == "sender":
        return run_sender(args)
    return run_receiver(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
