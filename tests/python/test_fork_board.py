"""A program with a running radio forks.

On hardware the parent and its child drive one chip and one set of lines, so
a child that does not use the radio must leave both alone, also when it ends
through the interpreter's exit handlers. The board gives the child a copy of
its own and counts the child's device calls where the parent can read them.

The parent's radio must go on hearing: a child that stops the parent's
listener in its exit handlers wakes it through the descriptor they share.

Each case runs a program of its own (the child must end as a program does,
not inside this test runner): it brings the radio up with the listener
running, forks, waits for the child and reports as JSON what the child did
on the board and whether its own radio still hears a packet."""
import json
import os
import subprocess
import sys
import threading
import unittest

import vboard
import vtest


PROGRAM = r"""
import json, os, signal, sys, threading, time
import Vostel, vboard
from test_packets import armed, wait_until

def wait_for(pid, seconds):
    deadline = time.time() + seconds
    while True:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else "signal %d" % os.WTERMSIG(status)
        if time.time() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.01)

child_does = sys.argv[1]
Vostel.set_pins(spi_device="/dev/spidev0.0", cs_pin=25, rst_pin=17, irq_pin=4)
up = Vostel.init()
heard = []
arrived = threading.Event()
def on_packet():
    heard.append(bytes(Vostel.receive_packet() or b""))
    arrived.set()
Vostel.on_receive(on_packet)
listening = wait_until(armed)
sys.stdout.flush()
sys.stderr.flush()
pid = os.fork()
if pid == 0:
    if child_does == "init":
        sys.exit(0 if Vostel.init() == 1 else 3)
    sys.exit(0)
status = wait_for(pid, 60)
counts = dict((name, vboard.count_process(pid, name)) for name in
              ("WRITE", "IOCTL", "LSEEK", "READ", "OPEN", "POLL", "UNEXPORTS"))
wait_until(armed)
vboard.inject_packet(b"after")
arrived.wait(10)
Vostel.close()
print(json.dumps({"up": up, "listening": listening, "status": status, "child": counts, "heard": [h.decode() for h in heard]}))
"""

NO_DEVICE_CALLS = {"WRITE": 0, "IOCTL": 0, "LSEEK": 0, "READ": 0, "OPEN": 0, "POLL": 0, "UNEXPORTS": 0}


def run_program(child_does):
    """What the program reports; the run is killed after a generous bound."""
    proc = subprocess.Popen([sys.executable, "-c", PROGRAM, child_does],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    killer = threading.Timer(150, proc.kill)
    killer.start()
    try:
        out, err = proc.communicate()
    finally:
        killer.cancel()
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        raise AssertionError("program failed (%r):\n%s%s" % (proc.returncode, out, err))
    return json.loads(lines[-1])


@unittest.skipIf(vtest.UNDER_ASAN, "a fork child of a process with threads can hang in the sanitizer's allocator")
class ForkWithTheListenerRunning(unittest.TestCase):

    def test_child_that_exits_leaves_the_chip_lines_and_listener_alone(self):
        report = run_program("exit")
        self.assertEqual((report["up"], report["listening"]), (1, True))
        self.assertEqual(report["status"], 0, "the child's exit did not end cleanly")
        self.assertEqual(report["child"], NO_DEVICE_CALLS,
                         "on hardware these calls of the child reach the parent's chip and lines")
        self.assertEqual(report["heard"], ["after"], "the parent's radio stopped hearing")

    def test_child_brings_up_a_radio_of_its_own(self):
        report = run_program("init")
        self.assertEqual((report["up"], report["listening"]), (1, True))
        if vboard.legacy_sysfs():
            self.assertEqual(report["status"], 0, "init() in the child did not return 1")
        else:
            # A line request of the character device is the parent's too:
            # the child finds chip select, reset and DIO0 busy, as on a kernel.
            self.assertEqual(report["status"], 3, "init() in the child got the parent's lines")
        self.assertGreater(report["child"]["OPEN"], 0, "the child's init counted no device calls")
        self.assertEqual(report["child"]["UNEXPORTS"], 0,
                         "the child's init shut the parent's radio down: on hardware, its lines")
        self.assertEqual(report["heard"], ["after"], "the parent's radio stopped hearing")


if __name__ == "__main__":
    unittest.main()
