"""The kernel stage's guest side: run by tools/kernel-test as root in the
Linux guest (this machine's root read-only under a tmpfs, the guest's own
/proc, /sys and /dev).

  guest.py GPIO_SIM_KO OUTDIR BOARD_LIB PYTHON MODULE_DIR

1. The GPIO calls of gpio_calls.py on a gpio-sim header chip at the
   kernel's own base, written to OUTDIR/calls-kernel.txt with the base in
   OUTDIR/calls-base; the host runs the same calls on the board and
   compares.
2. The module (PYTHON with MODULE_DIR) on the kernel's GPIO, through
   module_on_kernel.py, with the header chip at the kernel's own base, at
   512 and at 0, on legacy sysfs and on the character device.
3. The programs of program_calls.py (the libgpiod tools, coreutils, dash
   and bash), on a gpio-sim header chip and then, with the chip removed,
   on the board (BOARD_LIB), both here: what lies around the board's files
   (the host's /sys/class, /sys/dev/char) is this kernel's in both runs.
   Written to OUTDIR/programs-kernel.txt and programs-board.txt; the host
   compares them.

Prints a line per part; exit status 1 when a part failed.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gpiosim  # noqa: E402

PYTHON_TESTS = os.path.join(os.path.dirname(HERE), "python")
GPIO = "/sys/class/gpio"


def load_gpio_sim(ko):
    """The kernel's own gpio-sim when it has one, else the one built here
    (unsigned: it taints the kernel, which still loads it)."""
    if subprocess.call(["modprobe", "-q", "gpio-sim"], stderr=subprocess.DEVNULL) == 0:
        return "the kernel's gpio-sim"
    subprocess.check_call(["insmod", ko])
    return "gpio-sim built from linux-source"


def udev_permissions():
    """What udev's rule does on the boards' distributions: root:gpio 0660
    for the chips (the board describes its devices so)."""
    for name in os.listdir("/dev"):
        if name.startswith("gpiochip"):
            os.chmod("/dev/" + name, 0o660)


def calls(outdir):
    header, filler = gpiosim.header_chip()
    try:
        udev_permissions()
        with open(os.path.join(outdir, "calls-kernel.txt"), "w") as f:
            rc = subprocess.call([sys.executable, os.path.join(HERE, "gpio_calls.py"), "--base", str(header.base),
                                  "--sim", header.dir], stdout=f, timeout=300)
        with open(os.path.join(outdir, "calls-base"), "w") as f:
            f.write("%d\n" % header.base)
        print("GPIO calls on the kernel: header chip at %d, status %d" % (header.base, rc))
        return rc == 0
    finally:
        header.remove()


class CharacterDeviceOnly(object):
    """Legacy sysfs GPIO hidden: an empty tmpfs over /sys/class/gpio, so the
    module finds only the character device."""

    def __enter__(self):
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=4k,mode=0755", "none", GPIO])

    def __exit__(self, *exc):
        subprocess.check_call(["umount", GPIO])


class Nothing(object):
    def __enter__(self):
        pass

    def __exit__(self, *exc):
        pass


def module_runs(board_lib, python, moddir, air):
    ok = True
    for base in (None, 512, 0):
        header, filler = gpiosim.header_chip(base)
        try:
            udev_permissions()
            for face in (Nothing, CharacterDeviceOnly):
                env = dict(os.environ)
                env.update({
                    "LD_PRELOAD": board_lib, "VOSTEL_SIM_LIB": board_lib,
                    "VOSTEL_SIM_GPIO": "kernel", "VOSTEL_SIM_GPIO_KERNEL_CHIP": header.dir,
                    "PYTHONPATH": os.pathsep.join([moddir, PYTHON_TESTS]),
                    "PYTHONDONTWRITEBYTECODE": "1",
                    "VOSTEL_AIR": os.path.join(air, "base%d-%s" % (header.base, face.__name__)),
                })
                with face():
                    p = subprocess.Popen([python, os.path.join(HERE, "module_on_kernel.py"), str(header.base)],
                                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         universal_newlines=True)
                    try:
                        out = p.communicate(timeout=240)[0]
                    except subprocess.TimeoutExpired:
                        p.kill()
                        out = p.communicate()[0] + "module on the kernel, header base %d: hung\n" % header.base
                lines = out.splitlines()
                if p.returncode != 0:
                    ok = False
                    sys.stdout.write(out)  # every check, for the failure
                    if lines and not lines[-1].startswith("module on the kernel"):
                        print("module on the kernel, header base %d: ended with status %s"
                              % (header.base, p.returncode))
                else:
                    print(lines[-1])
                sys.stdout.flush()
        finally:
            header.remove()
            if filler:
                filler.remove()
    return ok


def programs(outdir, board_lib):
    header, filler = gpiosim.header_chip()
    base = header.base
    script = os.path.join(HERE, "program_calls.py")
    try:
        udev_permissions()
        with open(os.path.join(outdir, "programs-kernel.txt"), "w") as f:
            rc = subprocess.call([sys.executable, script, "--base", str(base)], stdout=f, timeout=600)
    finally:
        header.remove()
    env = dict(os.environ, VOSTEL_SIM_LIB=board_lib)
    with open(os.path.join(outdir, "programs-board.txt"), "w") as f:
        rc_board = subprocess.call([sys.executable, script, "--base", str(base), "--board"], stdout=f, env=env,
                                   timeout=600)
    print("programs on the kernel and on the board: header chip at %d, status %d and %d" % (base, rc, rc_board))
    return rc == 0 and rc_board == 0


def main():
    ko, outdir, board_lib, python, moddir = sys.argv[1:6]
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    print("guest: Linux %s, user space after %.1f s of the guest's boot; %s"
          % (os.uname()[2], uptime, load_gpio_sim(ko)))
    sys.stdout.flush()
    start = time.time()
    ok = calls(outdir)
    ok = programs(outdir, board_lib) and ok
    ok = module_runs(board_lib, python, moddir, tempfile.mkdtemp(prefix="vostel-kernel-air.")) and ok
    print("guest: parts ran in %.1f s" % (time.time() - start))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
