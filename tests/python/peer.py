"""A second radio for the tests, run in its own process on the same air.

    python peer.py '{"frequency": 868100000, "sf": 7}'

It brings the radio up with the settings given, prints {"init": <result>},
then obeys one JSON command per line on stdin, answering one JSON line each:

    {"op": "send", "hex": "0102"}             -> {"ok": true} | {"error": "..."}
    {"op": "receive", "timeout": 2000}        -> {"hex": "..." | null, "rssi": n, "snr": x}
    {"op": "arm"}                             -> {"ok": true}   (receive mode, returns at once)
    {"op": "take", "timeout": 2000}           -> as "receive", for a packet heard after "arm"
    {"op": "listen"}                          -> {"ok": true}   (callback collects packets)
    {"op": "ready", "count": n, "timeout": ms} -> {"ok": true}  (n collected, listening, nothing unread)
    {"op": "collected", "count": n, "timeout": ms} -> {"packets": ["..", ..]}
    {"op": "configure", "settings": {...}}    -> {"ok": true}   (as at start)
    {"op": "sleep"}                           -> {"ok": true}   (LoRa sleep)
    {"op": "link", "loss": p, "corrupt": p}   -> {"ok": true}   (how this board hears the others)
    {"op": "bits", "reg": r, "set": s, "clear": c} -> {"ok": true} (register bits changed behind the driver)
    {"op": "quit"}                            -> exits
A send with "timed": true answers with the seconds send_packet took as well;
one with "cut_after": s is stopped by a signal handler that raises s seconds
after the chip began to transmit, as Ctrl-C would stop it, and answers {"cut": true} when it was.
Payloads travel as hex text so the same file runs under Python 2.7 and 3.
"""
import binascii
import json
import os
import signal
import sys
import threading
import time

import Vostel

collected = []
collected_lock = threading.Lock()


def listening():
    """Whether the chip receives, as the listener's arming leaves it."""
    import vboard  # only here: the other commands need no board API
    return vboard.peek(0x01) == 0x85  # RegOpMode: LoRa, continuous receive


def hexof(data):
    return binascii.hexlify(bytes(data)).decode("ascii")


def configure(s):
    if "frequency" in s:
        Vostel.set_frequency(s["frequency"])
    if "sf" in s:
        Vostel.set_spreading_factor(s["sf"])
    if "bw" in s:
        Vostel.set_bandwidth(s["bw"])
    if "sync_word" in s:
        Vostel.set_sync_word(s["sync_word"])
    if s.get("crc", True):
        Vostel.enable_crc()
    else:
        Vostel.disable_crc()
    if "implicit" in s:
        Vostel.implicit_header_mode(s["implicit"])


def packet_report(data):
    return {"hex": None if data is None else hexof(data),
            "rssi": Vostel.packet_rssi(), "snr": Vostel.packet_snr()}


def on_packet():
    data = Vostel.receive_packet()
    if data is not None:
        with collected_lock:
            collected.append(hexof(data))


class Cut(Exception):
    pass


def raise_cut(signum, frame):
    raise Cut()


def transmitting():
    import vboard
    return vboard.peek(0x01) & 0x07 == 0x03  # RegOpMode: TX


def cut_once_transmitting(after, finished):
    """Counts `after` from the chip's entry into TX, not from the call:
    on a loaded machine the FIFO writes before it take their own time."""
    while not transmitting():
        if finished.wait(0.001):
            return  # the send ended before it transmitted
    if not finished.wait(after):
        os.kill(os.getpid(), signal.SIGUSR1)


def send_cut(data, after):
    """send_packet stopped `after` seconds into its transmission by a raising handler."""
    old = signal.signal(signal.SIGUSR1, raise_cut)
    finished = threading.Event()
    timer = threading.Thread(target=cut_once_transmitting, args=(after, finished))
    try:
        timer.start()
        try:
            Vostel.send_packet(data)
        except Cut:
            return {"cut": True}
        finally:
            finished.set()
            timer.join()
        return {"cut": False}
    finally:
        signal.signal(signal.SIGUSR1, old)


def do(cmd):
    op = cmd["op"]
    if op == "send" and "cut_after" in cmd:
        return send_cut(bytearray(binascii.unhexlify(cmd["hex"])), cmd["cut_after"])
    if op == "send":
        try:
            began = time.time()
            Vostel.send_packet(bytearray(binascii.unhexlify(cmd["hex"])))
            if cmd.get("timed"):
                return {"ok": True, "seconds": time.time() - began}
            return {"ok": True}
        except Exception as e:  # reported to the test, which decides
            return {"error": "%s: %s" % (type(e).__name__, e)}
    if op == "receive":
        Vostel.wait_for_packet(cmd.get("timeout", 2000))
        return packet_report(Vostel.receive_packet())
    if op == "arm":
        Vostel.wait_for_packet(0)
        return {"ok": True}
    if op == "take":
        deadline = time.time() + cmd.get("timeout", 2000) / 1000.0
        while not Vostel.packet_available() and time.time() < deadline:
            time.sleep(0.002)
        return packet_report(Vostel.receive_packet())
    if op == "configure":
        configure(cmd["settings"])
        return {"ok": True}
    if op == "sleep":
        Vostel.sleep()
        return {"ok": True}
    if op == "link":
        import vboard  # only here: the other commands need no board API
        vboard.set_link(-60.0, 9.0, cmd.get("loss", 0.0), cmd.get("corrupt", 0.0))
        return {"ok": True}
    if op == "bits":
        import vboard
        reg = cmd["reg"]
        vboard.poke(reg, (vboard.peek(reg) & ~cmd.get("clear", 0)) | cmd.get("set", 0))
        return {"ok": True}
    if op == "listen":
        Vostel.on_receive(on_packet)
        # Answered once the listener has the chip receiving, so that a packet
        # sent right after the answer is heard however slow the start was.
        deadline = time.time() + 10
        while not listening() and time.time() < deadline:
            time.sleep(0.001)
        return {"ok": True}
    if op == "ready":
        # Until the callable has collected `count` packets and the chip
        # listens again with the one before read: a packet sent while the one
        # before waits unread would overwrite it, and one sent before the one
        # before has reached this board (a loaded machine's reader may still
        # hold it) would find the chip in standby as the callable reads.
        import vboard
        deadline = time.time() + cmd.get("timeout", 10000) / 1000.0
        while time.time() < deadline:
            with collected_lock:
                n = len(collected)
            if n >= cmd.get("count", 0) and listening() and not vboard.peek(0x12) & 0x40:  # RegIrqFlags: RxDone
                return {"ok": True}
            time.sleep(0.001)
        return {"ok": False}
    if op == "collected":
        deadline = time.time() + cmd.get("timeout", 0) / 1000.0
        while True:
            with collected_lock:
                n = len(collected)
            if n >= cmd.get("count", 0) or time.time() >= deadline:
                break
            time.sleep(0.01)
        with collected_lock:
            return {"packets": list(collected)}
    return {"error": "unknown op %r" % (op,)}


def main():
    settings = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    res = Vostel.init()
    if res == 1:
        configure(settings)
    print(json.dumps({"init": res}))
    sys.stdout.flush()
    for line in iter(sys.stdin.readline, ""):
        cmd = json.loads(line)
        if cmd["op"] == "quit":
            break
        print(json.dumps(do(cmd)))
        sys.stdout.flush()
    Vostel.close()


if __name__ == "__main__":
    main()
