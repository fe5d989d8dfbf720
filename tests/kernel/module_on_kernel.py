"""The module on a real kernel's GPIO: run in a Linux guest, under the board
with VOSTEL_SIM_GPIO=kernel (the board plays the spidev device and the
radio; the lines are the kernel's gpio-sim chip), against a peer radio on
the same air that plays its own board's GPIO.

  module_on_kernel.py BASE    (BASE: the header chip's first kernel number)

Which face the module uses is the kernel's: legacy sysfs when
/sys/class/gpio/export exists, else the character device. Prints each check
and one summary line; exit status 1 when a check failed.

Besides the module's paths (bring-up, settings, send, receive by poll, by
wait with and without a time-out and through the callable, close ending a
wait, a fork child, close and re-init), it reads back from the kernel what
the module's suites expect of the lines on the board: the lines taken and
their directions, the edge armed on DIO0, the request flags. A module that
came to rely on something only the board allows would fail here.
"""
import binascii
import fcntl
import os
import sys
import threading
import time

import Vostel
import vboard
import vtest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gpio_uapi as u  # noqa: E402

NSS, RESET, DIO0 = 25, 17, 4
SETTINGS = {"frequency": 868100000, "sf": 7, "bw": 125000}
CONSUMER = "Vostel"  # what the module names itself in a line request
GPIO = "/sys/class/gpio"

failures = []
checks = [0]


def check(name, ok, detail=""):
    checks[0] += 1
    print("  %s %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": %s" % (detail,)))
    sys.stdout.flush()
    if not ok:
        failures.append(name)


class Lines(object):
    """What the kernel shows of the header lines."""

    def __init__(self, base, chipdir):
        self.base = base
        self.dir = chipdir
        self.sysfs = os.path.exists(GPIO + "/export")
        self.chip = "/dev/" + os.path.basename(chipdir)

    def level(self, offset):
        with open("%s/sim_gpio%d/value" % (self.dir, offset)) as f:
            return int(f.read())

    def sysfs_attr(self, offset, attr):
        try:
            with open("%s/gpio%d/%s" % (GPIO, self.base + offset, attr)) as f:
                return f.read().strip()
        except (IOError, OSError) as e:
            return "errno %d" % e.errno

    def info(self, offset):
        """(flags, consumer) of the line in the kernel's v2 line info."""
        fd = os.open(self.chip, os.O_RDONLY)
        try:
            i = u.LineInfo()
            i.offset = offset
            fcntl.ioctl(fd, u.V2_GET_LINEINFO, i, True)
            return i.flags, i.consumer.decode("ascii")
        finally:
            os.close(fd)

    def held(self, offset):
        return bool(self.info(offset)[0] & u.V2_USED)


def expect_lines(lines, waiting):
    """The lines as the suites expect the module to hold them after
    bring-up (`waiting`: while a wait for a packet is armed), read back
    from the kernel."""
    if lines.sysfs:
        # test_bringup: export of base+pin, direction "out", "out", "in".
        for pin, direction in ((NSS, "out"), (RESET, "out"), (DIO0, "in")):
            check("sysfs gpio%d direction %s" % (lines.base + pin, direction),
                  lines.sysfs_attr(pin, "direction") == direction, lines.sysfs_attr(pin, "direction"))
        if waiting:
            check("sysfs DIO0 edge rising while waiting", lines.sysfs_attr(DIO0, "edge") == "rising",
                  lines.sysfs_attr(DIO0, "edge"))
    else:
        # The character device: NSS and RESET requested as outputs, DIO0 as
        # an input with rising edges, all under the module's name.
        for pin, want in ((NSS, u.V2_USED | u.V2_OUTPUT), (RESET, u.V2_USED | u.V2_OUTPUT),
                          (DIO0, u.V2_USED | u.V2_INPUT | u.V2_EDGE_RISING)):
            flags, consumer = lines.info(pin)
            check("cdev line %d flags %#x consumer %s" % (pin, want, CONSUMER),
                  flags == want and consumer == CONSUMER, "flags %#x consumer %r" % (flags, consumer))
    check("NSS high and RESET high between accesses", (lines.level(NSS), lines.level(RESET)) == (1, 1),
          (lines.level(NSS), lines.level(RESET)))


def hexof(data):
    return binascii.hexlify(bytes(data)).decode("ascii")


def peer_sends(peer, payload, delay=0.3):
    """The peer transmits `payload` after `delay` s, from another thread."""
    def run():
        time.sleep(delay)
        peer.call(op="send", hex=hexof(payload))
    t = threading.Thread(target=run)
    t.start()
    return t


def received(payload, name):
    check(name, Vostel.packet_available() and bytes(Vostel.receive_packet() or b"") == payload)


def run_with_watchdog(fn, seconds, name):
    """fn() on a thread; a wait that does not end in time is ended by
    close() and reported."""
    done = threading.Event()
    t = threading.Thread(target=lambda: (fn(), done.set()))
    t.start()
    if not done.wait(seconds):
        check(name + " ends", False, "still waiting after %d s" % seconds)
        Vostel.close()
    t.join(10)


def main():
    base = int(sys.argv[1])
    lines = Lines(base, os.environ["VOSTEL_SIM_GPIO_KERNEL_CHIP"])
    Vostel.set_pins(spi_device="/dev/spidev0.0", cs_pin=NSS, rst_pin=RESET, irq_pin=DIO0)
    up = Vostel.init()
    check("bring-up", up == 1, "init() returned %d" % up)
    if up != 1:
        return summary(base, lines)
    expect_lines(lines, False)

    Vostel.set_frequency(SETTINGS["frequency"])
    Vostel.set_bandwidth(SETTINGS["bw"])
    Vostel.set_spreading_factor(9)
    check("settings read back", (Vostel.get_spreading_factor(), Vostel.get_bandwidth()) == (9, 125000) and
          abs(Vostel.get_frequency() - SETTINGS["frequency"]) < 100,
          (Vostel.get_spreading_factor(), Vostel.get_bandwidth(), Vostel.get_frequency()))
    Vostel.set_spreading_factor(SETTINGS["sf"])
    Vostel.enable_crc()

    # The peer plays its own board's lines.
    peer = vtest.Peer(env={"VOSTEL_SIM_GPIO": "board"}, **SETTINGS)
    try:
        peer.call(op="arm")
        Vostel.send_packet(b"to the peer")
        r = peer.call(op="take", timeout=5000)
        check("send", r.get("hex") == hexof(b"to the peer"), r)

        Vostel.receive()
        t = peer_sends(peer, b"by poll", 0)
        deadline = time.time() + 10
        while not Vostel.packet_available() and time.time() < deadline:
            time.sleep(0.005)
        t.join()
        received(b"by poll", "receive by poll")

        t = peer_sends(peer, b"wait 5 s", 1.0)
        look = threading.Timer(0.4, expect_lines, (lines, True))
        look.start()
        Vostel.wait_for_packet(5000)
        t.join()
        look.join()
        received(b"wait 5 s", "receive by wait with a time-out")

        t = peer_sends(peer, b"wait")
        run_with_watchdog(Vostel.wait_for_packet, 20, "wait without a time-out")
        t.join()
        received(b"wait", "receive by wait without a time-out")

        start = time.time()
        Vostel.wait_for_packet(300)
        check("a wait's time-out passes", not Vostel.packet_available() and time.time() - start >= 0.25)

        got = []
        arrived = threading.Event()

        def on_packet():
            got.append(bytes(Vostel.receive_packet() or b""))
            arrived.set()
        Vostel.on_receive(on_packet)
        peer_sends(peer, b"callable", 0).join()
        arrived.wait(10)
        Vostel.on_receive(None)
        check("receive through the callable", got == [b"callable"], got)

        # close() ends a wait on another thread.
        waiter = threading.Thread(target=Vostel.wait_for_packet)
        waiter.start()
        time.sleep(0.3)
        Vostel.close()
        waiter.join(5)
        check("close ends a wait", not waiter.is_alive())
        check("close releases the lines", not any(
            os.path.exists("%s/gpio%d" % (GPIO, base + p)) if lines.sysfs else lines.held(p)
            for p in (NSS, RESET, DIO0)))

        # Close and re-init.
        check("re-init", Vostel.init() == 1)
        Vostel.set_frequency(SETTINGS["frequency"])
        Vostel.set_bandwidth(SETTINGS["bw"])
        Vostel.set_spreading_factor(SETTINGS["sf"])
        Vostel.enable_crc()
        expect_lines(lines, False)

        # A fork child that ends as a program does leaves the parent's lines
        # and radio alone.
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        check("fork child ends", os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status)
        expect_lines(lines, False)
        t = peer_sends(peer, b"after the child")
        Vostel.wait_for_packet(5000)
        t.join()
        received(b"after the child", "the parent hears after its child ended")

        peer.call(op="arm")
        Vostel.send_packet(b"after re-init")
        r = peer.call(op="take", timeout=5000)
        check("send after re-init", r.get("hex") == hexof(b"after re-init"), r)
        check("no transfer with NSS high", vboard.count("CS_HIGH_TRANSFERS") == 0,
              vboard.count("CS_HIGH_TRANSFERS"))
        # The chip samples RESET at each transfer, so it counts a reset only
        # where a transfer came while the kernel showed RESET low.
        check("no transfer with RESET low", vboard.count("CHIP_RESETS") == 0, vboard.count("CHIP_RESETS"))
    finally:
        peer.close()
        Vostel.close()
    return summary(base, lines)


def summary(base, lines):
    face = "sysfs" if lines.sysfs else "character device"
    if failures:
        print("module on the kernel, header base %d, %s: %d of %d checks FAILED: %s"
              % (base, face, len(failures), checks[0], ", ".join(failures)))
        return 1
    print("module on the kernel, header base %d, %s: all %d checks passed" % (base, face, checks[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
