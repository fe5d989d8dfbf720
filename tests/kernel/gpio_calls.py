"""One sequence of GPIO calls through every face a program reaches the lines
by: legacy sysfs, the character device's uAPI v2 and v1, the gpio bus entries
and the listings of /sys/class/gpio and /dev. Each result is printed as one
line `TAG = RESULT` (return value or errno name, values read, poll revents,
event records without their timestamps, line info), so two runs compare line
by line: on Linux with gpio-sim as the header chip, and on the virtual board.

  gpio_calls.py --base B --sim DIR   on Linux: DIR is the gpio-sim chip's
                                     device directory (its sim_gpioN/pull
                                     attributes play the outside world)
  gpio_calls.py --base B --board     on the virtual board (run under
                                     tools/vostel-sim): the board's C API
                                     plays the outside world

The header chip is /dev/gpiochip0 with its first line at B; lines 17 and 25
have pull-ups (the radio's RESET and NSS), every other line is pulled down.
"""
import argparse
import ctypes
import errno
import fcntl
import os
import select
import signal
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gpio_uapi as u  # noqa: E402

PULLED_UP = (17, 25)
POLL_MS = 2000  # generous: an edge that is due comes within microseconds


class Blocked(Exception):
    pass


def _alarm(signum, frame):
    raise Blocked()


signal.signal(signal.SIGALRM, _alarm)


def out(tag, result):
    sys.stdout.write("%s = %s\n" % (tag, result))
    sys.stdout.flush()


def err_name(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def call(tag, fn, show=lambda r: "ok" if r is None else str(r)):
    """Runs fn() and prints its result; a call that blocks for more than 3 s
    is cut short and printed as `blocked`."""
    signal.setitimer(signal.ITIMER_REAL, 3.0)
    try:
        r = fn()
    except Blocked:
        out(tag, "blocked")
        return None
    except (OSError, IOError) as e:
        out(tag, "errno " + err_name(e))
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    out(tag, show(r))
    return r


def call_apart(tag, fn):
    """call() in a child process, for a read that may never return (a
    blocked read cannot be cut short when the wait behind it restarts
    itself on a signal): after 3 s the child is killed and the call printed
    as `blocked`."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.dup2(w, 1)
        try:
            call(tag, fn)
        finally:
            os._exit(0)
    os.close(w)
    ready = select.select([r], [], [], 3.0)[0]
    if ready:
        sys.stdout.write(os.read(r, 4096).decode("ascii", "replace"))
        sys.stdout.flush()
    else:
        os.kill(pid, signal.SIGKILL)
        out(tag, "blocked")
    os.waitpid(pid, 0)
    os.close(r)


def shown(data):
    """Text written, as part of a tag (which holds no space)."""
    return data.replace("\n", "\\n").replace(" ", "\\x20")


def text(b):
    """Bytes read from a file or a name field, newlines shown as \\n."""
    if isinstance(b, bytes):
        b = b.decode("ascii", "replace")
    return b.replace("\n", "\\n")


# ---- the outside world: drives an input line -------------------------------
class SimWorld(object):
    """gpio-sim: an input reads the line's pull."""

    def __init__(self, chipdir):
        self.dir = chipdir

    @staticmethod
    def own_entries(names):
        """A listing of the chip's device without what gpio-sim adds to it
        (its sim_gpioN attributes and software_node): what a SoC's pin
        controller's chip has."""
        return " ".join(n for n in names.split()
                        if not n.startswith("sim_gpio") and n != "software_node")

    def drive(self, offset, level):
        if level is None:
            level = 1 if offset in PULLED_UP else 0
        with open("%s/sim_gpio%d/pull" % (self.dir, offset), "w") as f:
            f.write("pull-up" if level else "pull-down")


class BoardWorld(object):
    def __init__(self, base):
        # The board library that tools/vostel-sim preloaded: the same
        # instance when loaded again by its path.
        path = os.environ.get("VOSTEL_SIM_LIB") or [
            p for p in os.environ.get("LD_PRELOAD", "").split() if "vostelsim" in p][0]
        lib = ctypes.CDLL(path)
        self.fn = lib.vboard_line_drive
        self.fn.argtypes = [ctypes.c_int, ctypes.c_int]
        self.fn.restype = None
        self.base = base

    @staticmethod
    def own_entries(names):
        return names

    def drive(self, offset, level):
        self.fn(self.base + offset, -1 if level is None else level)


# ---- helpers ----------------------------------------------------------------
def sysfs_read(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return text(os.read(fd, 64))
    finally:
        os.close(fd)


def sysfs_write(path, data):
    fd = os.open(path, os.O_WRONLY)
    try:
        return os.write(fd, data.encode("ascii"))
    finally:
        os.close(fd)


def listing(path):
    return " ".join(sorted(os.listdir(path)))


def kind_of(mode):
    for name, test in (("reg", stat.S_ISREG), ("dir", stat.S_ISDIR), ("lnk", stat.S_ISLNK),
                       ("chr", stat.S_ISCHR), ("blk", stat.S_ISBLK), ("fifo", stat.S_ISFIFO),
                       ("sock", stat.S_ISSOCK)):
        if test(mode):
            return name
    return "type%o" % stat.S_IFMT(mode)


def describe_stat(st):
    return "%s %o" % (kind_of(st.st_mode), stat.S_IMODE(st.st_mode))


def revents(fd, events, ms):
    p = select.poll()
    p.register(fd, events)
    r = p.poll(ms)
    return poll_bits(r[0][1]) if r else "timeout"


def select_exceptional(fd, seconds):
    r, w, x = select.select([fd], [fd], [fd], seconds)
    return "r=%d w=%d x=%d" % (len(r), len(w), len(x))


def epoll_events(fd, events, seconds):
    ep = select.epoll()
    try:
        ep.register(fd, events)
        got = ep.poll(seconds)
        return poll_bits(got[0][1]) if got else "timeout"
    finally:
        ep.close()


class _Pollfd(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_short), ("revents", ctypes.c_short)]


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


_libc = ctypes.CDLL(None, use_errno=True)


def ppoll(fd, events, ms):
    """ppoll() through the C library (Python has none), with an empty
    signal mask."""
    p = _Pollfd(fd, events, 0)
    ts = _Timespec(ms // 1000, (ms % 1000) * 1000000)
    mask = (ctypes.c_ubyte * 128)()
    n = _libc.ppoll(ctypes.byref(p), 1, ctypes.byref(ts), ctypes.byref(mask))
    if n < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return poll_bits(p.revents) if n else "timeout"


def poll_bits(ev):
    names = [(select.POLLIN, "IN"), (select.POLLPRI, "PRI"), (select.POLLOUT, "OUT"),
             (select.POLLERR, "ERR"), (select.POLLHUP, "HUP"), (select.POLLNVAL, "NVAL"),
             (getattr(select, "POLLRDNORM", 0x40), "RDNORM"),
             (getattr(select, "POLLWRNORM", 0x100), "WRNORM")]
    return "|".join(n for bit, n in names if ev & bit) or "0"


def v2_flags(f):
    return "|".join(n for i, n in enumerate(u.V2_FLAG_NAMES) if f & (1 << i)) or "0"


def show_v2_info(i):
    attrs = []
    for k in range(i.num_attrs):
        a = i.attrs[k]
        if a.id == u.ATTR_DEBOUNCE:
            attrs.append("debounce=%d" % a.debounce_period_us)
        elif a.id == u.ATTR_FLAGS:
            attrs.append("flags=%s" % v2_flags(a.flags))
        else:
            attrs.append("id%d=%d" % (a.id, a.values))
    return "name=%s consumer=%s offset=%d flags=%s attrs=[%s]" % (
        text(i.name), text(i.consumer), i.offset, v2_flags(i.flags), " ".join(attrs))


def v1_flags(f):
    names = ["KERNEL", "IS_OUT", "ACTIVE_LOW", "OPEN_DRAIN", "OPEN_SOURCE", "PULL_UP",
             "PULL_DOWN", "BIAS_DISABLE"]
    return "|".join(n for i, n in enumerate(names) if f & (1 << i)) or "0"


def show_v1_info(i):
    return "name=%s consumer=%s offset=%d flags=%s" % (
        text(i.name), text(i.consumer), i.line_offset, v1_flags(i.flags))


def v2_info(chip, offset, request=u.V2_GET_LINEINFO):
    i = u.LineInfo()
    i.offset = offset
    fcntl.ioctl(chip, request, i, True)
    return show_v2_info(i)


def v1_info(chip, offset, request=u.GET_LINEINFO):
    i = u.V1LineInfo()
    i.line_offset = offset
    fcntl.ioctl(chip, request, i, True)
    return show_v1_info(i)


def v2_request(chip, offsets, flags, consumer=b"calls", attrs=(), bufsize=0):
    r = u.LineRequest()
    for k, o in enumerate(offsets):
        r.offsets[k] = o
    r.num_lines = len(offsets)
    r.consumer = consumer
    r.config.flags = flags
    r.event_buffer_size = bufsize
    for k, (aid, value, mask) in enumerate(attrs):
        a = r.config.attrs[k]
        a.attr.id = aid
        if aid == u.ATTR_DEBOUNCE:
            a.attr.debounce_period_us = value
        elif aid == u.ATTR_FLAGS:
            a.attr.flags = value
        else:
            a.attr.values = value
        a.mask = mask
    r.config.num_attrs = len(attrs)
    fcntl.ioctl(chip, u.V2_GET_LINE, r, True)
    return r.fd


def v2_get(fd, mask):
    v = u.LineValues(0, mask)
    fcntl.ioctl(fd, u.V2_LINE_GET_VALUES, v, True)
    return v.bits


def v2_set(fd, bits, mask):
    v = u.LineValues(bits, mask)
    fcntl.ioctl(fd, u.V2_LINE_SET_VALUES, v, True)


def v2_config(fd, flags, attrs=()):
    c = u.LineConfig()
    c.flags = flags
    for k, (aid, value, mask) in enumerate(attrs):
        c.attrs[k].attr.id = aid
        c.attrs[k].attr.values = value
        c.attrs[k].mask = mask
    c.num_attrs = len(attrs)
    fcntl.ioctl(fd, u.V2_LINE_SET_CONFIG, c, True)


def read_v2_event(fd):
    b = os.read(fd, ctypes.sizeof(u.LineEvent))
    if len(b) != ctypes.sizeof(u.LineEvent):
        return "short read %d" % len(b)
    e = u.LineEvent.from_buffer_copy(b)
    return "id=%d offset=%d seqno=%d line_seqno=%d" % (e.id, e.offset, e.seqno, e.line_seqno)


def read_changed(fd, record, show_info):
    """Every line-info change (`record` records, their info shown by
    show_info) queued on the chip descriptor (opened nonblocking), oldest
    first."""
    seen = []
    while True:
        try:
            b = os.read(fd, ctypes.sizeof(record))
        except OSError as e:
            if e.errno != errno.EAGAIN:
                raise
            break
        if len(b) != ctypes.sizeof(record):
            seen.append("short read %d" % len(b))
            break
        c = record.from_buffer_copy(b)
        seen.append("type=%d %s" % (c.event_type, show_info(c.info)))
    return "; ".join(seen) or "none"


def read_v2_changed(fd):
    return read_changed(fd, u.LineInfoChanged, show_v2_info)


def read_v1_changed(fd):
    return read_changed(fd, u.V1LineInfoChanged, show_v1_info)


def read_v1_event(fd):
    b = os.read(fd, ctypes.sizeof(u.EventData))
    if len(b) != ctypes.sizeof(u.EventData):
        return "short read %d" % len(b)
    return "id=%d" % u.EventData.from_buffer_copy(b).id


def close(fd):
    if fd is not None:
        os.close(fd)


# ---- the sequence -------------------------------------------------------------
def sysfs_part(base, world):
    g = "/sys/class/gpio"
    a, b = base + 5, base + 6
    ga, gb = "%s/gpio%d" % (g, a), "%s/gpio%d" % (g, b)
    call("sysfs.list.class", lambda: listing(g))
    call("sysfs.lstat.export", lambda: describe_stat(os.lstat(g + "/export")))
    call("sysfs.lstat.unexport", lambda: describe_stat(os.lstat(g + "/unexport")))
    call("sysfs.lstat.chip", lambda: describe_stat(os.lstat("%s/gpiochip%d" % (g, base))))
    call("sysfs.stat.chip", lambda: describe_stat(os.stat("%s/gpiochip%d" % (g, base))))
    call("sysfs.list.chip", lambda: listing("%s/gpiochip%d" % (g, base)))
    for f in ("base", "label", "ngpio"):
        call("sysfs.chip." + f, lambda f=f: sysfs_read("%s/gpiochip%d/%s" % (g, base, f)))
    call("sysfs.chip.base.write", lambda: sysfs_write("%s/gpiochip%d/base" % (g, base), "1"))
    call("sysfs.export.open_rdonly", lambda: os.close(os.open(g + "/export", os.O_RDONLY)))
    call("sysfs.export.read", lambda: sysfs_read(g + "/unexport"))
    call("sysfs.export.a", lambda: sysfs_write(g + "/export", "%d" % a))
    call("sysfs.export.a.again", lambda: sysfs_write(g + "/export", "%d\n" % a))
    call("sysfs.export.past_end", lambda: sysfs_write(g + "/export", "%d" % (base + 54)))
    call("sysfs.export.text", lambda: sysfs_write(g + "/export", "x5"))
    call("sysfs.export.negative", lambda: sysfs_write(g + "/export", "-1"))
    call("sysfs.unexport.not_exported", lambda: sysfs_write(g + "/unexport", "%d" % b))
    call("sysfs.list.class.exported", lambda: listing(g))
    call("sysfs.lstat.line", lambda: describe_stat(os.lstat(ga)))
    call("sysfs.stat.line", lambda: describe_stat(os.stat(ga)))
    call("sysfs.list.line", lambda: listing(ga))
    for f in ("direction", "value", "edge", "active_low"):
        call("sysfs.line.%s.initial" % f, lambda f=f: sysfs_read("%s/%s" % (ga, f)))
        call("sysfs.line.%s.stat" % f, lambda f=f: describe_stat(os.stat("%s/%s" % (ga, f))))
    call("sysfs.line.value.write_input", lambda: sysfs_write(ga + "/value", "1"))
    call("sysfs.line.direction.bogus", lambda: sysfs_write(ga + "/direction", "sideways"))
    call("sysfs.line.direction.out", lambda: sysfs_write(ga + "/direction", "out"))
    call("sysfs.line.value.after_out", lambda: sysfs_read(ga + "/value"))
    call("sysfs.line.direction.high", lambda: sysfs_write(ga + "/direction", "high"))
    call("sysfs.line.value.after_high", lambda: sysfs_read(ga + "/value"))
    call("sysfs.line.direction.low", lambda: sysfs_write(ga + "/direction", "low\n"))
    call("sysfs.line.value.after_low", lambda: sysfs_read(ga + "/value"))
    for v in ("1", "0", "2", "-1", "abc", " 1"):
        call("sysfs.line.value.write[%s]" % shown(v), lambda v=v: sysfs_write(ga + "/value", v))
        call("sysfs.line.value.read[%s]" % shown(v), lambda: sysfs_read(ga + "/value"))
    call("sysfs.line.edge.on_output", lambda: sysfs_write(ga + "/edge", "rising"))
    call("sysfs.line.edge.after_output", lambda: sysfs_read(ga + "/edge"))
    call("sysfs.line.active_low.set", lambda: sysfs_write(ga + "/active_low", "1"))
    call("sysfs.line.value.active_low", lambda: sysfs_read(ga + "/value"))
    call("sysfs.line.value.write_active_low", lambda: sysfs_write(ga + "/value", "1"))
    call("sysfs.line.value.read_active_low", lambda: sysfs_read(ga + "/value"))
    call("sysfs.line.active_low.clear", lambda: sysfs_write(ga + "/active_low", "0"))
    call("sysfs.line.value.active_high", lambda: sysfs_read(ga + "/value"))
    call("sysfs.line.active_low.bogus", lambda: sysfs_write(ga + "/active_low", "yes"))
    call("sysfs.line.value.high_before_in", lambda: sysfs_write(ga + "/value", "1"))
    call("sysfs.line.direction.in", lambda: sysfs_write(ga + "/direction", "in"))
    # gpio-sim: the line keeps the level it drove until its pull changes.
    call("sysfs.line.value.out_to_in", lambda: sysfs_read(ga + "/value"))
    world.drive(5, 0)
    call("sysfs.line.value.driven_low", lambda: sysfs_read(ga + "/value"))
    for e in ("rising", "falling", "both", "none", "bogus", "both\n"):
        call("sysfs.line.edge.write[%s]" % shown(e), lambda e=e: sysfs_write(ga + "/edge", e))
        call("sysfs.line.edge.read[%s]" % shown(e), lambda: sysfs_read(ga + "/edge"))
    # Edges on the value file.
    fd = call("sysfs.value.open", lambda: os.open(ga + "/value", os.O_RDONLY), lambda r: "ok")
    if fd is not None:
        call("sysfs.value.read.first", lambda: text(os.read(fd, 8)))
        call("sysfs.value.poll.quiet", lambda: revents(fd, select.POLLPRI | select.POLLERR, 0))
        world.drive(5, 1)
        call("sysfs.value.poll.rising", lambda: revents(fd, select.POLLPRI | select.POLLERR, POLL_MS))
        call("sysfs.value.poll.unread", lambda: revents(fd, select.POLLPRI | select.POLLERR, 0))
        call("sysfs.value.lseek.set", lambda: os.lseek(fd, 0, os.SEEK_SET))
        call("sysfs.value.read.after_rising", lambda: text(os.read(fd, 8)))
        call("sysfs.value.poll.read", lambda: revents(fd, select.POLLPRI | select.POLLERR, 0))
        call("sysfs.value.read.at_end", lambda: text(os.read(fd, 8)))
        world.drive(5, 0)
        call("sysfs.value.poll.falling", lambda: revents(fd, select.POLLPRI | select.POLLERR, POLL_MS))
        call("sysfs.value.pread.offset1", lambda: text(os.pread(fd, 8, 1)))
        call("sysfs.value.poll.after_pread1", lambda: revents(fd, select.POLLPRI | select.POLLERR, 0))
        # The other waits programs use on a value file: select's exceptfds
        # (Python's RPi-style libraries), epoll (Node's onoff), ppoll.
        world.drive(5, 1)
        call("sysfs.value.select.rising", lambda: select_exceptional(fd, 2.0))
        call("sysfs.value.pread.ack", lambda: text(os.pread(fd, 8, 0)))
        call("sysfs.value.select.quiet", lambda: select_exceptional(fd, 0))
        world.drive(5, 0)
        call("sysfs.value.epoll.falling", lambda: epoll_events(fd, select.EPOLLPRI | select.EPOLLERR, 2.0))
        call("sysfs.value.pread.ack2", lambda: text(os.pread(fd, 8, 0)))
        call("sysfs.value.epoll.quiet", lambda: epoll_events(fd, select.EPOLLPRI | select.EPOLLERR, 0))
        world.drive(5, 1)
        call("sysfs.value.ppoll.rising", lambda: ppoll(fd, select.POLLPRI | select.POLLERR, 2000))
        call("sysfs.value.pread.ack3", lambda: text(os.pread(fd, 8, 0)))
        call("sysfs.value.lseek.end", lambda: os.lseek(fd, 0, os.SEEK_END))
        call("sysfs.value.lseek.cur", lambda: os.lseek(fd, 0, os.SEEK_CUR))
        call("sysfs.value.lseek.past", lambda: os.lseek(fd, 5000, os.SEEK_SET))
        call("sysfs.value.read.past", lambda: text(os.read(fd, 8)))
        call("sysfs.value.write.rdonly", lambda: os.write(fd, b"1"))
        call("sysfs.value.fstat", lambda: describe_stat(os.fstat(fd)))
        call("sysfs.value.close", lambda: os.close(fd))
    # Busy between sysfs and the character device, then unexport.
    chip = call("sysfs.chip.open", lambda: os.open("/dev/gpiochip0", os.O_RDWR | os.O_NONBLOCK),
                lambda r: "ok")
    if chip is not None:
        call("sysfs.cdev.info.exported", lambda: v2_info(chip, 5))
        call("sysfs.cdev.request.exported", lambda: close(v2_request(chip, [5], u.V2_INPUT)))
    world.drive(5, None)
    call("sysfs.line.direction.out_again", lambda: sysfs_write(ga + "/direction", "high"))
    call("sysfs.unexport.a", lambda: sysfs_write(g + "/unexport", "%d" % a))
    call("sysfs.unexport.a.again", lambda: sysfs_write(g + "/unexport", "%d" % a))
    call("sysfs.list.class.unexported", lambda: listing(g))
    call("sysfs.line.gone", lambda: sysfs_read(ga + "/value"))
    if chip is not None:
        call("sysfs.cdev.info.unexported", lambda: v2_info(chip, 5))
        os.close(chip)
    call("sysfs.export.a.re", lambda: sysfs_write(g + "/export", "%d" % a))
    call("sysfs.line.direction.re", lambda: sysfs_read(ga + "/direction"))
    # gpio-sim: a released line reads its pull.
    call("sysfs.line.value.re", lambda: sysfs_read(ga + "/value"))
    call("sysfs.line.edge.re", lambda: sysfs_read(ga + "/edge"))
    call("sysfs.unexport.a.re", lambda: sysfs_write(g + "/unexport", "%d" % a))
    # The lines wired to the radio's RESET and NSS, pulled up.
    for off in PULLED_UP:
        p = "%s/gpio%d" % (g, base + off)
        call("sysfs.pulled[%d].export" % off, lambda: sysfs_write(g + "/export", "%d" % (base + off)))
        call("sysfs.pulled[%d].value" % off, lambda p=p: sysfs_read(p + "/value"))
        call("sysfs.pulled[%d].unexport" % off, lambda: sysfs_write(g + "/unexport", "%d" % (base + off)))


def bus_part(world):
    call("bus.list", lambda: listing("/sys/bus/gpio/devices"))
    d = "/sys/bus/gpio/devices/gpiochip0"
    call("bus.chip.list", lambda: world.own_entries(listing(d + "/")))
    dev = call("bus.chip.dev", lambda: sysfs_read(d + "/dev"), lambda r: "ok")
    st = call("dev.stat.chip", lambda: os.stat("/dev/gpiochip0"), describe_stat)
    if dev and st:
        dev = dev.replace("\\n", "")
        call("dev.rdev_matches_bus", lambda: "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)) == dev)
        call("dev.char.subsystem", lambda: os.path.basename(os.readlink("/sys/dev/char/%s/subsystem" % dev)))
        call("dev.char.list", lambda: world.own_entries(listing("/sys/dev/char/%s/" % dev)))
    call("dev.list.gpiochips", lambda: " ".join(sorted(n for n in os.listdir("/dev") if n.startswith("gpiochip"))))
    call("dev.chip.missing", lambda: os.close(os.open("/dev/gpiochip7", os.O_RDWR)))


def v2_part(world):
    chip = call("v2.open", lambda: os.open("/dev/gpiochip0", os.O_RDWR | os.O_NONBLOCK), lambda r: "ok")
    if chip is None:
        return
    ci = u.ChipInfo()
    call("v2.chipinfo", lambda: fcntl.ioctl(chip, u.GET_CHIPINFO, ci, True) and None or
         "name=%s label=%s lines=%d" % (text(ci.name), text(ci.label), ci.lines))
    for off in (0, 17, 20, 53, 54):
        call("v2.info[%d]" % off, lambda off=off: v2_info(chip, off))
    call("v2.ioctl.unknown", lambda: fcntl.ioctl(chip, 0xB4FF, b"\0" * 8))
    call_apart("v2.chip.read", lambda: os.read(chip, 288))
    call("v2.chip.fstat", lambda: describe_stat(os.fstat(chip)))
    # The line-info watch.
    call("v2.watch", lambda: v2_info_watch(chip, 20))
    call("v2.watch.again", lambda: v2_info_watch(chip, 20))
    call("v2.watch.poll.quiet", lambda: revents(chip, select.POLLIN, 0))
    # An output request.
    out_fd = call("v2.request.out", lambda: v2_request(
        chip, [20, 21], u.V2_OUTPUT, attrs=[(u.ATTR_OUTPUT_VALUES, 1, 1)]), lambda r: "ok")
    call("v2.watch.poll.requested", lambda: revents(chip, select.POLLIN, POLL_MS))
    call("v2.watch.read.requested", lambda: read_v2_changed(chip))
    call("v2.info.requested", lambda: v2_info(chip, 20))
    call("v2.request.busy", lambda: close(v2_request(chip, [20], u.V2_INPUT)))
    call("v2.export.busy", lambda: sysfs_write("/sys/class/gpio/export", "%d" % (BASE + 20)))
    if out_fd is not None:
        fcntl.fcntl(out_fd, fcntl.F_SETFL, fcntl.fcntl(out_fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        call("v2.out.fstat", lambda: describe_stat(os.fstat(out_fd)))
        call("v2.out.get", lambda: v2_get(out_fd, 3))
        call("v2.out.set", lambda: v2_set(out_fd, 2, 3))
        call("v2.out.get.after", lambda: v2_get(out_fd, 3))
        call("v2.out.set.past_lines", lambda: v2_set(out_fd, 0, 7))
        call("v2.out.set.no_mask", lambda: v2_set(out_fd, 0, 0))
        call("v2.out.get.no_mask", lambda: v2_get(out_fd, 0))
        call_apart("v2.out.read", lambda: os.read(out_fd, 48))
        call("v2.out.poll", lambda: revents(out_fd, select.POLLIN, 0))
        call("v2.out.config.active_low", lambda: v2_config(out_fd, u.V2_OUTPUT | u.V2_ACTIVE_LOW))
        call("v2.watch.read.config", lambda: read_v2_changed(chip))
        call("v2.info.active_low", lambda: v2_info(chip, 20))
        call("v2.out.get.active_low", lambda: v2_get(out_fd, 3))
        call("v2.out.config.bad", lambda: v2_config(out_fd, u.V2_OUTPUT | u.V2_INPUT))
        call("v2.out.config.input", lambda: v2_config(out_fd, u.V2_INPUT | u.V2_BIAS_PULL_UP))
        call("v2.info.config_input", lambda: v2_info(chip, 21))
        call("v2.out.config.output", lambda: v2_config(out_fd, u.V2_OUTPUT, [(u.ATTR_OUTPUT_VALUES, 3, 3)]))
        call("v2.out.get.output", lambda: v2_get(out_fd, 3))
        call("v2.out.config.edge_on_output", lambda: v2_config(out_fd, u.V2_OUTPUT | u.V2_EDGE_RISING))
        call("v2.out.close", lambda: os.close(out_fd))
        call("v2.watch.read.released", lambda: read_v2_changed(chip))
        call_apart("v2.watch.read.none", lambda: read_v2_changed(chip))
        call("v2.info.released", lambda: v2_info(chip, 20))
    call("v2.unwatch", lambda: fcntl.ioctl(chip, u.GET_LINEINFO_UNWATCH, u.u32(20), True))
    call("v2.unwatch.again", lambda: fcntl.ioctl(chip, u.GET_LINEINFO_UNWATCH, u.u32(20), True))
    # Bad requests.
    call("v2.request.none", lambda: close(v2_request(chip, [], u.V2_INPUT)))
    call("v2.request.past_end", lambda: close(v2_request(chip, [54], u.V2_INPUT)))
    call("v2.request.twice", lambda: close(v2_request(chip, [22, 22], u.V2_INPUT)))
    call("v2.request.in_out", lambda: close(v2_request(chip, [22], u.V2_INPUT | u.V2_OUTPUT)))
    call("v2.request.edge_output", lambda: close(v2_request(chip, [22], u.V2_OUTPUT | u.V2_EDGE_RISING)))
    call("v2.request.drain_input", lambda: close(v2_request(chip, [22], u.V2_INPUT | u.V2_OPEN_DRAIN)))
    call("v2.request.two_biases", lambda: close(v2_request(
        chip, [22], u.V2_INPUT | u.V2_BIAS_PULL_UP | u.V2_BIAS_PULL_DOWN)))
    call("v2.request.unknown_flag", lambda: close(v2_request(chip, [22], u.V2_INPUT | (1 << 20))))
    call("v2.request.no_direction_edge", lambda: close(v2_request(chip, [22], u.V2_EDGE_RISING)))
    # Edges.
    world.drive(22, 0)
    ev = call("v2.request.edges", lambda: v2_request(
        chip, [22], u.V2_INPUT | u.V2_EDGE_RISING | u.V2_EDGE_FALLING | u.V2_BIAS_PULL_DOWN,
        consumer=b"edges", attrs=[(u.ATTR_DEBOUNCE, 0, 1)]), lambda r: "ok")
    call("v2.info.edges", lambda: v2_info(chip, 22))
    if ev is not None:
        call("v2.ev.fstat", lambda: describe_stat(os.fstat(ev)))
        fcntl.fcntl(ev, fcntl.F_SETFL, fcntl.fcntl(ev, fcntl.F_GETFL) | os.O_NONBLOCK)
        call_apart("v2.ev.read.empty_nonblock", lambda: read_v2_event(ev))
        call("v2.ev.poll.quiet", lambda: revents(ev, select.POLLIN, 0))
        call("v2.ev.get", lambda: v2_get(ev, 1))
        world.drive(22, 1)
        call("v2.ev.poll.rising", lambda: revents(ev, select.POLLIN, POLL_MS))
        call("v2.ev.read.rising", lambda: read_v2_event(ev))
        call("v2.ev.get.high", lambda: v2_get(ev, 1))
        world.drive(22, 0)
        call("v2.ev.poll.falling", lambda: revents(ev, select.POLLIN, POLL_MS))
        world.drive(22, 1)
        revents(ev, select.POLLIN, POLL_MS)
        call("v2.ev.read.short", lambda: os.read(ev, 10))
        call("v2.ev.read.two", lambda: len(os.read(ev, 96)))
        call("v2.ev.set_input", lambda: v2_set(ev, 1, 1))
        call("v2.ev.config.rising_only", lambda: v2_config(ev, u.V2_INPUT | u.V2_EDGE_RISING))
        world.drive(22, 0)
        call("v2.ev.poll.falling_ignored", lambda: revents(ev, select.POLLIN, 300))
        world.drive(22, 1)
        call("v2.ev.poll.rising2", lambda: revents(ev, select.POLLIN, POLL_MS))
        call("v2.ev.epoll.pending", lambda: epoll_events(ev, select.EPOLLIN, 0))
        call("v2.ev.select.pending", lambda: select_exceptional(ev, 0))
        call("v2.ev.read.rising2", lambda: read_v2_event(ev))
        call("v2.ev.epoll.drained", lambda: epoll_events(ev, select.EPOLLIN, 0))
        call("v2.ev.config.realtime", lambda: v2_config(
            ev, u.V2_INPUT | u.V2_EDGE_RISING | u.V2_CLOCK_REALTIME | u.V2_BIAS_PULL_UP))
        call("v2.info.realtime", lambda: v2_info(chip, 22))
        call("v2.ev.close", lambda: os.close(ev))
    world.drive(22, None)
    call("v2.info.after_edges", lambda: v2_info(chip, 22))
    # Output flavours.
    for name, flags in (("drain", u.V2_OUTPUT | u.V2_OPEN_DRAIN), ("source", u.V2_OUTPUT | u.V2_OPEN_SOURCE),
                        ("bias_disabled", u.V2_INPUT | u.V2_BIAS_DISABLED),
                        ("active_low_in", u.V2_INPUT | u.V2_ACTIVE_LOW)):
        fd = call("v2.request.%s" % name, lambda flags=flags: v2_request(chip, [23], flags), lambda r: "ok")
        call("v2.info.%s" % name, lambda: v2_info(chip, 23))
        if fd is not None:
            call("v2.get.%s" % name, lambda: v2_get(fd, 1))
            os.close(fd)
    os.close(chip)
    call("v2.ioctl.closed_chip", lambda: v2_info(chip, 0))


def v2_info_watch(chip, offset):
    return v2_info(chip, offset, u.V2_GET_LINEINFO_WATCH)


def v1_info_watch(chip, offset):
    return v1_info(chip, offset, u.GET_LINEINFO_WATCH)


def v1_handle(chip, offsets, flags, defaults=(), consumer=b"v1calls"):
    r = u.HandleRequest()
    for k, o in enumerate(offsets):
        r.lineoffsets[k] = o
    for k, v in enumerate(defaults):
        r.default_values[k] = v
    r.lines = len(offsets)
    r.flags = flags
    r.consumer_label = consumer
    fcntl.ioctl(chip, u.GET_LINEHANDLE, r, True)
    return r.fd


def v1_values(fd, n, req=u.HANDLE_GET_VALUES, values=()):
    d = u.HandleData()
    for k, v in enumerate(values):
        d.values[k] = v
    fcntl.ioctl(fd, req, d, True)
    return " ".join(str(d.values[k]) for k in range(n))


def v1_config(fd, flags, defaults=()):
    c = u.HandleConfig()
    c.flags = flags
    for k, v in enumerate(defaults):
        c.default_values[k] = v
    fcntl.ioctl(fd, u.HANDLE_SET_CONFIG, c, True)


def v1_event(chip, offset, handleflags, eventflags, consumer=b"v1events"):
    r = u.EventRequest()
    r.lineoffset = offset
    r.handleflags = handleflags
    r.eventflags = eventflags
    r.consumer_label = consumer
    fcntl.ioctl(chip, u.GET_LINEEVENT, r, True)
    return r.fd


def v1_part(world):
    chip = call("v1.open", lambda: os.open("/dev/gpiochip0", os.O_RDWR | os.O_NONBLOCK), lambda r: "ok")
    if chip is None:
        return
    for off in (0, 17, 30, 54):
        call("v1.info[%d]" % off, lambda off=off: v1_info(chip, off))
    call("v1.watch", lambda: v1_info_watch(chip, 30))
    call("v2.watch.after_v1", lambda: v2_info_watch(chip, 31))
    h = call("v1.handle.out", lambda: v1_handle(chip, [30, 31], u.V1_REQUEST_OUTPUT, [1, 0]), lambda r: "ok")
    call("v1.watch.read.requested", lambda: read_v1_changed(chip))
    call("v1.info.requested", lambda: v1_info(chip, 30))
    call("v1.handle.busy_v1", lambda: close(v1_handle(chip, [30], u.V1_REQUEST_INPUT)))
    call("v1.handle.busy_v2", lambda: close(v2_request(chip, [31], u.V2_INPUT)))
    call("v1.handle.busy_sysfs", lambda: sysfs_write("/sys/class/gpio/export", "%d" % (BASE + 30)))
    if h is not None:
        call("v1.handle.fstat", lambda: describe_stat(os.fstat(h)))
        call("v1.handle.get", lambda: v1_values(h, 2))
        call("v1.handle.set", lambda: v1_values(h, 2, u.HANDLE_SET_VALUES, [0, 1]))
        call("v1.handle.get.after", lambda: v1_values(h, 2))
        call("v1.handle.set.two", lambda: v1_values(h, 2, u.HANDLE_SET_VALUES, [2, 0]))
        call("v1.handle.get.two", lambda: v1_values(h, 2))
        call("v1.handle.config.active_low", lambda: v1_config(h, u.V1_REQUEST_OUTPUT | u.V1_REQUEST_ACTIVE_LOW, [1, 1]))
        call("v1.watch.read.config", lambda: read_v1_changed(chip))
        call("v1.info.active_low", lambda: v1_info(chip, 30))
        call("v1.handle.get.active_low", lambda: v1_values(h, 2))
        call("v1.handle.config.input", lambda: v1_config(h, u.V1_REQUEST_INPUT | u.V1_REQUEST_BIAS_PULL_UP))
        call("v1.info.input", lambda: v1_info(chip, 31))
        call("v1.handle.set.input", lambda: v1_values(h, 2, u.HANDLE_SET_VALUES, [1, 1]))
        call("v1.handle.config.both", lambda: v1_config(h, u.V1_REQUEST_INPUT | u.V1_REQUEST_OUTPUT))
        call("v1.handle.config.none", lambda: v1_config(h, 0))
        call("v1.handle.ioctl.v2", lambda: v2_get(h, 1))
        fcntl.fcntl(h, fcntl.F_SETFL, fcntl.fcntl(h, fcntl.F_GETFL) | os.O_NONBLOCK)
        call_apart("v1.handle.read", lambda: os.read(h, 16))
        call("v1.handle.close", lambda: os.close(h))
        call("v1.watch.read.released", lambda: read_v1_changed(chip))
        call("v1.info.released", lambda: v1_info(chip, 30))
    call("v1.handle.none", lambda: close(v1_handle(chip, [], u.V1_REQUEST_INPUT)))
    call("v1.handle.in_out", lambda: close(v1_handle(chip, [32], u.V1_REQUEST_INPUT | u.V1_REQUEST_OUTPUT)))
    call("v1.handle.drain_input", lambda: close(v1_handle(chip, [32], u.V1_REQUEST_INPUT | u.V1_REQUEST_OPEN_DRAIN)))
    call("v1.handle.unknown_flag", lambda: close(v1_handle(chip, [32], u.V1_REQUEST_INPUT | (1 << 12))))
    call("v1.handle.past_end", lambda: close(v1_handle(chip, [54], u.V1_REQUEST_INPUT)))
    h = call("v1.handle.nodir", lambda: v1_handle(chip, [32], 0), lambda r: "ok")
    call("v1.info.nodir", lambda: v1_info(chip, 32))
    close(h)
    # Events.
    world.drive(33, 0)
    call("v1.event.output", lambda: close(v1_event(chip, 33, u.V1_REQUEST_OUTPUT, u.V1_EVENT_RISING)))
    call("v1.event.no_edge", lambda: close(v1_event(chip, 33, u.V1_REQUEST_INPUT, 0)))
    ev = call("v1.event.both", lambda: v1_event(chip, 33, u.V1_REQUEST_INPUT, u.V1_EVENT_RISING | u.V1_EVENT_FALLING),
              lambda r: "ok")
    call("v1.info.event", lambda: v1_info(chip, 33))
    call("v2.info.v1_event", lambda: v2_info(chip, 33))
    if ev is not None:
        call("v1.event.fstat", lambda: describe_stat(os.fstat(ev)))
        fcntl.fcntl(ev, fcntl.F_SETFL, fcntl.fcntl(ev, fcntl.F_GETFL) | os.O_NONBLOCK)
        call_apart("v1.event.read.empty", lambda: read_v1_event(ev))
        call("v1.event.get", lambda: v1_values(ev, 1))
        world.drive(33, 1)
        call("v1.event.poll.rising", lambda: revents(ev, select.POLLIN, POLL_MS))
        call("v1.event.read.rising", lambda: read_v1_event(ev))
        call("v1.event.get.high", lambda: v1_values(ev, 1))
        world.drive(33, 0)
        call("v1.event.poll.falling", lambda: revents(ev, select.POLLIN, POLL_MS))
        call("v1.event.read.short", lambda: os.read(ev, 8))
        call("v1.event.read.falling", lambda: read_v1_event(ev))
        call("v1.event.set", lambda: v1_values(ev, 1, u.HANDLE_SET_VALUES, [1]))
        call("v1.event.config", lambda: v1_config(ev, u.V1_REQUEST_INPUT))
        call("v1.event.close", lambda: os.close(ev))
    world.drive(33, None)
    call("v1.watch.read.rest", lambda: read_v1_changed(chip))
    call("v1.unwatch", lambda: fcntl.ioctl(chip, u.GET_LINEINFO_UNWATCH, u.u32(30), True))
    os.close(chip)


BASE = 0


def main():
    global BASE
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", type=int, required=True)
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--sim")
    where.add_argument("--board", action="store_true")
    args = ap.parse_args()
    BASE = args.base
    world = BoardWorld(args.base) if args.board else SimWorld(args.sim)
    sysfs_part(args.base, world)
    bus_part(world)
    v2_part(world)
    v1_part(world)


if __name__ == "__main__":
    main()
