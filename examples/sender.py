#!/usr/bin/env python3
"""Sends numbered text packets: "hello #1", "hello #2", ...

    python3 examples/sender.py --count 5
    tools/vostel-sim -- python3 examples/sender.py --count 5   (virtual board)
"""

from __future__ import print_function

import sys
import time

import common


def packet(message, n):
    """The payload of packet n: the message, then " #n"."""
    return message + (" #%d" % n).encode("ascii")


def main():
    p = common.parser("Send numbered text packets.")
    p.add_argument("--count", type=common.count, default=10,
                   help="packets to send, 0 for no end (default: %(default)s)")
    p.add_argument("--interval", type=common.seconds, default=1.0, metavar="SECONDS",
                   help="pause between packets (default: %(default)s)")
    p.add_argument("--message", default="hello", help="text before the number (default: %(default)s)")
    args = p.parse_args()
    # The longest packet is the one with the highest number; without an end,
    # numbers of up to ten digits are allowed for.
    room = common.PAYLOAD_MAX - len(packet(b"", args.count or 10 ** 10 - 1))
    if len(common.encoded(args.message)) > room:
        p.error("argument --message: %d bytes; with the number after it, a packet has room for "
                "%d" % (len(common.encoded(args.message)), room))

    radio = common.start(args)
    try:
        common.say("sender: %s" % common.describe(radio, args))
        n = 0
        while args.count == 0 or n < args.count:
            if n > 0:
                time.sleep(args.interval)
            n += 1
            payload = packet(common.encoded(args.message), n)
            common.send(radio, payload)
            common.say('sent "%s"' % common.text(payload))
    except KeyboardInterrupt:
        return 130
    finally:
        radio.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
