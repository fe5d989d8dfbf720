"""tools/vostel-sim: it checks its options, hands the settings to the board,
and two programs it starts on one air exchange a packet."""
import binascii
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "vostel-sim")
PEER = os.path.join(HERE, "peer.py")


def shell_env():
    """The environment of a program started from a shell: no board
    preloaded, no air named; the runner has to provide both. The sanitizer
    stage's runtimes, which every process there carries, stay."""
    env = dict(os.environ)
    kept = [p for p in env.get("LD_PRELOAD", "").split() if "san.so" in os.path.basename(p)]
    for name in list(env):
        if name == "LD_PRELOAD" or (name.startswith("VOSTEL_") and name != "VOSTEL_SIM_LIB"):
            del env[name]
    if kept:
        env["LD_PRELOAD"] = " ".join(kept)
    return env


def run(args, env=None):
    proc = subprocess.Popen([RUNNER] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env or shell_env(), universal_newlines=True)
    out, err = proc.communicate()
    return proc.returncode, out, err


class RunnerChecksItsOptions(unittest.TestCase):

    def test_bad_options_get_a_message_and_status_2(self):
        cases = [
            (["--loss", "2", "--", "true"], "--loss"),
            (["--corrupt=-0.5", "--", "true"], "--corrupt"),
            (["--rssi", "loud", "--", "true"], "--rssi"),
            (["--time-scale", "0", "--", "true"], "--time-scale"),
            (["--seed", "1.5", "--", "true"], "--seed"),
            (["--dio0", "x", "--", "true"], "--dio0"),
            (["--dio1", "-1", "--", "true"], "--dio1"),
            (["--spidev", "spidev0.0", "--", "true"], "--spidev"),
            (["--gpio-base", "-512", "--", "true"], "--gpio-base"),
            (["--gpio-lines", "0", "--", "true"], "--gpio-lines"),
            (["--gpio-label", "two words", "--", "true"], "--gpio-label"),
            (["--gpio-chips", "raspberrypi-exp-gpio:570", "--", "true"], "--gpio-chips"),
            (["--no-legacy-sysfs=1", "--", "true"], "--no-legacy-sysfs"),
            (["--air"], "--air"),
            (["--frobnicate", "--", "true"], "--frobnicate"),
            ([], "no command"),
        ]
        for args, named in cases:
            code, out, err = run(args)
            self.assertEqual(code, 2, args)
            self.assertIn(named, err, args)
            self.assertIn("--help", err, args)
            self.assertEqual(out, "", args)

    def test_help_names_every_option(self):
        code, out, err = run(["--help"])
        self.assertEqual(code, 0)
        self.assertIn("Usage:", out)
        for option in ("--air", "--rssi", "--snr", "--loss", "--corrupt", "--seed",
                       "--time-scale", "--spidev", "--nss", "--reset", "--dio0", "--dio1", "--dio3",
                       "--gpio-base",
                       "--gpio-label", "--gpio-lines", "--gpio-chips", "--no-legacy-sysfs"):
            self.assertIn(option, out)

    def test_missing_board_library_is_reported(self):
        env = shell_env()
        env["VOSTEL_SIM_LIB"] = "/nonexistent/libvostelsim.so"
        code, out, err = run(["--", "true"], env)
        self.assertEqual(code, 127)
        self.assertIn("/nonexistent/libvostelsim.so", err)

    @unittest.skipIf(any(os.path.exists(p) for p in ("/usr/local/lib/libvostelsim.so", "/usr/lib/libvostelsim.so")),
                     "a board library is installed on this machine")
    def test_a_fresh_clone_is_told_the_build_command_that_works_there(self):
        # A tree with no build/ at all: the hint must configure it too.
        tree = tempfile.mkdtemp(prefix="vostel-fresh-")
        try:
            os.mkdir(os.path.join(tree, "tools"))
            shutil.copy(RUNNER, os.path.join(tree, "tools"))
            env = shell_env()
            env.pop("VOSTEL_SIM_LIB", None)
            proc = subprocess.Popen([os.path.join(tree, "tools", "vostel-sim"), "--", "true"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                    universal_newlines=True)
            out, err = proc.communicate()
        finally:
            shutil.rmtree(tree, ignore_errors=True)
        self.assertEqual(proc.returncode, 127, err)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("cmake -S %s -B %s/build && cmake --build %s/build" % (tree, tree, tree), err)

    def test_options_reach_the_board_as_its_settings(self):
        show = ("import json, os; print(json.dumps(dict((k, v) for k, v in os.environ.items()"
                " if k.startswith('VOSTEL_') or k == 'LD_PRELOAD')))")
        code, out, err = run(["--air", "/tmp/some-air", "--rssi=-71.5", "--snr", "-3", "--loss", "0.1",
                              "--corrupt", "1", "--seed", "77", "--time-scale", "2.5e-1",
                              "--spidev", "/dev/spidev1.0", "--nss", "5", "--reset", "6",
                              "--dio0", "7", "--dio1", "8", "--dio3", "9", "--gpio-base", "571", "--gpio-label", "pinctrl-rp1",
                              "--gpio-lines", "54", "--gpio-chips", "pinctrl-bcm2712:512:32",
                              "--no-legacy-sysfs", "--air-shared", "--", sys.executable, "-c", show])
        self.assertEqual(code, 0, err)
        env = json.loads(out)
        expected = {
            "VOSTEL_AIR": "/tmp/some-air", "VOSTEL_SIM_RSSI": "-71.5", "VOSTEL_SIM_SNR": "-3",
            "VOSTEL_SIM_LOSS": "0.1", "VOSTEL_SIM_CORRUPT": "1", "VOSTEL_SIM_SEED": "77",
            "VOSTEL_SIM_TIME_SCALE": "2.5e-1", "VOSTEL_SIM_SPIDEV": "/dev/spidev1.0",
            "VOSTEL_SIM_NSS": "5", "VOSTEL_SIM_RESET": "6", "VOSTEL_SIM_DIO0": "7",
            "VOSTEL_SIM_DIO1": "8", "VOSTEL_SIM_DIO3": "9",
            "VOSTEL_SIM_GPIO_BASE": "571", "VOSTEL_SIM_GPIO_LABEL": "pinctrl-rp1",
            "VOSTEL_SIM_GPIO_NGPIO": "54", "VOSTEL_SIM_GPIO_CHIPS": "pinctrl-bcm2712:512:32",
            "VOSTEL_SIM_GPIO_SYSFS": "0", "VOSTEL_AIR_SHARED": "1",
        }
        for name, value in expected.items():
            self.assertEqual(env.get(name), value, name)
        boards = [p for p in env["LD_PRELOAD"].split() if p.endswith("libvostelsim.so")]
        self.assertEqual(len(boards), 1, env["LD_PRELOAD"])
        self.assertTrue(os.path.isfile(boards[0]), boards[0])

    def test_the_board_plays_the_kernel_the_gpio_options_name(self):
        # What of /sys/class/gpio and /dev a program finds.
        show = ("import os, json, vboard; print(json.dumps([vboard.gpio_base()] + [p for p in ("
                "'/sys/class/gpio/export', '/sys/class/gpio/gpiochip0', '/sys/class/gpio/gpiochip512',"
                "'/sys/class/gpio/gpiochip570', '/dev/gpiochip0', '/dev/gpiochip1') if os.path.exists(p)]))")
        env = shell_env()
        env["PYTHONPATH"] = HERE
        for args, seen in (
                ([], [0, "/sys/class/gpio/export", "/sys/class/gpio/gpiochip0", "/dev/gpiochip0"]),
                (["--gpio-base", "512", "--gpio-chips", "raspberrypi-exp-gpio:570:8"],
                 [512, "/sys/class/gpio/export", "/sys/class/gpio/gpiochip512", "/sys/class/gpio/gpiochip570",
                  "/dev/gpiochip0", "/dev/gpiochip1"]),
                (["--gpio-base", "512", "--no-legacy-sysfs"], [512, "/dev/gpiochip0"])):
            code, out, err = run(args + ["--", sys.executable, "-c", show], env)
            self.assertEqual(code, 0, err)
            self.assertEqual(json.loads(out), seen, args)


class TheBoardApiFindsItsBoard(unittest.TestCase):
    """tests/python/vboard.py in a program with the board preloaded, as the
    runner starts it, needs no VOSTEL_SIM_LIB."""

    def run_python(self, env):
        env = dict(env, PYTHONPATH=HERE)
        proc = subprocess.Popen([sys.executable, "-c", "import vboard; print(vboard.peek(0x42))"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, universal_newlines=True)
        out, err = proc.communicate()
        return proc.returncode, out, err

    def test_the_preloaded_board_is_found(self):
        env = shell_env()
        env["LD_PRELOAD"] = " ".join(env.get("LD_PRELOAD", "").split() + [os.environ["VOSTEL_SIM_LIB"]])
        del env["VOSTEL_SIM_LIB"]
        status, out, err = self.run_python(env)
        self.assertEqual((status, out), (0, "18\n"), err)

    def test_without_a_board_one_line_says_how_to_get_one(self):
        env = shell_env()
        del env["VOSTEL_SIM_LIB"]
        status, _, err = self.run_python(env)
        self.assertNotEqual(status, 0)
        self.assertEqual(err.strip().splitlines()[-1],
                         "ImportError: vboard: no virtual board in this process: run it under tools/vostel-sim "
                         "(or preload libvostelsim.so and name it in VOSTEL_SIM_LIB)")


class RunnerTraces(unittest.TestCase):
    """--trace FILE: the board's live register trace."""

    def test_to_a_file_it_empties_first_and_to_stderr_with_a_dash(self):
        fd, path = tempfile.mkstemp(suffix=".trace")
        os.write(fd, b"old lines\n")
        os.close(fd)
        try:
            status, _, err = run(["--trace", path, "--", sys.executable, "-c", "import Vostel; Vostel.init()"])
            self.assertEqual(status, 0, err)
            with open(path) as f:
                text = f.read()
        finally:
            os.unlink(path)
        self.assertNotIn("old lines", text)
        self.assertIn(" RegVersion             R 0x12\n", text)
        status, _, err = run(["--trace", "-", "--", sys.executable, "-c", "import Vostel; Vostel.init()"])
        self.assertEqual(status, 0, err)
        self.assertIn(" RegOpMode              W 0x80 LoRa sleep\n", err)

    def test_a_trace_file_that_cannot_be_written_is_refused(self):
        status, _, err = run(["--trace", "/nonexistent-dir/trace", "--", "true"])
        self.assertEqual(status, 2)
        self.assertIn("vostel-sim: --trace: /nonexistent-dir/trace cannot be written", err)


class RunnerFindsTheModule(unittest.TestCase):
    """A Python interpreter that cannot import Vostel, started by the runner
    from a shell as the examples' hint does."""

    def setUp(self):
        self.env = shell_env()
        self.env.pop("PYTHONPATH", None)

    def test_it_gets_the_module_built_for_it(self):
        try:
            import Vostel
        except ImportError:
            self.skipTest("the Vostel module is not on the path")
        show = "import os, Vostel; print(os.path.dirname(os.path.realpath(Vostel.__file__)))"
        code, out, err = run(["--", sys.executable, "-c", show], self.env)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.strip(), os.path.dirname(os.path.realpath(Vostel.__file__)))
        self.assertNotIn("Vostel", err)

    @unittest.skipIf(os.environ.get("VOSTEL_TEST_EMULATOR"), "the board library is another machine's")
    def test_without_a_build_for_it_one_line_says_how_to_build_it(self):
        # A tree of its own holding the runner and the board library, and no
        # build: the interpreter's module is nowhere to be found.
        tree = tempfile.mkdtemp(prefix="vostel-tree-")
        try:
            os.mkdir(os.path.join(tree, "tools"))
            os.mkdir(os.path.join(tree, "lib"))
            shutil.copy(RUNNER, os.path.join(tree, "tools"))
            os.symlink(os.path.realpath(os.environ["VOSTEL_SIM_LIB"]), os.path.join(tree, "lib", "libvostelsim.so"))
            self.env.pop("VOSTEL_SIM_LIB", None)
            proc = subprocess.Popen([os.path.join(tree, "tools", "vostel-sim"), "--", sys.executable, "-c",
                                     "import sys; sys.stdout.write('ran')"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=self.env, universal_newlines=True)
            out, err = proc.communicate()
        finally:
            shutil.rmtree(tree, ignore_errors=True)
        self.assertEqual((proc.returncode, out), (0, "ran"), err)
        self.assertEqual(len(err.splitlines()), 1, err)
        # The hint is the examples' own: the command that builds this
        # interpreter's module into the tree's build, keeping its others.
        version = "%d.%d" % sys.version_info[:2]
        for wanted in ("vostel-sim: note: ", "(Python %s) cannot import Vostel" % version,
                       "build it: %s/tools/run-examples --python %s ping_pong" % (tree, sys.executable)):
            self.assertIn(wanted, err)


class ProgramsStartedByTheRunnerHearEachOther(unittest.TestCase):
    """Two programs, each started by the runner as a user would from a
    shell, on the air the runner names."""

    def setUp(self):
        try:
            import Vostel
        except ImportError:
            self.skipTest("the Vostel module is not on the path")
        self.air = tempfile.mkdtemp(prefix="vostel-air-runner-")
        self.env = shell_env()
        self.env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(Vostel.__file__)), HERE])
        self.peers = []
        # A hang kills the peers: their pipes close and the test fails.
        self.watchdog = threading.Timer(60, self.kill_peers)
        self.watchdog.start()

    def tearDown(self):
        self.watchdog.cancel()
        for proc in self.peers:
            if proc.poll() is None:
                try:
                    proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
                    proc.stdin.flush()
                except (IOError, OSError, ValueError):
                    pass
        deadline = time.time() + 10
        while time.time() < deadline and any(p.poll() is None for p in self.peers):
            time.sleep(0.02)
        self.kill_peers()
        for proc in self.peers:
            proc.stdin.close()
            proc.stdout.close()
        shutil.rmtree(self.air, ignore_errors=True)

    def kill_peers(self):
        for proc in self.peers:
            if proc.poll() is None:
                try:
                    proc.kill()
                except OSError:  # it has just ended
                    pass
                proc.wait()

    def peer(self):
        proc = subprocess.Popen([RUNNER, "--air", self.air, "--", sys.executable, PEER, "{}"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env,
                                universal_newlines=True)
        self.peers.append(proc)
        self.assertEqual(self.read(proc), {"init": 1})
        return proc

    def read(self, proc):
        line = proc.stdout.readline()
        if not line:
            raise AssertionError("a peer ended unexpectedly")
        return json.loads(line)

    def call(self, proc, **command):
        proc.stdin.write(json.dumps(command) + "\n")
        proc.stdin.flush()
        return self.read(proc)

    def test_a_packet_crosses_from_one_program_to_the_other(self):
        receiver = self.peer()
        sender = self.peer()
        self.assertEqual(self.call(receiver, op="listen"), {"ok": True})
        payload = binascii.hexlify(b"over the air").decode("ascii")
        packets = []
        # The receiver's listener arms its radio on its own thread: a packet
        # sent before that is missed, as on air, so the sender tries again.
        for _ in range(20):
            self.assertEqual(self.call(sender, op="send", hex=payload), {"ok": True})
            packets = self.call(receiver, op="collected", count=1, timeout=500)["packets"]
            if packets:
                break
        self.assertEqual(packets[:1], [payload])
        sockets = [name for name in os.listdir(self.air) if name.endswith(".sock")]
        self.assertEqual(len(sockets), 2, sockets)


if __name__ == "__main__":
    unittest.main()
