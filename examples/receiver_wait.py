#!/usr/bin/env python3
"""Receives packets by waiting for each one, with a time-out, on the main
thread.

    python3 examples/receiver_wait.py --timeout 30
    tools/vostel-sim -- python3 examples/receiver_wait.py   (virtual board)
"""

from __future__ import print_function

import sys

import common


def main():
    p = common.parser("Receive packets by waiting for each one.")
    p.add_argument("--count", type=common.count, default=0,
                   help="stop after this many packets, 0 for no end (default: %(default)s)")
    p.add_argument("--timeout", type=common.seconds, default=0, metavar="SECONDS",
                   help="give up when no packet came for this long, 0 to wait for ever "
                        "(default: %(default)s)")
    args = p.parse_args()
    wait_ms = common.wait_ms(args.timeout)

    radio = common.start(args)
    try:
        common.say("receiver_wait: listening, %s" % common.describe(radio, args))
        received = 0
        while args.count == 0 or received < args.count:
            # Puts the radio in receive mode and blocks until DIO0 signals a
            # packet or the time-out passes; which of the two, packet_available
            # tells.
            radio.wait_for_packet(wait_ms)
            if not radio.packet_available():
                if wait_ms < 0:
                    continue  # the wait was cut short without a packet
                common.say("no packet for %g s, giving up" % args.timeout)
                return 1
            data = radio.receive_packet()
            if data is None:
                continue
            received += 1
            common.show(radio, "#%d" % received, data)
        return 0
    except KeyboardInterrupt:
        return 130
    finally:
        radio.close()


if __name__ == "__main__":
    sys.exit(main())
