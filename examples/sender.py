#!/usr/bin/env python3
"""Sends numbered text packets: "hello #1", "hello #2", ...

    python3 examples/sender.py --count 5
    tools/vostel-sim -- python3 examples/sender.py --count 5   (virtual board)
"""

from __future__ import print_function

import sys
import time

import common


def main():
    p = common.parser("Send numbered text packets.")
    p.add_argument("--count", type=int, default=10, help="packets to send, 0 for no end (default: %(default)s)")
    p.add_argument("--interval", type=float, default=1.0, metavar="SECONDS",
                   help="pause between packets (default: %(default)s)")
    p.add_argument("--message", default="hello", help="text before the number (default: %(default)s)")
    args = p.parse_args()

    radio = common.start(args)
    try:
        common.say("sender: %s" % common.describe(args))
        n = 0
        while args.count == 0 or n < args.count:
            if n > 0:
                time.sleep(args.interval)
            n += 1
            payload = ("%s #%d" % (args.message, n)).encode("utf-8")
            radio.send_packet(payload)
            common.say('sent "%s"' % common.text(payload))
    except KeyboardInterrupt:
        return 130
    finally:
        radio.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
