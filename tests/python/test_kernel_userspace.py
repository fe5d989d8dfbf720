"""The board answers the kernel's GPIO and SPI userspace as Linux does.

One row per part of it that programs written by others rely on: the gpio
bus entries and the device numbers behind them, listings of /dev and of the
sysfs GPIO directories whichever way a program asks, what stat tells of the
device files and sysfs entries, the sysfs attributes' own answers, and the
waits that take a signal mask. Real programs (coreutils' ls, stat, readlink;
gpiodetect from Debian's gpiod) run unchanged under the board where they are
installed.
"""
import ctypes
import errno
import glob
import os
import select
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

import vboard
from vtest import write_file

LIBC = ctypes.CDLL(None, use_errno=True)
FREE_LINE = 22  # a header pin that nothing of the board is wired to
MAJOR_SPIDEV = 153


def have(program):
    """Whether `program` can run under this board: installed, and of this
    machine (under an emulator the host's programs cannot load the guest's
    board)."""
    if os.environ.get("VOSTEL_TEST_EMULATOR"):
        return False
    return any(os.access(os.path.join(d, program), os.X_OK) for d in os.environ.get("PATH", "").split(os.pathsep))


def run(args, env=None):
    """A program under the board (the environment carries it); its output."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            universal_newlines=True)
    out, err = proc.communicate()
    return proc.returncode, out, err


def chips():
    """The board's /dev/gpiochipN, by what exists."""
    return sorted(n for n in os.listdir("/dev") if n.startswith("gpiochip"))


def read(path):
    with open(path) as f:
        return f.read()


def getdents_names(path):
    """Names from getdents64 on a descriptor of `path`, as a program that
    lists without the C library's streams gets them."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    names = []
    buf = ctypes.create_string_buffer(8192)
    try:
        while True:
            n = LIBC.getdents64(fd, buf, ctypes.c_size_t(len(buf)))
            if n <= 0:
                break
            raw = buf.raw[:n]
            at = 0
            while at < n:
                reclen = ctypes.c_ushort.from_buffer_copy(raw[at + 16:at + 18]).value
                name = raw[at + 19:at + reclen].split(b"\0", 1)[0].decode("ascii")
                names.append(name)
                at += reclen
    finally:
        os.close(fd)
    return names


def scandir_names(path):
    """Names from the C library's scandir(3), as gpiodetect and Node list."""
    namelist = ctypes.POINTER(ctypes.c_void_p)()
    LIBC.scandir.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)), ctypes.c_void_p,
                             ctypes.c_void_p]
    n = LIBC.scandir(path.encode("ascii"), ctypes.byref(namelist), None, None)
    if n < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), path)
    name_at = 2 * ctypes.sizeof(ctypes.c_long) + 3  # struct dirent: d_ino, d_off, d_reclen, d_type
    names = [ctypes.string_at(namelist[i] + name_at).decode("ascii") for i in range(n)]
    for i in range(n):
        LIBC.free(ctypes.c_void_p(namelist[i]))
    LIBC.free(namelist)
    return names


def listed_every_way(path):
    """What each way of listing `path` gives, by the way's name."""
    ways = {"getdents64": getdents_names(path), "os.listdir": os.listdir(path), "scandir(3)": scandir_names(path)}
    if hasattr(os, "scandir"):
        ways["os.scandir"] = [e.name for e in os.scandir(path)]
    ways["glob"] = [os.path.basename(p) for p in glob.glob(os.path.join(path, "*"))]
    for way in ways:
        ways[way] = sorted(n for n in ways[way] if n not in (".", ".."))
    return ways


class ExportedLine(object):
    """A free header line exported for a row, unexported after it."""

    def __init__(self, test):
        self.pin = vboard.header(FREE_LINE)
        self.dir = "/sys/class/gpio/gpio%d" % self.pin
        write_file("/sys/class/gpio/export", str(self.pin))
        test.addCleanup(self.unexport)

    def unexport(self):
        if os.path.exists(self.dir):
            write_file("/sys/class/gpio/unexport", str(self.pin))

    def file(self, name):
        return os.path.join(self.dir, name)


class KernelUserspace(unittest.TestCase):
    """One test per row of ROWS, at the end of the class."""

    def setUp(self):
        vboard.reset()
        self.addCleanup(vboard.reset)

    def needs_sysfs(self):
        if not vboard.legacy_sysfs():
            self.skipTest("a kernel without legacy sysfs GPIO")

    # ---- the rows --------------------------------------------------------

    def bus_entries_name_the_character_devices(self):
        """libgpiod 1.6 checks /sys/bus/gpio/devices/gpiochipN/dev against
        stat of the device; libgpiod 2 resolves /sys/dev/char/M:m/subsystem
        to the gpio bus."""
        self.assertTrue(chips(), "no /dev/gpiochipN listed")
        for name in chips():
            st = os.stat("/dev/" + name)
            self.assertTrue(stat.S_ISCHR(st.st_mode), name)
            number = "%d:%d" % (os.major(st.st_rdev), os.minor(st.st_rdev))
            self.assertEqual(read("/sys/bus/gpio/devices/%s/dev" % name), number + "\n")
            self.assertEqual(os.path.realpath("/sys/dev/char/%s/subsystem" % number), "/sys/bus/gpio")
            uevent = read("/sys/dev/char/%s/uevent" % number)
            self.assertIn("DEVNAME=%s\n" % name, uevent)
            if have("readlink"):
                rc, out, err = run(["readlink", "-f", "/sys/dev/char/%s/subsystem" % number])
                self.assertEqual((rc, out), (0, "/sys/bus/gpio\n"), err)
        self.assertEqual(listed_every_way("/sys/bus/gpio/devices")["os.listdir"], chips())

    def dev_lists_the_boards_devices_every_way(self):
        """/dev as the host has it, with the board's gpiochipN and spidevB.C
        and no device of those names that the board does not have."""
        for way, names in listed_every_way("/dev").items():
            mine = [n for n in names if n.startswith(("gpiochip", "spidev"))]
            self.assertEqual(mine, ["gpiochip0", "spidev0.0", "spidev0.1"], way)
            self.assertIn("null", names, way)
        self.assertEqual(glob.glob("/dev/spidev*"), ["/dev/spidev0.0", "/dev/spidev0.1"])
        env = dict(os.environ, VOSTEL_SIM_SPI_DEVICES="/dev/spidev1.0", VOSTEL_SIM_GPIO_CHIPS="expander:600:16")
        if have("ls"):
            rc, out, err = run(["ls", "/dev"], env)
            self.assertEqual(rc, 0, err)
            self.assertEqual([n for n in out.split() if n.startswith(("gpiochip", "spidev"))],
                             ["gpiochip0", "gpiochip1", "spidev1.0"])
        if have("gpiodetect"):
            rc, out, err = run(["gpiodetect"], env)
            self.assertEqual(rc, 0, err)
            self.assertEqual([line.split()[0] for line in out.splitlines()], ["gpiochip0", "gpiochip1"])
            self.assertIn("[expander] (16 lines)", out)

    def sysfs_directories_list_what_a_kernel_shows(self):
        """/sys/class/gpio, gpioN/ and gpiochipB/, with the links device and
        subsystem, every way a program lists them."""
        self.needs_sysfs()
        line = ExportedLine(self)
        chip = "gpiochip%d" % vboard.gpio_base()
        expected = {
            "/sys/class/gpio": sorted(["export", "unexport", chip, "gpio%d" % line.pin]),
            line.dir: ["active_low", "device", "direction", "edge", "power", "subsystem", "uevent", "value"],
            "/sys/class/gpio/" + chip: ["base", "device", "label", "ngpio", "power", "subsystem", "uevent"],
        }
        for path, names in expected.items():
            for way, got in listed_every_way(path).items():
                self.assertEqual(got, names, "%s listed by %s" % (path, way))
        if hasattr(os, "scandir"):
            kinds = dict((e.name, (e.is_symlink(), e.is_dir())) for e in os.scandir(line.dir))
            self.assertEqual(kinds["device"], (True, True))
            self.assertEqual(kinds["power"], (False, True))
            self.assertEqual(kinds["value"], (False, False))
        self.assertEqual(os.path.realpath(line.file("subsystem")), "/sys/class/gpio")
        self.assertEqual(os.path.realpath(line.file("device")),
                         os.path.realpath("/sys/bus/gpio/devices/gpiochip0"))
        self.assertEqual(read(os.path.join(os.path.realpath(line.dir), "direction")), "in\n")

    def stat_tells_the_device_files_and_sysfs_entries(self):
        """Character devices with their numbers for ls -l, stat and Node (statx);
        sysfs attributes regular 4096-byte files, gpioN and gpiochipB links
        to directories."""
        st = os.stat("/dev/spidev0.0")
        self.assertTrue(stat.S_ISCHR(st.st_mode))
        self.assertEqual((os.major(st.st_rdev), os.minor(st.st_rdev)), (MAJOR_SPIDEV, 0))
        chip = os.stat("/dev/gpiochip0")
        self.assertTrue(stat.S_ISCHR(chip.st_mode))
        self.assertTrue(stat.S_ISCHR(os.lstat("/dev/gpiochip0").st_mode))
        if have("ls") and have("stat"):
            rc, out, err = run(["ls", "-l", "/dev/gpiochip0", "/dev/spidev0.0"])
            self.assertEqual(rc, 0, err)
            lines = out.splitlines()
            self.assertEqual([l[0] for l in lines], ["c", "c"], out)
            self.assertIn("%d, %d" % (os.major(chip.st_rdev), os.minor(chip.st_rdev)), lines[0])
            self.assertIn("%d, 0" % MAJOR_SPIDEV, lines[1])
            rc, out, err = run(["stat", "-c", "%F %t %T", "/dev/gpiochip0", "/dev/spidev0.1"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(out, "character special file %x %x\ncharacter special file 99 1\n"
                             % (os.major(chip.st_rdev), os.minor(chip.st_rdev)))
        # Node's fs (libuv) makes statx a raw system call through syscall().
        # Under a preloaded sanitizer runtime node would report its own leaks.
        sanitized = any("san.so" in p for p in os.environ.get("LD_PRELOAD", "").split())
        if have("node") and not sanitized:
            rc, out, err = run(["node", "-e", "const fs = require('fs'); const s = fs.statSync('/dev/gpiochip0');"
                                " console.log(s.isCharacterDevice(), s.rdev,"
                                " fs.readdirSync('/dev').filter(n => /^(gpiochip|spidev)/.test(n)).join())"])
            self.assertEqual((rc, out), (0, "true %d gpiochip0,spidev0.0,spidev0.1\n" % chip.st_rdev), err)
        if not vboard.legacy_sysfs():
            return
        if have("stat"):
            # A program of its own has a board of its own: what a fresh board has.
            chip_dir = "/sys/class/gpio/gpiochip%d" % vboard.gpio_base()
            rc, out, err = run(["stat", "-c", "%F %s %a", "/sys/class/gpio/export", chip_dir, chip_dir + "/",
                                chip_dir + "/base", chip_dir + "/device"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(out.splitlines(), ["regular file 4096 200", "symbolic link 0 777", "directory 0 755",
                                                "regular file 4096 444", "symbolic link 0 777"])
        line = ExportedLine(self)
        described = [(stat.S_IFMT(os.lstat(p).st_mode), os.lstat(p).st_size)
                     for p in (line.dir, line.file("value"), line.file("subsystem"), line.file("power"))]
        self.assertEqual(described, [(stat.S_IFLNK, 0), (stat.S_IFREG, 4096), (stat.S_IFLNK, 0), (stat.S_IFDIR, 0)])
        self.assertTrue(stat.S_ISDIR(os.stat(line.file("device")).st_mode))
        fd = os.open(line.file("value"), os.O_RDONLY)
        try:
            self.assertTrue(stat.S_ISREG(os.fstat(fd).st_mode))
        finally:
            os.close(fd)

    def sysfs_attributes_answer_as_the_kernel(self):
        """export opened for reading is EACCES; lseek to the end gives 4096;
        edge on an output line is EIO and stays none; any read of value
        catches up with its edge; a line unexported as an output is an
        output when exported again."""
        self.needs_sysfs()
        self.assertRaises(OSError, os.open, "/sys/class/gpio/export", os.O_RDONLY)
        try:
            os.open("/sys/class/gpio/export", os.O_RDONLY)
        except OSError as e:
            self.assertEqual(e.errno, errno.EACCES)
        line = ExportedLine(self)
        fd = os.open(line.file("value"), os.O_RDONLY)
        try:
            self.assertEqual(os.lseek(fd, 0, os.SEEK_END), 4096)
            poller = select.poll()
            poller.register(fd, select.POLLPRI)
            self.assertTrue(poller.poll(0), "a fresh value file is notified")
            os.lseek(fd, 1, os.SEEK_SET)
            os.read(fd, 8)
            self.assertEqual(poller.poll(0), [], "a read past the start caught up")
        finally:
            os.close(fd)
        write_file(line.file("direction"), "out")
        try:
            write_file(line.file("edge"), "rising")
            self.fail("edge taken on an output")
        except OSError as e:
            self.assertEqual(e.errno, errno.EIO)
        self.assertEqual(read(line.file("edge")), "none\n")
        write_file(line.file("value"), "1")
        line.unexport()
        write_file("/sys/class/gpio/export", str(line.pin))
        self.assertEqual(read(line.file("direction")), "out\n")
        self.assertEqual(read(line.file("value")), "1\n")

    def masked_waits_wake_on_a_value_edge(self):
        """ppoll, pselect and epoll_pwait wake on a sysfs value edge as poll
        does, with their signal mask applied for the wait: a signal it blocks
        does not cut the wait short."""
        self.needs_sysfs()
        line = ExportedLine(self)
        write_file(line.file("edge"), "rising")
        fd = os.open(line.file("value"), os.O_RDONLY)
        self.addCleanup(os.close, fd)
        got = []
        handler = signal.signal(signal.SIGUSR1, lambda *a: got.append("signal"))
        self.addCleanup(signal.signal, signal.SIGUSR1, handler)
        mask = (ctypes.c_ulong * (128 // ctypes.sizeof(ctypes.c_ulong)))()
        LIBC.sigemptyset(mask)
        LIBC.sigaddset(mask, signal.SIGUSR1)
        LIBC.pthread_self.restype = ctypes.c_ulong
        me = ctypes.c_ulong(LIBC.pthread_self())

        class TimeSpec(ctypes.Structure):
            _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]

        class PollFd(ctypes.Structure):
            _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_short), ("revents", ctypes.c_short)]

        def ppoll():
            p = PollFd(fd, select.POLLPRI, 0)
            rc = LIBC.ppoll(ctypes.byref(p), 1, ctypes.byref(TimeSpec(5, 0)), mask)
            return rc, bool(p.revents & select.POLLPRI)

        def pselect():
            ex = (ctypes.c_ulong * (1024 // (8 * ctypes.sizeof(ctypes.c_ulong))))()
            ex[fd // (8 * ctypes.sizeof(ctypes.c_ulong))] |= 1 << (fd % (8 * ctypes.sizeof(ctypes.c_ulong)))
            rc = LIBC.pselect(fd + 1, None, None, ex, ctypes.byref(TimeSpec(5, 0)), mask)
            return rc, bool(ex[fd // (8 * ctypes.sizeof(ctypes.c_ulong))])

        def epoll_pwait():
            ep = select.epoll()
            try:
                ep.register(fd, select.EPOLLPRI)
                ev = (ctypes.c_char * 16 * 4)()  # room for 4 struct epoll_event on every target
                rc = LIBC.epoll_pwait(ep.fileno(), ev, 4, 5000, mask)
                return rc, rc == 1
            finally:
                ep.close()

        waits = [("ppoll", ppoll), ("pselect", pselect)]
        if hasattr(select, "epoll"):
            waits.append(("epoll_pwait", epoll_pwait))
        for name, wait in waits:
            os.lseek(fd, 0, os.SEEK_SET)
            os.read(fd, 8)  # catch up: the next notification is the edge
            vboard.drive(line.pin, 0)

            def edge_later():
                time.sleep(0.1)
                if not os.environ.get("VOSTEL_TEST_EMULATOR"):
                    # Blocked while the wait sleeps. (qemu-user keeps a signal
                    # that ppoll's mask held back pending for ever: not there.)
                    LIBC.pthread_kill(me, signal.SIGUSR1)
                time.sleep(0.2)
                vboard.drive(line.pin, 1)

            helper = threading.Thread(target=edge_later)
            start = time.time()
            helper.start()
            rc, ready = wait()
            helper.join()
            self.assertEqual((rc, ready), (1, True), "%s: errno %d" % (name, ctypes.get_errno()))
            self.assertGreater(time.time() - start, 0.25, "%s woke before the edge" % name)
            vboard.drive(line.pin, -1)

    def shells_write_sysfs_with_echo(self):
        """`echo N > export` in dash (its builtin writes with write()) and
        bash (through stdout's stream), with the suite's header base: the
        shell's redirection copies the board's descriptor with dup2."""
        self.needs_sysfs()
        pin = vboard.header(FREE_LINE)
        script = ("echo %(n)d > /sys/class/gpio/export && echo out > /sys/class/gpio/gpio%(n)d/direction && "
                  "echo 1 > /sys/class/gpio/gpio%(n)d/value && read v < /sys/class/gpio/gpio%(n)d/value && "
                  "echo value=$v; echo 99999 > /sys/class/gpio/export || echo refused; "
                  "[ -w /sys/class/gpio/export ] && echo writable; "
                  "echo %(n)d > /sys/class/gpio/unexport && echo unexported") % {"n": pin}
        for shell in ("dash", "bash"):
            if not have(shell):
                continue
            rc, out, err = run([shell, "-c", script])
            self.assertEqual((rc, out), (0, "value=1\nrefused\nwritable\nunexported\n"), shell + ": " + err)

    def file_tree_tools_walk_the_boards_trees(self):
        """find, ls -la (which stats ..), os.fwalk: paths relative to the
        board's directory descriptors, and .. back to the host's tree."""
        walked = sorted(os.path.join(root, name) for root, dirs, files in os.walk("/sys/bus/gpio")
                        for name in dirs + files)
        if hasattr(os, "fwalk"):
            self.assertEqual(sorted(os.path.join(root, name) for root, dirs, files, fd in os.fwalk("/sys/bus/gpio")
                                    for name in dirs + files), walked)
        self.assertIn("/sys/bus/gpio/drivers/gpio_stub_drv/bind", walked)
        self.assertIn("/sys/bus/gpio/devices/gpiochip0", walked)
        if have("find"):
            rc, out, err = run(["find", "/sys/bus/gpio", "/sys/class/gpio"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(sorted(out.split()), sorted(["/sys/bus/gpio", "/sys/class/gpio"] + walked +
                                                         ["/sys/class/gpio/" + n for n in os.listdir("/sys/class/gpio")]))
        if have("ls"):
            rc, out, err = run(["ls", "-la", "/sys/class/gpio"])
            self.assertEqual(rc, 0, err)
            self.assertNotIn("?", out)
            self.assertEqual(os.stat("/sys/class/gpio/..").st_ino, os.stat("/sys/class").st_ino)

    ROWS = [
        ("bus_entries_name_the_character_devices", bus_entries_name_the_character_devices),
        ("dev_lists_the_boards_devices_every_way", dev_lists_the_boards_devices_every_way),
        ("sysfs_directories_list_what_a_kernel_shows", sysfs_directories_list_what_a_kernel_shows),
        ("stat_tells_the_device_files_and_sysfs_entries", stat_tells_the_device_files_and_sysfs_entries),
        ("sysfs_attributes_answer_as_the_kernel", sysfs_attributes_answer_as_the_kernel),
        ("masked_waits_wake_on_a_value_edge", masked_waits_wake_on_a_value_edge),
        ("shells_write_sysfs_with_echo", shells_write_sysfs_with_echo),
        ("file_tree_tools_walk_the_boards_trees", file_tree_tools_walk_the_boards_trees),
    ]


def row_test(row):
    def test(self):
        row(self)
    test.__doc__ = row.__doc__
    return test


for number, (name, row) in enumerate(KernelUserspace.ROWS, 1):
    setattr(KernelUserspace, "test_%d_%s" % (number, name), row_test(row))


if __name__ == "__main__":
    unittest.main()
