"""gpio-sim chips, made and removed through configfs (Linux only, as root).

A chip registered first takes the highest free GPIO numbers: a filler chip
made before the header chip moves the header chip's base down (6.1's
gpio-sim has no base setting).
"""
import glob
import os

CONFIGFS = "/sys/kernel/config/gpio-sim"


def _write(path, value):
    with open(path, "w") as f:
        f.write(value)


def _read(path):
    with open(path) as f:
        return f.read().strip()


class Chip(object):
    """One gpio-sim device with one bank of `lines` lines, live at once."""

    def __init__(self, name, lines, label=None, line_names=None, pull_ups=()):
        self.cfg = os.path.join(CONFIGFS, name)
        os.mkdir(self.cfg)
        bank = os.path.join(self.cfg, "bank0")
        os.mkdir(bank)
        _write(os.path.join(bank, "num_lines"), str(lines))
        if label:
            _write(os.path.join(bank, "label"), label)
        self.named = []
        for offset, line_name in enumerate(line_names or ()):
            d = os.path.join(bank, "line%d" % offset)
            os.mkdir(d)
            _write(os.path.join(d, "name"), line_name)
            self.named.append(d)
        _write(os.path.join(self.cfg, "live"), "1")
        self.device = _read(os.path.join(self.cfg, "dev_name"))
        self.chip = _read(os.path.join(bank, "chip_name"))
        platform = os.path.join("/sys/devices/platform", self.device)
        # The directory that holds sim_gpioN/{pull,value}.
        self.dir = os.path.join(platform, self.chip)
        self.index = int(self.chip[len("gpiochip"):])
        bases = glob.glob(os.path.join(platform, "gpio", "gpiochip*", "base"))
        self.base = int(_read(bases[0])) if bases else None
        self.lines = lines
        for offset in pull_ups:
            self.pull(offset, 1)

    def pull(self, offset, up):
        _write("%s/sim_gpio%d/pull" % (self.dir, offset), "pull-up" if up else "pull-down")

    def value(self, offset):
        return int(_read("%s/sim_gpio%d/value" % (self.dir, offset)))

    def remove(self):
        _write(os.path.join(self.cfg, "live"), "0")
        for d in self.named:
            os.rmdir(d)
        os.rmdir(os.path.join(self.cfg, "bank0"))
        os.rmdir(self.cfg)


# The header chip as the virtual board plays it by default: pinctrl-bcm2835,
# 54 lines named GPIO0.., pull-ups on the radio's RESET (17) and NSS (25).
HEADER_LABEL = "pinctrl-bcm2835"
HEADER_LINES = 54
HEADER_PULL_UPS = (17, 25)
ARCH_NR_GPIOS = 1024  # Debian amd64 (CONFIG_ARCH_NR_GPIO)


def header_chip(base=None):
    """The header chip at `base` (None: where the kernel puts it), with a
    filler chip registered first when a lower base is asked for; returns
    (header, filler or None)."""
    filler = None
    top = ARCH_NR_GPIOS - HEADER_LINES
    if base is not None and base != top:
        filler = Chip("filler", top - base)
    header = Chip("header", HEADER_LINES, HEADER_LABEL,
                  ["GPIO%d" % n for n in range(HEADER_LINES)], HEADER_PULL_UPS)
    if base is not None and header.base != base:
        raise RuntimeError("header chip at %s, not %d" % (header.base, base))
    return header, filler
