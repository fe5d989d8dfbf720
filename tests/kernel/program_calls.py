"""Programs no one here wrote, on the GPIO of one machine: the libgpiod tools,
coreutils (ls -la, stat, readlink, find, test -r/-w), and dash and bash
writing sysfs files with `echo >`. Each result is printed as one line
`TAG = RESULT` (exit status, then standard output and error with newlines
shown as \\n), so two runs compare line by line (compare_calls.py): on Linux
with gpio-sim as the header chip, and on the virtual board.

  program_calls.py --base B            on Linux (the header chip is
                                       /dev/gpiochip0, first line B)
  program_calls.py --base B --board    on the virtual board: every program
                                       runs under tools/vostel-sim

Where the two machines differ by their make rather than by their GPIO (the
chip's platform device: gpio-sim.0 against the SoC's 3f200000.gpio under
soc/; the time stamps), the outputs are given in the same words: the
platform device's directory as PARENT, a link's climb as ../*, dates left
out of ls.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "vostel-sim")
FREE = 22  # header lines wired to nothing: 22 and 23
# Two more for the rows of two processes, which leave the kernel's lines as
# they end on them: those lines no other row uses.
TWO = (5, 6)

# The chip's platform device, as each machine names it; links' text climbs
# one level more under soc/, so a run of "../" is shown as one "../*".
PARENTS = (
    ("platform/soc/3f200000.gpio", "platform/PARENT"),
    ("3f200000.gpio", "PARENT"),
    ("gpio-sim.0", "PARENT"),
)


def out(tag, result):
    sys.stdout.write("%s = %s\n" % (tag, result))
    sys.stdout.flush()


def same_words(s):
    for mine, common in PARENTS:
        s = s.replace(mine, common)
    return re.sub(r"(\.\./)+", "../*", s)


def ls_row(line):
    """An ls -la row without its date: mode, links, owner, group, size, name."""
    f = line.split()
    if len(f) < 9 or not re.match(r"^[-dlcbps][-rwxsStT]{9}", f[0]):
        return line
    size = 6 if f[0][0] in "cb" else 5  # a device's size is its two numbers
    return " ".join(f[:size] + f[size + 3:])


class Runner(object):
    def __init__(self, base, board):
        self.base = base
        self.board = board

    def run(self, tag, args, shape=None, stdin=None):
        if not any(os.access(os.path.join(d, args[0]), os.X_OK) for d in os.environ.get("PATH", "").split(":") if d) \
                and not os.access(args[0], os.X_OK):
            out(tag, "not installed")  # the same on both machines
            return
        cmd = ([RUNNER, "--gpio-base", str(self.base), "--"] if self.board else []) + args
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True)
        try:
            text = p.communicate(stdin, timeout=30)[0]
        except subprocess.TimeoutExpired:
            p.kill()
            text = p.communicate()[0] + "(hung)"
        lines = [same_words(l) for l in text.splitlines()]
        if shape:
            lines = shape(lines)
        out(tag, "status %d: %s" % (p.returncode, "\\n".join(lines)))

    def sh(self, tag, shell, script):
        self.run(tag, [shell, "-c", script])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", type=int, required=True)
    ap.add_argument("--board", action="store_true")
    args = ap.parse_args()
    r = Runner(args.base, args.board)
    line = args.base + FREE
    chip_class = "/sys/class/gpio/gpiochip%d" % args.base

    # libgpiod 1.6's tools: one process each.
    r.run("gpiod.detect", ["gpiodetect"])
    r.run("gpiod.info", ["gpioinfo", "gpiochip0"])
    r.run("gpiod.find", ["gpiofind", "GPIO%d" % FREE])
    r.run("gpiod.get", ["gpioget", "gpiochip0", "17", "25", str(FREE)])
    r.run("gpiod.get.pull_up", ["gpioget", "--bias=pull-up", "gpiochip0", str(FREE)])
    r.run("gpiod.get.pull_down", ["gpioget", "--bias=pull-down", "gpiochip0", "25"])
    r.run("gpiod.get.active_low", ["gpioget", "--active-low", "gpiochip0", "17"])
    r.run("gpiod.get.no_line", ["gpioget", "gpiochip0", "99"])
    r.run("gpiod.set", ["gpioset", "gpiochip0", "%d=1" % FREE])
    r.run("gpiod.set.open_drain", ["gpioset", "--drive=open-drain", "gpiochip0", "%d=1" % FREE])
    r.run("gpiod.info.no_chip", ["gpioinfo", "gpiochip9"])

    # coreutils on the sysfs tree and the device.
    rows = lambda lines: [ls_row(l) for l in lines if not l.startswith("total ")]
    for n, path in enumerate(["/sys/class/gpio", "/sys/bus/gpio", "/sys/bus/gpio/drivers/gpio_stub_drv",
                              chip_class + "/power", chip_class + "/"]):
        r.run("ls.la.%d" % n, ["ls", "-la", path], rows)
    r.run("ls.l.dev", ["ls", "-l", "/dev/gpiochip0"], rows)
    stat_paths = ["/sys/class/gpio", "/sys/class/gpio/export", chip_class, chip_class + "/base",
                  "/sys/bus/gpio", "/sys/bus/gpio/drivers_probe", "/sys/bus/gpio/devices/gpiochip0/dev",
                  "/sys/bus/gpio/devices/gpiochip0/power", "/sys/bus/gpio/devices/gpiochip0/power/control",
                  "/dev/gpiochip0", "/sys/class/gpio/nothing"]
    for n, path in enumerate(stat_paths):
        r.run("stat.%d" % n, ["stat", "-c", "%n %F %a %h %s %t:%T", path])
        r.run("stat.L.%d" % n, ["stat", "-L", "-c", "%n %F %a %h %s", path])
    for n, path in enumerate([chip_class, "/sys/bus/gpio/devices/gpiochip0", chip_class + "/device",
                              "/sys/bus/gpio/devices/gpiochip0/subsystem", "/sys/class/gpio/export"]):
        r.run("readlink.%d" % n, ["readlink", path])
        r.run("readlink.f.%d" % n, ["readlink", "-f", path])
    r.run("readlink.f.dotdot", ["readlink", "-f", chip_class + "/../.."])
    r.run("find.tree", ["find", "/sys/bus/gpio", "/sys/class/gpio"], sorted)
    r.run("find.depth", ["find", "/sys/bus/gpio/devices/", "-maxdepth", "1", "-type", "l"], sorted)
    r.run("find.follow", ["find", "-L", "/sys/bus/gpio/devices/gpiochip0/", "-maxdepth", "1", "-name", "*v*"],
          sorted)
    r.run("find.dev_char", ["find", "/sys/dev/char/", "-name", "254:0"])
    checks = "; ".join("if [ %s %s ]; then echo %s.%d yes; else echo %s.%d no; fi" % (op, p, op, n, op, n)
                       for n, p in enumerate(["/sys/class/gpio/export", "/sys/class/gpio/unexport",
                                              chip_class + "/label", "/dev/gpiochip0", "/sys/class/gpio"])
                       for op in ("-r", "-w", "-x", "-e"))
    for shell in ("dash", "bash"):
        r.sh("test.%s" % shell, shell, checks)
    r.run("test.coreutils", ["/usr/bin/test", "-w", "/sys/class/gpio/export"])

    # Two processes, one holding a line (a request, an export), the other
    # looking at it: on the board, the processes of one runner share it.
    two = {
        "two.request": "gpioset --mode=signal gpiochip0 %(o)d=1 & sleep 1; gpioinfo gpiochip0 | grep 'line  *%(o)d:'; "
                       "gpioget gpiochip0 %(o)d; echo get=$?; kill $!; wait $!; echo set=$?; "
                       "gpioinfo gpiochip0 | grep 'line  *%(o)d:'",
        "two.killed": "gpioset --mode=signal gpiochip0 %(p)d=1 & sleep 1; kill -9 $!; wait $!; echo set=$?; "
                      "gpioget gpiochip0 %(p)d; echo get=$?; gpioinfo gpiochip0 | grep 'line  *%(p)d:'",
        "two.export": "dash -c 'echo %(n)d > /sys/class/gpio/export'; echo export=$?; "
                      "ls /sys/class/gpio | grep -x gpio%(n)d; gpioinfo gpiochip0 | grep 'line  *%(p)d:'; "
                      "gpioget gpiochip0 %(p)d; echo get=$?; dash -c 'echo %(n)d > /sys/class/gpio/export'; "
                      "echo again=$?; dash -c 'echo %(n)d > /sys/class/gpio/unexport'; echo unexport=$?",
    }
    for tag in sorted(two):
        r.sh(tag, "dash", two[tag] % {"o": TWO[0], "p": TWO[1], "n": args.base + TWO[1]})

    # A shell writes sysfs files with echo > (dup2 over its standard output).
    script = (
        "echo %(n)d > /sys/class/gpio/export; echo export=$?; "
        "read d < /sys/class/gpio/gpio%(n)d/direction; echo direction=$d; "
        "echo out > /sys/class/gpio/gpio%(n)d/direction; "
        "echo 1 > /sys/class/gpio/gpio%(n)d/value; read v < /sys/class/gpio/gpio%(n)d/value; echo value=$v; "
        "echo %(n)d > /sys/class/gpio/export; echo again=$?; "
        "echo 99999 > /sys/class/gpio/export; echo bad=$?; "
        "printf %(n)d > /sys/class/gpio/unexport; echo unexport=$?; "
        "echo x > /sys/class/gpio/nothing; echo create=$?"
    )
    # A line each: what one shell leaves on a line is the next one's start on
    # Linux, and each runner's board starts afresh.
    for n, shell in enumerate(("dash", "bash")):
        r.sh("echo.%s" % shell, shell, script % {"n": line + n})
    return 0


if __name__ == "__main__":
    sys.exit(main())
