#!/usr/bin/env python3
"""Receives packets through a callback that the radio's listener thread calls
for each one, while the main thread is free for other work.

    python3 examples/receiver_callback.py
    tools/vostel-sim -- python3 examples/receiver_callback.py   (virtual board)
"""

from __future__ import print_function

import sys
import threading
import time

import common


def main():
    p = common.parser("Receive packets through a callback.")
    p.add_argument("--count", type=common.count, default=0,
                   help="stop after this many packets, 0 for no end (default: %(default)s)")
    p.add_argument("--timeout", type=common.seconds, default=0, metavar="SECONDS",
                   help="give up when no packet came for this long, 0 to wait for ever "
                        "(default: %(default)s)")
    args = p.parse_args()

    radio = common.start(args)
    arrived = threading.Event()
    received = [0]

    def on_packet():
        # Runs on the listener thread. Reading the packet clears the chip's
        # flags; only then can the next one be signalled.
        data = radio.receive_packet()
        if data is None:
            return
        received[0] += 1
        common.show(radio, "#%d" % received[0], data)
        arrived.set()

    try:
        radio.on_receive(on_packet)
        # A program that also sends: after send_packet the chip is in
        # standby, and the callback hears nothing until receive mode is
        # entered again:
        #     radio.send_packet(b"ping")
        #     radio.receive()
        common.say("receiver_callback: listening, %s" % common.describe(radio, args))
        last = time.time()
        while args.count == 0 or received[0] < args.count:
            # Short waits keep the main thread responsive to Ctrl-C.
            if arrived.wait(0.2):
                arrived.clear()
                last = time.time()
            elif args.timeout > 0 and time.time() - last > args.timeout:
                common.say("no packet for %g s, giving up" % args.timeout)
                return 1
        return 0
    except KeyboardInterrupt:
        return 130
    finally:
        radio.on_receive(None)
        radio.close()


if __name__ == "__main__":
    sys.exit(main())
