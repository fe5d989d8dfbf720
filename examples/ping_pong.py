#!/usr/bin/env python3
"""Ping-pong between two radios: "ping" sends "ping N" and waits for the
answer, "pong" answers each "ping N" with "pong N". Both print every packet
with its RSSI and SNR, and ping the round-trip time.

    python3 examples/ping_pong.py --role pong        (on one board)
    python3 examples/ping_pong.py --role ping        (on the other)

On the virtual board, two processes on one air:

    tools/vostel-sim -- python3 examples/ping_pong.py --role pong --count 3 &
    tools/vostel-sim -- python3 examples/ping_pong.py --role ping --count 3
"""

from __future__ import print_function

import sys
import time

import common

# The pong side waits this long before it answers: the ping side has to be
# back in receive mode when the answer's preamble starts.
ANSWER_DELAY_S = 0.05


def ping(radio, args):
    answered = 0
    n = 0
    while args.count == 0 or n < args.count:
        if n > 0:
            time.sleep(args.interval)
        n += 1
        common.send(radio, ("ping %d" % n).encode("ascii"))
        sent = time.time()
        common.say("sent \"ping %d\"" % n)
        radio.wait_for_packet(common.wait_ms(args.timeout))
        data = radio.receive_packet() if radio.packet_available() else None
        if data is None:
            common.say("no answer to ping %d within %g s" % (n, args.timeout))
            continue
        common.show(radio, "answer after %d ms" % ((time.time() - sent) * 1000), data)
        if bytes(data) == ("pong %d" % n).encode("ascii"):
            answered += 1
    common.say("%d of %d pings answered" % (answered, n))
    return 0 if answered == n else 1


def pong(radio, args):
    answered = 0
    wait_ms = common.wait_ms(args.timeout)
    while args.count == 0 or answered < args.count:
        radio.wait_for_packet(wait_ms)
        data = radio.receive_packet() if radio.packet_available() else None
        if data is None:
            if wait_ms < 0:
                continue
            common.say("no ping for %g s, giving up" % args.timeout)
            return 1
        common.show(radio, "received", data)
        words = bytes(data).split()
        if len(words) != 2 or words[0] != b"ping":
            continue
        time.sleep(ANSWER_DELAY_S)
        answer = b"pong " + words[1]
        common.send(radio, answer)
        answered += 1
        common.say("sent \"%s\"" % common.text(answer))
    return 0


def main():
    p = common.parser("Ping-pong between two radios.")
    p.add_argument("--role", choices=("ping", "pong"), required=True,
                   help="ping sends and waits for answers, pong answers")
    p.add_argument("--count", type=common.count, default=0,
                   help="pings to send, or to answer; 0 for no end (default: %(default)s)")
    p.add_argument("--timeout", type=common.seconds, default=None, metavar="SECONDS",
                   help="ping: how long to wait for each answer (default: 2); pong: give up "
                        "when no ping came for this long (default: wait for ever); 0 waits "
                        "for ever")
    p.add_argument("--interval", type=common.seconds, default=1.0, metavar="SECONDS",
                   help="ping: pause between pings (default: %(default)s)")
    args = p.parse_args()
    if args.timeout is None:
        args.timeout = 2.0 if args.role == "ping" else 0

    radio = common.start(args)
    try:
        common.say("%s: %s" % (args.role, common.describe(radio, args)))
        return ping(radio, args) if args.role == "ping" else pong(radio, args)
    except KeyboardInterrupt:
        return 130
    finally:
        radio.close()


if __name__ == "__main__":
    sys.exit(main())
