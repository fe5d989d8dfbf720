"""Every fault the board can play, at every moment where it matters: during
bring-up, while idle, during a transmission, during a wait and with the
listener running. Each row names the outcome the module must show (a return
code, an exception, a wait that ends) and, once the fault is gone, the radio
must work again after close() and init().

Each moment is one test over a table; the rows are printed as they pass, so
the run shows the whole table.

The faults of one GPIO interface are rows of the other too: a board with
legacy sysfs GPIO serves the module through it, and the character device's
faults must then change nothing (and the other way round)."""
import os
import sys
import threading
import time
import unittest

import Vostel
import vboard
import vtest

NOT_INITIALISED = "Lora not initialized"
TX_TIMED_OUT = "Transmission timed out"
DIO0 = vboard.header(4)
ALL_FAULTS = (vboard.FAULT_NO_CHIP, vboard.FAULT_VERSION, vboard.FAULT_NO_TXDONE,
              vboard.FAULT_SPI_OPEN, vboard.FAULT_IOCTL, vboard.FAULT_EXPORT,
              vboard.FAULT_NO_EDGE_FILE, vboard.FAULT_SLOW_EXPORT, vboard.FAULT_CDEV_OPEN,
              vboard.FAULT_LINE_BUSY, vboard.FAULT_LINE_REQUEST)
SYSFS = vboard.legacy_sysfs()
# The fault that keeps any line from being taken, on the interface in use.
LINE_FAULT = vboard.FAULT_EXPORT if SYSFS else vboard.FAULT_LINE_BUSY
LONG_PACKET = bytearray(range(255))  # about 400 ms on air at the defaults


def note(moment, row, outcome):
    sys.stderr.write("  fault table: %-12s %-34s %s\n" % (moment, row, outcome))


def task_count(settle_to=None):
    """Threads of this process. With `settle_to`, waits (bounded) for the
    count to come down to it: an ended thread may stay listed for a moment,
    notably under an emulator."""
    deadline = time.time() + 5
    while True:
        n = len(os.listdir("/proc/self/task"))
        if settle_to is None or n <= settle_to or time.time() > deadline:
            return n
        time.sleep(0.01)


def timed(fn, *args):
    """(result or the exception raised, seconds taken)."""
    t0 = time.time()
    try:
        res = fn(*args)
    except Exception as e:  # the rows say which exception is expected
        res = e
    return res, time.time() - t0


def in_thread(fn, *args):
    box = {}

    def run():
        box["res"] = timed(fn, *args)
    t = threading.Thread(target=run)
    t.daemon = True
    t.start()
    return t, box


class FaultTable(vtest.RadioTest):

    def setUp(self):
        vtest.RadioTest.setUp(self)
        vboard.set_time_scale(1.0)  # the transmissions below must last

    def tearDown(self):
        for f in ALL_FAULTS:
            vboard.fault(f, 0, 0)
        vtest.RadioTest.tearDown(self)

    def fault(self, which, arg=0):
        vboard.fault(which, 1, arg)

    def assert_raises_message(self, res, exc, message, row):
        self.assertTrue(isinstance(res, exc), "%s: %r instead of %s" % (row, res, exc.__name__))
        self.assertEqual(str(res), message, row)

    def assert_works_again(self, row):
        """With every fault off, close() and init() give a radio that sends
        and receives."""
        for f in ALL_FAULTS:
            vboard.fault(f, 0, 0)
        Vostel.close()
        self.assertEqual(Vostel.init(), 1, row + ": init after the fault")
        self.assertEqual(Vostel.send_packet(bytearray(b"again")), None, row)
        Vostel.receive()
        self.assertTrue(vboard.inject_packet(b"back"), row + ": the chip is not in RX")
        self.assertEqual(Vostel.receive_packet(), bytearray(b"back"), row)
        Vostel.close()

    def assert_not_initialised(self, row):
        try:
            Vostel.idle()
        except RuntimeError as e:
            self.assertEqual(str(e), NOT_INITIALISED, row)
        else:
            self.fail(row + ": a guarded method ran after a failed bring-up")

    def run_rows(self, moment, rows):
        """Every row runs, on a fresh board; the failed ones are listed at
        the end."""
        failed = []
        for row, check in rows:
            Vostel.close()
            vboard.reset()
            try:
                check(row)
                self.assert_works_again(row)
            except AssertionError as e:
                failed.append(str(e))
                note(moment, row, "FAILED: %s" % e)
                continue
            note(moment, row, "ok")
        if failed:
            self.fail("%d of %d rows failed:\n  %s" % (len(failed), len(rows), "\n  ".join(failed)))

    # ---- during bring-up ---------------------------------------------------------

    def test_during_bring_up(self):
        def refused(which, arg, code):
            def check(row):
                self.fault(which, arg)
                res, took = timed(Vostel.init)
                self.assertEqual(res, code, row)
                self.assertLess(took, 5.0, row)
                self.assert_not_initialised(row)
                # Still broken, the same again: nothing of the first try is
                # in the way (lines exported by it stay exported, as a failed
                # bring-up leaves them).
                self.assertEqual(Vostel.init(), code, row + ": second try")
            return check

        def comes_up(which, arg):
            def check(row):
                self.fault(which, arg)
                self.assertEqual(Vostel.init(), 1, row)
                self.assertEqual(Vostel.idle(), None, row)
            return check

        def on_sysfs(which, arg):
            return refused(which, arg, -1) if SYSFS else comes_up(which, arg)

        def on_cdev(which, arg):
            return comes_up(which, arg) if SYSFS else refused(which, arg, -1)

        self.run_rows("bring-up", [
            ("NO_CHIP: RegVersion reads 0", refused(vboard.FAULT_NO_CHIP, 0, -2)),
            ("VERSION 0x22", refused(vboard.FAULT_VERSION, 0x22, -2)),
            ("SPI_OPEN EACCES", refused(vboard.FAULT_SPI_OPEN, 0, -1)),
            ("IOCTL every request", refused(vboard.FAULT_IOCTL, 0, -1)),
            ("EXPORT any line", on_sysfs(vboard.FAULT_EXPORT, -1)),
            ("SLOW_EXPORT 2000 ms", on_sysfs(vboard.FAULT_SLOW_EXPORT, 2000)),
            ("SLOW_EXPORT 50 ms", comes_up(vboard.FAULT_SLOW_EXPORT, 50)),
            # Bring-up retries each line's files for at least 100 ms.
            ("SLOW_EXPORT 90 ms", comes_up(vboard.FAULT_SLOW_EXPORT, 90)),
            ("NO_TXDONE", comes_up(vboard.FAULT_NO_TXDONE, 0)),
            ("NO_EDGE_FILE any line", comes_up(vboard.FAULT_NO_EDGE_FILE, -1)),
            ("CDEV_OPEN EACCES", on_cdev(vboard.FAULT_CDEV_OPEN, 0)),
            ("LINE_BUSY: DIO0 held by another driver", on_cdev(vboard.FAULT_LINE_BUSY, DIO0)),
            ("LINE_REQUEST refused", on_cdev(vboard.FAULT_LINE_REQUEST, 0)),
        ])

    # ---- while idle ------------------------------------------------------------------

    def test_while_idle(self):
        def reads_zero(which):
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                Vostel.set_spreading_factor(9)
                self.fault(which, 0)
                self.assertEqual(Vostel.packet_available(), False, row)
                self.assertEqual(Vostel.receive_packet(), None, row)
                if hasattr(Vostel, "get_spreading_factor"):
                    self.assertEqual(Vostel.get_spreading_factor(), 0.0, row)
                    self.assertEqual(Vostel.isTransmitting(), False, row)
                # TxDone can never be read: the send gives up.
                res, took = timed(Vostel.send_packet, bytearray(b"x"))
                self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)
                self.assertLess(took, 5.0, row)
            return check

        def no_effect(which, arg, next_init=-1):
            # The descriptors are open already: a running radio is not touched.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                self.fault(which, arg)
                Vostel.send_packet(bytearray(b"still"))
                Vostel.receive()
                self.assertTrue(vboard.inject_packet(b"here"), row)
                self.assertEqual(Vostel.receive_packet(), bytearray(b"here"), row)
                # A new bring-up meets the fault.
                Vostel.close()
                self.assertEqual(Vostel.init(), next_init, row + ": init with the fault on")
            return check

        def tx_times_out(row):
            self.assertEqual(Vostel.init(), 1)
            self.fault(vboard.FAULT_NO_TXDONE)
            res, took = timed(Vostel.send_packet, bytearray(b"never done"))
            self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)
            self.assertLess(took, 5.0, row)
            # The driver gave the bus back: other calls go through at once.
            self.assertEqual(Vostel.idle(), None, row)
            if hasattr(Vostel, "isTransmitting"):
                self.assertEqual(Vostel.isTransmitting(), False, row + ": left in TX")

        def version_changes_nothing(row):
            self.assertEqual(Vostel.init(), 1)
            self.fault(vboard.FAULT_VERSION, 0x22)
            Vostel.send_packet(bytearray(b"fine"))
            Vostel.close()
            self.assertEqual(Vostel.init(), -2, row + ": a new bring-up checks it")

        self.run_rows("idle", [
            ("NO_CHIP: every read 0", reads_zero(vboard.FAULT_NO_CHIP)),
            ("IOCTL: every transfer fails", reads_zero(vboard.FAULT_IOCTL)),
            ("NO_TXDONE: send", tx_times_out),
            ("VERSION 0x22", version_changes_nothing),
            ("SPI_OPEN", no_effect(vboard.FAULT_SPI_OPEN, 0)),
            ("EXPORT", no_effect(vboard.FAULT_EXPORT, -1, -1 if SYSFS else 1)),
            ("SLOW_EXPORT 50 ms", no_effect(vboard.FAULT_SLOW_EXPORT, 50, 1)),
            ("CDEV_OPEN", no_effect(vboard.FAULT_CDEV_OPEN, 0, 1 if SYSFS else -1)),
            ("LINE_BUSY", no_effect(vboard.FAULT_LINE_BUSY, -1, 1 if SYSFS else -1)),
        ])

    # ---- during a transmission ------------------------------------------------------

    def test_during_a_transmission(self):
        def mid_packet(which):
            # The fault comes while a long packet is on the air.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                t, box = in_thread(Vostel.send_packet, LONG_PACKET)
                time.sleep(0.1)
                self.fault(which, 0)
                t.join(10)
                self.assertFalse(t.is_alive(), row + ": send_packet hung")
                res, took = box["res"]
                self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)
            return check

        def after_the_fact(which, arg):
            # Faults of the kernel interfaces cannot touch a packet under way.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                t, box = in_thread(Vostel.send_packet, LONG_PACKET)
                time.sleep(0.1)
                self.fault(which, arg)
                t.join(10)
                self.assertFalse(t.is_alive(), row + ": send_packet hung")
                self.assertEqual(box["res"][0], None, row)
            return check

        def dump_during_send(row):
            # Reading RegFifo moves the FIFO pointer: a dump that cuts into
            # the load shifts the image that goes on air, and the chip's CRC
            # covers the shifted bytes. The dump waits for the transmission.
            self.assertEqual(Vostel.init(), 1)
            vboard.set_time_scale(0.05)
            stop = threading.Event()
            dumps = [0]

            def dumper():
                while not stop.is_set():
                    Vostel.lora_dump_register()
                    dumps[0] += 1
            shifted = []
            with vtest.stdout_to_devnull():
                t = threading.Thread(target=dumper)
                t.daemon = True
                t.start()
                try:
                    for i in range(40):
                        payload = bytearray((i * 31 + k * 7 + 3) & 0xFF for k in range(100 + i))
                        Vostel.send_packet(payload)
                        image = bytearray(vboard.fifo_peek(a) for a in range(len(payload)))
                        if image != payload or vboard.peek(0x22) != len(payload):
                            shifted.append(i)
                finally:
                    stop.set()
                    t.join(10)
            self.assertFalse(t.is_alive(), row + ": the dump hung")
            self.assertGreater(dumps[0], 0, row)
            self.assertEqual(len(shifted), 0, row + ": %d of 40 images on air not as sent, first %s"
                             % (len(shifted), shifted[:1]))

        rows = [
            ("NO_TXDONE", mid_packet(vboard.FAULT_NO_TXDONE)),
            ("NO_CHIP", mid_packet(vboard.FAULT_NO_CHIP)),
            ("IOCTL", mid_packet(vboard.FAULT_IOCTL)),
            ("VERSION 0x22", after_the_fact(vboard.FAULT_VERSION, 0x22)),
            ("NO_EDGE_FILE", after_the_fact(vboard.FAULT_NO_EDGE_FILE, -1)),
            ("SPI_OPEN", after_the_fact(vboard.FAULT_SPI_OPEN, 0)),
            ("EXPORT", after_the_fact(vboard.FAULT_EXPORT, -1)),
            ("LINE_BUSY", after_the_fact(vboard.FAULT_LINE_BUSY, -1)),
            ("LINE_REQUEST", after_the_fact(vboard.FAULT_LINE_REQUEST, 0)),
        ]
        if hasattr(Vostel, "lora_dump_register"):  # not in the Python 2.7 module
            rows.append(("dump during send", dump_during_send))
        self.run_rows("transmission", rows)

    # ---- during a wait ------------------------------------------------------------------

    def test_during_a_wait(self):
        def missing_edge(arg):
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                self.fault(vboard.FAULT_NO_EDGE_FILE, arg)
                res, took = timed(Vostel.wait_for_packet, 5000)
                self.assertEqual(res, None, row)
                self.assertLess(took, 2.0, row + ": the wait did not notice the missing edge file")
                res, took = timed(Vostel.wait_for_packet)  # no limit, and still it returns
                self.assertEqual(res, None, row)
                self.assertLess(took, 2.0, row)
            return check

        def wait_times_out(which):
            # Switched on while the wait is under way: it ends at its time-out.
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                t, box = in_thread(Vostel.wait_for_packet, 400)
                time.sleep(0.1)
                self.fault(which, 0)
                t.join(10)
                self.assertFalse(t.is_alive(), row + ": the wait hung")
                res, took = box["res"]
                self.assertEqual(res, None, row)
                self.assertLess(took, 3.0, row)
            return check

        def packet_after_tx_fault(row):
            # A transmission fault does not keep a wait from its packet.
            self.assertEqual(Vostel.init(), 1)
            self.fault(vboard.FAULT_NO_TXDONE)
            t, box = in_thread(Vostel.wait_for_packet, 3000)
            time.sleep(0.1)
            self.assertTrue(vboard.inject_packet(b"during"), row)
            t.join(10)
            self.assertLess(box["res"][1], 2.5, row + ": the packet did not end the wait")
            self.assertEqual(Vostel.receive_packet(), bytearray(b"during"), row)

        # A line request selects its edge once, when it is made: no wait
        # of the character device's can miss an edge file.
        missing = [
            ("NO_EDGE_FILE on DIO0", missing_edge(DIO0)),
            ("NO_EDGE_FILE any line", missing_edge(-1)),
        ] if SYSFS else []
        self.run_rows("wait", missing + [
            ("NO_CHIP", wait_times_out(vboard.FAULT_NO_CHIP)),
            ("IOCTL", wait_times_out(vboard.FAULT_IOCTL)),
            ("NO_EDGE_FILE mid-wait", wait_times_out(vboard.FAULT_NO_EDGE_FILE)),
            ("NO_TXDONE", packet_after_tx_fault),
        ])

    # ---- with the listener running ------------------------------------------------------

    def test_with_the_listener_running(self):
        got = []

        def on_packet():
            data = Vostel.receive_packet()
            if data is not None:
                got.append(bytes(data))

        def wait_for(packets, seconds=5.0):
            deadline = time.time() + seconds
            while time.time() < deadline:
                if [p for p in packets if p in got]:
                    return True
                time.sleep(0.01)
            return False

        def listener_row(which, arg, during):
            def check(row):
                self.assertEqual(Vostel.init(), 1)
                Vostel.wait_for_packet(0)  # the board's own threads start here
                tasks = task_count()
                del got[:]
                Vostel.on_receive(on_packet)
                time.sleep(0.05)
                self.fault(which, arg)
                during(row)
                vboard.fault(which, 0, 0)
                # A packet the callable could not read during the fault is
                # still waiting, and keeps DIO0 high: the listener sees no new
                # edge until it is read. The program reads it as a poller
                # would; then the listener carries on with the next packet.
                if Vostel.packet_available():
                    left = Vostel.receive_packet()
                    self.assertEqual(left, bytearray(b"unreadable"), row)
                Vostel.receive()
                time.sleep(0.25)
                self.assertTrue(vboard.inject_packet(b"after"), row + ": not in RX after the fault")
                self.assertTrue(wait_for([b"after"]), row + ": the listener did not recover")
                res, took = timed(Vostel.on_receive, None)
                self.assertLess(took, 2.0, row + ": stopping the listener")
                self.assertEqual(task_count(settle_to=tasks), tasks, row + ": a thread stays")
            return check

        def no_spin(row):
            polls = vboard.count(vboard.CNT_POLL)
            time.sleep(0.5)
            # A retry every 100 ms or so, not a busy loop.
            self.assertLess(vboard.count(vboard.CNT_POLL) - polls, 50, row + ": the listener spins")
            self.assertEqual(got, [], row)

        def send_times_out(row):
            res, took = timed(Vostel.send_packet, bytearray(b"no tx done"))
            self.assert_raises_message(res, RuntimeError, TX_TIMED_OUT, row)

        def packet_unread(row):
            # The chip takes the packet but its registers read 0: the callable
            # finds nothing, and nothing hangs.
            vboard.inject_packet(b"unreadable")
            time.sleep(0.2)
            self.assertNotIn(b"unreadable", got, row)

        def close_and_reopen(row):
            # close() with the fault on, and a new bring-up meets it.
            res, took = timed(Vostel.close)
            self.assertLess(took, 2.0, row)
            self.assertEqual(Vostel.init(), -1, row)
            vboard.fault(LINE_FAULT, 0, 0)
            self.assertEqual(Vostel.init(), 1, row)
            Vostel.on_receive(on_packet)  # registered again: close() stopped the thread

        self.run_rows("listener", [
            ("NO_EDGE_FILE: retries, no spin", listener_row(vboard.FAULT_NO_EDGE_FILE, -1, no_spin)),
            ("NO_TXDONE: send times out", listener_row(vboard.FAULT_NO_TXDONE, 0, send_times_out)),
            ("NO_CHIP: packet unreadable", listener_row(vboard.FAULT_NO_CHIP, 0, packet_unread)),
            ("IOCTL: packet unreadable", listener_row(vboard.FAULT_IOCTL, 0, packet_unread)),
            ("EXPORT or LINE_BUSY: close and init", listener_row(LINE_FAULT, -1, close_and_reopen)),
        ])


if __name__ == "__main__":
    unittest.main()
