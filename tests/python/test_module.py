"""The module as the interpreter sees it: importing touches nothing, the
docstring, the method table (names, order, flags, docstrings), the readiness
guard, and the Python 2.7 module's shorter table and long results."""
import ctypes
import os
import re
import subprocess
import sys
import unittest

import Vostel
import vboard
import vtest

METH_VARARGS = 0x1
METH_KEYWORDS = 0x2
METH_NOARGS = 0x4
VA, KW, NO = METH_VARARGS, METH_VARARGS | METH_KEYWORDS, METH_NOARGS

# The Python 3 module's table, in its order: name, flags, docstring, and the
# parameters of the text signature that the Python 3 docstring starts with
# (the interpreter shows them; __doc__ stays the plain docstring).
TABLE_3 = [
    ("reset", NO, "Physical reset of the module", "()"),
    ("explicit_header_mode", NO, "Set explicit header mode for the next messages", "()"),
    ("implicit_header_mode", VA, "Set implicit header mode for the next messages, with size bytes",
     "(size, /)"),
    ("idle", NO, "Put the radio in idle mode", "()"),
    ("sleep", NO, "Put the radio in sleep mode", "()"),
    ("receive", NO, "Put the radio in RX mode", "()"),
    ("set_tx_power", VA, "Set output power", "(dbm, /)"),
    ("set_frequency", VA, "Set channel frequency", "(hz, /)"),
    ("get_frequency", NO, "Get channel frequency", "()"),
    ("set_spreading_factor", VA, "Set spreading factor", "(sf, /)"),
    ("get_spreading_factor", NO, "Get spreading factor", "()"),
    ("set_bandwidth", VA, "Set signal bandwidth", "(hz, /)"),
    ("get_bandwidth", NO, "Get signal bandwidth", "()"),
    ("set_coding_rate", VA, "Set coding rate denominator", "(denominator, /)"),
    ("set_preamble_length", VA, "Set message preamble length in symbols", "(symbols, /)"),
    ("set_sync_word", VA, "Set sync word for messages", "(word, /)"),
    ("enable_crc", NO, "Enable CRC in message frame", "()"),
    ("disable_crc", NO, "Disable CRC in message frame", "()"),
    ("set_pins", KW, "Configure interface with transceiver",
     "(spi_device, cs_pin=-1, rst_pin=-1, irq_pin=-1)"),
    ("init", NO, "Radio transceiver initialization", "()"),
    ("packet_rssi", NO, "Returns last packet RSSI", "()"),
    ("packet_snr", NO, "Returns last packet SNR", "()"),
    ("close", NO, "End radio library", "()"),
    ("send_packet", VA, "Broadcast a message", "(payload, /)"),
    ("packet_available", NO, "Check if data is received", "()"),
    ("receive_packet", NO, "Read the last received packet", "()"),
    ("on_receive", VA, "Register a callback function for packet reception", "(callback, /)"),
    ("wait_for_packet", VA, "Suspend execution until a packet arrives or a timeout occurs",
     "(timeout=-1, /)"),
    ("isTransmitting", NO, "Returns true, if the module is transmitting data", "()"),
    ("isReceiving", NO, "Returns true, if the module is receiving data", "()"),
    ("lora_dump_register", NO, "prints all registers", "()"),
]
# What the Python 2.7 module lacks.
MISSING_IN_2 = ("get_frequency", "get_spreading_factor", "get_bandwidth",
                "isTransmitting", "isReceiving", "lora_dump_register")
TABLE_2 = [row for row in TABLE_3 if row[0] not in MISSING_IN_2]
TABLE = TABLE_2 if vtest.PY2 else TABLE_3
NAMES = [row[0] for row in TABLE]
CHECK_STUB = os.path.join(vtest.HERE, os.pardir, os.pardir, "tools", "check-stub")

# Every guarded method, called with arguments that the parser would refuse
# (where the method takes any): the guard must answer first.
GUARDED_CALLS = [
    ("reset", ()), ("explicit_header_mode", ()), ("implicit_header_mode", ("x",)),
    ("idle", ()), ("sleep", ()), ("receive", ()), ("set_tx_power", ("x",)),
    ("set_frequency", (868.1,)), ("get_frequency", ()), ("set_spreading_factor", (None,)),
    ("get_spreading_factor", ()), ("set_bandwidth", (2 ** 40,)), ("get_bandwidth", ()),
    ("set_coding_rate", ("x", "y")), ("set_preamble_length", ()), ("set_sync_word", ([],)),
    ("enable_crc", ()), ("disable_crc", ()), ("packet_rssi", ()), ("packet_snr", ()),
    ("send_packet", ()), ("on_receive", (42,)), ("wait_for_packet", ("x",)),
    ("lora_dump_register", ()),
]
GUARDED_CALLS = [c for c in GUARDED_CALLS if c[0] in NAMES]


def assert_guarded(test):
    """Every guarded method refuses with "Lora not initialized", before it
    looks at its arguments, and nothing reaches the bus."""
    vboard.trace_clear()
    for name, args in GUARDED_CALLS:
        try:
            getattr(Vostel, name)(*args)
        except Exception as e:  # the guard's RuntimeError, not the parser's error
            test.assertEqual((type(e), str(e)), (RuntimeError, "Lora not initialized"), name)
        else:
            test.fail("%s%r ran on a radio that is not initialised" % (name, args))
    test.assertEqual([e for e in vboard.trace() if e.kind == vboard.EV_SPI], [])


class PyMethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]


def method_table():
    """The module's PyMethodDef array, read from memory up to its sentinel:
    a builtin function object holds a pointer to its entry right after the
    object header, and the first method points at the array's start."""
    head = object.__basicsize__
    entry = ctypes.c_void_p.from_address(id(getattr(Vostel, TABLE[0][0])) + head).value
    rows = []
    for i in range(64):
        d = PyMethodDef.from_address(entry + i * ctypes.sizeof(PyMethodDef))
        if d.ml_name is None:
            return rows, d
        rows.append(d)
    raise AssertionError("no sentinel within 64 entries")


def text(b):
    return None if b is None else b.decode("ascii")


def table_doc(name, doc, params):
    """The docstring of a table entry: on Python 3 led by the text signature
    "name($module, ...)\n--\n\n", which the interpreter strips again."""
    if vtest.PY2:
        return doc
    inner = params[1:-1]
    return "%s($module%s)\n--\n\n%s" % (name, ", " + inner if inner else "", doc)


class ModuleTable(unittest.TestCase):

    def test_import_touches_no_device(self):
        # A fresh process on the board: importing alone must not open,
        # write or export anything.
        code, out, err = vtest.run_script(
            "import vboard\n"
            "import Vostel\n"
            "print('%d %d %d %d' % (vboard.count(vboard.CNT_DEVICE_CALLS),\n"
            "      vboard.count(vboard.CNT_OPEN), vboard.trace_size(),\n"
            "      sum(vboard.line_exported(vboard.header(p)) for p in (25, 17, 4))))\n")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.split(), ["0", "0", "0", "0"])

    def test_imports_without_the_board(self):
        # A machine without the radio: nothing preloaded, no device files.
        code, out, err = vtest.run_script(
            "import Vostel\nprint(repr(Vostel.__doc__))\nprint(Vostel.__name__)\n",
            env={"LD_PRELOAD": ""})
        self.assertEqual(code, 0, err)
        doc = "None" if vtest.PY2 else "'some lora mod'"
        self.assertEqual(out.split("\n")[:2], [doc, "Vostel"])

    def test_docstring(self):
        self.assertEqual(Vostel.__doc__, None if vtest.PY2 else "some lora mod")

    def test_version_is_the_packages(self):
        # A module attribute (not in the method table), the version the
        # project line of the build gives the package.
        with open(os.path.join(vtest.HERE, os.pardir, os.pardir, "CMakeLists.txt")) as f:
            project = re.search(r"project\(\s*Vostel\s+VERSION\s+([0-9.]+)", f.read()).group(1)
        self.assertIs(type(Vostel.__version__), str)
        self.assertEqual(Vostel.__version__, project)

    def test_method_table_is_exact(self):
        rows, sentinel = method_table()
        expected = [(name, flags, table_doc(name, doc, params)) for name, flags, doc, params in TABLE]
        self.assertEqual([(text(d.ml_name), d.ml_flags, text(d.ml_doc)) for d in rows], expected)
        self.assertEqual((sentinel.ml_meth, sentinel.ml_flags, sentinel.ml_doc), (None, 0, None))
        # One function per entry: no two names share an implementation.
        self.assertEqual(len(set(d.ml_meth for d in rows)), len(rows))

    def test_module_holds_the_methods_and_nothing_else(self):
        public = sorted(n for n in dir(Vostel) if not n.startswith("__"))
        self.assertEqual(public, sorted(NAMES))
        for name, flags, doc, params in TABLE:
            f = getattr(Vostel, name)
            self.assertEqual((f.__name__, f.__doc__), (name, doc))

    @unittest.skipIf(vtest.PY2, "Python 2.7 has no text signatures")
    def test_every_method_has_its_signature(self):
        import inspect
        for name, flags, doc, params in TABLE:
            f = getattr(Vostel, name)
            self.assertEqual(str(inspect.signature(f)), params, name)
        # What the signature says is what the parser does: positional-only
        # parameters refuse keywords, set_pins takes them.
        sig = inspect.signature(Vostel.wait_for_packet)
        self.assertEqual([(p.kind, p.default) for p in sig.parameters.values()],
                         [(inspect.Parameter.POSITIONAL_ONLY, -1)])
        self.assertEqual(set(p.kind for p in inspect.signature(Vostel.set_pins).parameters.values()),
                         set([inspect.Parameter.POSITIONAL_OR_KEYWORD]))

    @unittest.skipIf(vtest.PY2, "Python 2.7 has no text signatures")
    def test_a_call_written_as_the_signature_shows_it_is_taken(self):
        # Every default that help() shows, passed as shown (by keyword where
        # the parameter takes one): the call is parsed as the bare call is,
        # so it gives what the bare call gives with the radio closed.
        import inspect
        for name, flags, doc, params in TABLE:
            f = getattr(Vostel, name)
            shown = [p for p in inspect.signature(f).parameters.values() if p.default is not p.empty]
            if not shown or name == "close":
                continue
            args = [p.default for p in shown if p.kind == p.POSITIONAL_ONLY]
            kwargs = dict((p.name, p.default) for p in shown if p.kind != p.POSITIONAL_ONLY)
            self.assertEqual(outcome(f, *args, **kwargs), outcome(f), "%s(%s)" % (name, ", ".join(
                [repr(a) for a in args] + ["%s=%r" % kv for kv in sorted(kwargs.items())])))

    @unittest.skipIf(vtest.PY2, "the stub is for Python 3")
    def test_stub_and_module_agree_on_parameters(self):
        # tools/check-stub compares names, parameter names, kinds and
        # defaults of the stub with the module this interpreter imports.
        proc = subprocess.Popen([sys.executable, CHECK_STUB], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True)
        out = proc.communicate()[0]
        self.assertEqual(proc.returncode, 0, out)
        self.assertIn("%d methods agree" % len(TABLE), out)

    def test_help_shows_the_parameters(self):
        # help() renders from the same data; 2.7 shows the plain docstrings.
        import pydoc
        # Newer pydoc breaks a long signature over lines: compared without
        # white space.
        page = "".join(pydoc.plain(pydoc.render_doc(Vostel)).split())
        for name, flags, doc, params in TABLE:
            shown = name + params if not vtest.PY2 else name + "(...)"
            self.assertIn("".join(shown.split()), page, name)
            self.assertIn("".join(doc.split()), page, name)

    def test_module_file_needs_the_c_library_only(self):
        # The module links against the C library and POSIX threads (part of
        # it); nothing else is loaded for it, no C++ runtime among them.
        try:
            out = subprocess.check_output(["readelf", "-d", Vostel.__file__],
                                          universal_newlines=True)
        except (OSError, subprocess.CalledProcessError):
            self.skipTest("readelf is not available")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
        self.assertTrue(needed, out)
        if [lib for lib in needed if re.match(r"lib(a|ub|t)san\.so", lib)]:
            self.skipTest("a sanitizer build links its runtime and what that needs")
        for lib in needed:
            self.assertTrue(re.match(r"(libc|libpthread|ld-linux[-\w.]*)\.so", lib), lib)

    @unittest.skipUnless(vtest.PY2, "the Python 2.7 module's table")
    def test_missing_names_raise_attribute_error(self):
        self.assertEqual(len(TABLE), 25)
        for name in MISSING_IN_2:
            self.assertRaises(AttributeError, getattr, Vostel, name)

    def test_flags_are_enforced_before_the_guard(self):
        # The interpreter refuses an argument to a no-argument method and a
        # keyword to a positional one before the method runs, radio or not.
        for name, flags, doc, params in TABLE:
            f = getattr(Vostel, name)
            if flags == NO:
                self.assertRaises(TypeError, f, 1)
            elif flags == VA:
                self.assertRaises(TypeError, f, x=1)


def outcome(f, *args, **kwargs):
    """What a call gives: its result, or the RuntimeError it raises."""
    try:
        return ("returned", f(*args, **kwargs))
    except RuntimeError as e:
        return ("raised", str(e))


class Guard(vtest.RadioTest):

    def test_guarded_methods_refuse_before_init_and_after_close(self):
        assert_guarded(self)
        self.bring_up()
        Vostel.close()
        assert_guarded(self)

    def test_unguarded_methods_answer_before_init(self):
        # Registers that would make the status queries true if they were
        # read: a closed link reads nothing.
        vboard.poke(0x01, 0x0B)
        vboard.poke(0x18, 0x11)
        vboard.trace_clear()
        calls = [("packet_available", False), ("receive_packet", None),
                 ("isTransmitting", False), ("isReceiving", False), ("close", None),
                 ("set_pins", None)]
        for name, expected in calls:
            if name in NAMES:
                self.assertIs(getattr(Vostel, name)(), expected, name)
        self.assertEqual([e for e in vboard.trace() if e.kind == vboard.EV_SPI], [])


@unittest.skipUnless(vtest.PY2, "Python 2.7 results")
class LongResults(vtest.RadioTest):

    def test_init_and_packet_rssi_return_long(self):
        res = Vostel.init()
        self.assertIs(type(res), long)  # noqa: F821 (Python 2.7 only)
        self.assertEqual(res, 1)
        self.assertIs(type(Vostel.packet_rssi()), long)  # noqa: F821
        Vostel.close()
        vboard.fault(vboard.FAULT_SPI_OPEN, 1, 2)
        res = Vostel.init()
        self.assertIs(type(res), long)  # noqa: F821
        self.assertEqual(res, -1)

    def test_str_is_sent_byte_for_byte_and_unicode_is_refused(self):
        self.bring_up()
        payload = "".join(chr(i) for i in (0, 1, 0x7F, 0x80, 0xFE, 0xFF))
        Vostel.send_packet(payload)
        fifo = [e.value for e in vboard.trace()
                if e.kind == vboard.EV_REG and e.write and e.reg == 0x00]
        self.assertEqual(fifo, [ord(c) for c in payload])
        vboard.trace_clear()
        self.assertRaises(TypeError, Vostel.send_packet, u"abc")
        self.assertEqual(vboard.trace(), [])


if __name__ == "__main__":
    unittest.main()
