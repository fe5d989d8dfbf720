"""One process's part in the shared-board tests: it takes a line, looks at one,
or drives one, with the plain system calls a program makes (sysfs files, the
GPIO character device's uAPI v2 ioctls, the spidev device), or reads its
board's trace and counts, and says what it saw, one line each.

  line_holder.py request OFFSET   requests the header chip's line as an input
                                  with both edges (consumer "holder"), says
                                  "held", then "rising"/"falling" per edge
  line_holder.py export OFFSET    exports it in sysfs as an input with edge
                                  "both", says "held", then "edge" per wake-up
  line_holder.py try-request OFFSET | try-export OFFSET
                                  says "ok" (and lets go) or the errno's name
  line_holder.py fork-request OFFSET
                                  requests the line, forks, and the child says
                                  what its own request of it gets
  line_holder.py exec-request OFFSET
                                  requests the line, then executes
                                  try-request of it (the request is
                                  close-on-exec)
  line_holder.py die-locked OFFSET
                                  requests the line, then dies (status 3) in
                                  the middle of its next request, holding
                                  the board lock
  line_holder.py unexport OFFSET  unexports it in sysfs
  line_holder.py watch OFFSET     watches the line's info, says "watching",
                                  then "requested"/"released"/"config" per
                                  change
  line_holder.py info OFFSET      says "used CONSUMER" or "unused"
  line_holder.py listed OFFSET    says whether /sys/class/gpio lists the line
  line_holder.py drive OFFSET LEVEL   an outside source drives the line
  line_holder.py transfer LEN     makes one SPI transfer of LEN bytes (a read
                                  of the spidev device), says its pid
  line_holder.py fork-transfer LEN
                                  uses its board, forks a child that makes
                                  the transfer, and says "CHILD|TRACE" of its
                                  own trace once the child ended
  line_holder.py exec-transfer LEN NAME
                                  makes the transfer, then executes transfer
                                  LEN on the board NAME
  line_holder.py trace            says its board's trace: KIND/THREAD/LEN per
                                  event, oldest first
  line_holder.py trace-clear | reset
                                  clears its board's trace, or resets the
                                  board, and says "cleared" or "reset"
  line_holder.py counts PID       says "open N read N close N" of what
                                  process PID did, as its board keeps it, or
                                  "unknown"

A holder ends when its standard input closes, or after a minute.
"""
import array
import ctypes
import errno
import fcntl
import os
import select
import struct
import sys
import time

GPIO_V2_GET_LINEINFO_IOCTL = 0xC100B405
GPIO_V2_GET_LINEINFO_WATCH_IOCTL = 0xC100B406
GPIO_V2_GET_LINE_IOCTL = 0xC250B407
FLAG_USED = 1 << 0
FLAG_INPUT = 1 << 2
FLAG_EDGE_RISING = 1 << 4
FLAG_EDGE_FALLING = 1 << 5
EVENT_RISING = 1
FAULT_DIE_LOCKED = 11  # vostel_board.h
REQUEST = "=64I32sQI5I240xII5Ii"
INFO = "=32s32sIIQ160x4I"
EVENT = "=QIIII6I"
INFO_CHANGED = "=256xQI5I"
CHANGES = {1: "requested", 2: "released", 3: "config"}
CHIP = "/dev/gpiochip0"
HOLD_S = 60


def buffer_of(data):
    """A buffer an ioctl may write into (Python 2.7's fcntl takes an array, not a bytearray)."""
    return array.array("B", data)


def bytes_of(buf):
    return buf.tobytes() if hasattr(buf, "tobytes") else buf.tostring()


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def base():
    """The header chip's base, as the board's settings give it."""
    return int(os.environ.get("VOSTEL_SIM_GPIO_BASE") or 0)


def sysfs_pin(offset):
    return base() + offset


def request(offset):
    """A line request's descriptor, or the errno of the refusal."""
    offsets = [offset] + [0] * 63
    req = buffer_of(struct.pack(REQUEST, *(offsets + [b"holder", FLAG_INPUT | FLAG_EDGE_RISING | FLAG_EDGE_FALLING,
                                                      0] + [0] * 5 + [1, 0] + [0] * 5 + [0])))
    chip = os.open(CHIP, os.O_RDONLY)
    try:
        fcntl.ioctl(chip, GPIO_V2_GET_LINE_IOCTL, req)
    except (IOError, OSError) as e:
        return None, e.errno
    finally:
        os.close(chip)
    return struct.unpack(REQUEST, bytes_of(req))[-1], 0


def write_sysfs(name, text):
    fd = os.open("/sys/class/gpio/" + name, os.O_WRONLY)
    try:
        os.write(fd, text.encode("ascii"))
    finally:
        os.close(fd)


def export(pin):
    try:
        write_sysfs("export", str(pin))
    except (IOError, OSError) as e:
        return e.errno
    return 0


def until_stdin_closes(fd, events, on_ready):
    """Polls `fd` for `events`, with `on_ready(fd)` for each wake-up, until
    stdin closes."""
    p = select.poll()
    p.register(fd, events)
    p.register(0, select.POLLIN | select.POLLHUP)
    deadline = time.time() + HOLD_S
    while time.time() < deadline:
        for got, _ in p.poll(1000):
            if got == 0:
                return
            on_ready(fd)


def hold_request(offset):
    fd, err = request(offset)
    if fd is None:
        say(errno.errorcode[err])
        return

    def read_event(fd):
        ev = struct.unpack(EVENT, os.read(fd, struct.calcsize(EVENT)))
        say("rising" if ev[1] == EVENT_RISING else "falling")
    say("held")
    until_stdin_closes(fd, select.POLLIN, read_event)


def hold_export(offset):
    pin = sysfs_pin(offset)
    err = export(pin)
    if err:
        say(errno.errorcode[err])
        return
    write_sysfs("gpio%d/direction" % pin, "in")
    write_sysfs("gpio%d/edge" % pin, "both")
    fd = os.open("/sys/class/gpio/gpio%d/value" % pin, os.O_RDONLY)
    os.read(fd, 8)  # kernfs notifies a new value file until its first read

    def read_value(fd):
        os.lseek(fd, 0, 0)
        os.read(fd, 8)
        say("edge")
    say("held")
    until_stdin_closes(fd, select.POLLPRI | select.POLLERR, read_value)  # sysfs: always readable


def watch(offset):
    chip = os.open(CHIP, os.O_RDONLY)
    info = buffer_of(struct.pack(INFO, b"", b"", offset, 0, 0, 0, 0, 0, 0))
    fcntl.ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, info)

    def read_change(fd):
        change = struct.unpack(INFO_CHANGED, os.read(fd, struct.calcsize(INFO_CHANGED)))
        say(CHANGES.get(change[1], "type %d" % change[1]))
    say("watching")
    until_stdin_closes(chip, select.POLLIN, read_change)


def line_info(offset):
    info = buffer_of(struct.pack(INFO, b"", b"", offset, 0, 0, 0, 0, 0, 0))
    chip = os.open(CHIP, os.O_RDONLY)
    try:
        fcntl.ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, info)
    finally:
        os.close(chip)
    _, consumer, _, _, flags = struct.unpack(INFO, bytes_of(info))[:5]
    if not flags & FLAG_USED:
        return "unused"
    return "used " + consumer.rstrip(b"\0").decode("ascii")


def transfer(length):
    """One SPI transfer on the radio's bus."""
    fd = os.open("/dev/spidev0.0", os.O_RDWR)
    try:
        os.read(fd, length)
    finally:
        os.close(fd)


def trace_text():
    import vboard
    return " ".join("%d/%d/%d" % (e.kind, e.thread, e.len) for e in vboard.trace())


def counts_text(pid):
    import vboard
    counts = [vboard.count_process(pid, name) for name in ("OPEN", "READ", "CLOSE")]
    if None in counts:
        return "unknown"
    return "open %d read %d close %d" % tuple(counts)


def main(argv):
    what = argv[1]
    offset = int(argv[2]) if len(argv) > 2 else None
    if what == "request":
        hold_request(offset)
    elif what == "export":
        hold_export(offset)
    elif what == "try-request":
        fd, err = request(offset)
        if fd is not None:
            os.close(fd)
        say(errno.errorcode[err] if err else "ok")
    elif what == "try-export":
        pin = sysfs_pin(offset)
        err = export(pin)
        if not err:
            write_sysfs("unexport", str(pin))
        say(errno.errorcode[err] if err else "ok")
    elif what == "fork-request":
        fd, err = request(offset)
        if fd is None:
            raise SystemExit("the parent's request failed: " + errno.errorcode[err])
        pid = os.fork()
        if pid == 0:
            _, err = request(offset)
            say(errno.errorcode[err] if err else "ok")
            os._exit(0)
        os.waitpid(pid, 0)
    elif what == "exec-request":
        fd, err = request(offset)
        if fd is None:
            raise SystemExit("the first program's request failed: " + errno.errorcode[err])
        os.execv(sys.executable, [sys.executable, argv[0], "try-request", str(offset)])
    elif what == "die-locked":
        fd, err = request(offset)
        if fd is None:
            raise SystemExit("the request failed: " + errno.errorcode[err])
        board = ctypes.CDLL(os.environ["VOSTEL_SIM_LIB"])
        board.vboard_fault(FAULT_DIE_LOCKED, 1, ctypes.c_long(3))
        request(offset + 1)
        raise SystemExit("still alive")
    elif what == "unexport":
        write_sysfs("unexport", str(sysfs_pin(offset)))
        say("unexported")
    elif what == "watch":
        watch(offset)
    elif what == "info":
        say(line_info(offset))
    elif what == "listed":
        say(str("gpio%d" % sysfs_pin(offset) in os.listdir("/sys/class/gpio")))
    elif what == "drive":
        board = ctypes.CDLL(os.environ["VOSTEL_SIM_LIB"])
        board.vboard_line_drive(base() + offset, int(argv[3]))
        say("driven")
    elif what == "transfer":
        transfer(offset)
        say(str(os.getpid()))
    elif what == "fork-transfer":
        import vboard
        vboard.trace_size()  # the board is built before the fork
        pid = os.fork()
        if pid == 0:
            transfer(offset)
            os._exit(0)
        os.waitpid(pid, 0)
        say("%d|%s" % (pid, trace_text()))
    elif what == "exec-transfer":
        transfer(offset)
        env = dict(os.environ, VOSTEL_SIM_BOARD=argv[3])
        os.execve(sys.executable, [sys.executable, argv[0], "transfer", str(offset)], env)
    elif what == "trace":
        say(trace_text())
    elif what == "trace-clear":
        import vboard
        vboard.trace_clear()
        say("cleared")
    elif what == "reset":
        import vboard
        vboard.reset()
        say("reset")
    elif what == "counts":
        say(counts_text(offset))
    else:
        raise SystemExit("unknown: " + what)


if __name__ == "__main__":
    main(sys.argv)
