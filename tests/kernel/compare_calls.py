"""Compares the results of gpio_calls.py on Linux (gpio-sim) with those on
the virtual board, line by line.

  compare_calls.py KERNEL_OUTPUT BOARD_OUTPUT [--list FILE] [--what WHAT]

Prints each difference, then one summary line. Exit status 1 when any
result differs other than the few that are gpio-sim's own artefacts (listed
below with their reasons), 0 otherwise. --list writes the differences alone
to FILE, one a line. WHAT names the results in the summary (default: the
GPIO calls of gpio_calls.py; "programs": those of program_calls.py).
"""
import argparse
import collections
import sys

# Results in which gpio-sim, not the kernel's GPIO core, decides, and where a
# real pin controller would answer as the board does.
ARTEFACTS = {
    "sysfs.line.value.out_to_in":
        "gpio-sim: a line turned from output to input keeps the level it drove "
        "until its pull changes (a real input reads what drives the pin)",
    "sysfs.line.value.re":
        "gpio-sim: a released line reads its pull (a real pin keeps driving "
        "the level it was left at)",
}


def results(path):
    """TAG -> RESULT, in the order of the file (a tag seen again gets #2,
    #3...); other lines are ignored (a guest's stray output)."""
    r = collections.OrderedDict()
    with open(path) as f:
        for line in f:
            tag, sep, value = line.rstrip("\n").partition(" = ")
            if sep and tag and " " not in tag:
                n, base = 1, tag
                while tag in r:
                    n += 1
                    tag = "%s#%d" % (base, n)
                r[tag] = value
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kernel")
    ap.add_argument("board")
    ap.add_argument("--list")
    ap.add_argument("--what", default="GPIO calls")
    args = ap.parse_args()
    kernel, board = results(args.kernel), results(args.board)
    if not kernel:
        print("board against kernel, %s: no results from the kernel" % args.what)
        return 1
    tags = list(kernel) + [t for t in board if t not in kernel]
    diffs, excused = [], []
    for tag in tags:
        k, b = kernel.get(tag, "(missing)"), board.get(tag, "(missing)")
        if k == b:
            continue
        line = "%s: kernel %s; board %s" % (tag, k, b)
        (excused if tag in ARTEFACTS else diffs).append((tag, line))
    for tag, line in excused:
        print("  artefact %s [%s]" % (line, ARTEFACTS[tag]))
    for tag, line in diffs:
        print("  DIFFERS %s" % line)
    if args.list:
        with open(args.list, "w") as f:
            for tag, line in diffs:
                f.write(line + "\n")
    print("board against kernel, %s: %d of %d results differ (%d more are gpio-sim artefacts)"
          % (args.what, len(diffs), len(tags), len(excused)))
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main())
