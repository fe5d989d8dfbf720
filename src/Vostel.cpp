// The Python binding: module `Vostel` for Python 3 and, from the same source,
// for Python 2.7.
//
// Every method has the same shape: the readiness guard (where it applies),
// argument parsing with the interpreter lock held, one driver call, and the
// result. The lock is released only around the calls that block: a
// transmission, a reception wait, and bring-up and shutdown (which may wait
// for the listener thread, and the listener may be waiting for the lock).
// A reception wait takes it back now and then to run the program's signal
// handlers, so that a Ctrl-C ends it in every stage.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "lora.h"

// The package's version (Vostel.__version__), which the build passes in from
// the one place it is kept: the project line of CMakeLists.txt, which
// setup.py reads as well.
#ifndef VOSTEL_VERSION
#error "VOSTEL_VERSION must be defined by the build"
#endif

namespace {

const char kNotInitialized[] = "Lora not initialized";
const char kNoEffect[] = "set_pins() has no effect after initialization";

// The registered Python callable (one reference held while not null). Read
// without the interpreter lock by the listener thread as a quick test only.
std::atomic<PyObject *> callback_function{nullptr};

PyObject *none() { Py_RETURN_NONE; }

#if LONG_MAX > 2147483647L
// The target's int and long are both 32 bits: its parser refuses what does
// not fit a long, with this message, for "i" and "l" alike. A wider host
// parses every integer argument as a long and refuses the same values, with
// the same message (its own "i" would say "signed integer is greater than
// maximum").
bool fits_32_bits(long v) {
  if (v > INT32_MAX || v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return false;
  }
  return true;
}
#else
bool fits_32_bits(long) { return true; }
#endif

// Parses the one integer argument of a setter into a value that fits 32 bits.
bool parse_long32(PyObject *args, long *out) {
  return PyArg_ParseTuple(args, "l", out) && fits_32_bits(*out);
}

// After reset() the chip is in FSK mode, with its power-on settings, until a
// bring-up: a packet would not go out as LoRa, and no LoRa packet would end
// a wait.
const char kNotLora[] = "reset() left the chip in FSK mode: call init() to bring it up in LoRa mode again";


// What the callable raised: the interpreter's report of an exception that
// nobody can catch (sys.unraisablehook on Python 3, which prints it with its
// traceback unless the program installed a hook of its own), once per
// exception; the listener goes on. Python 2.7 has no such hook: the
// traceback goes to sys.stderr, as its threads print theirs.
void report_callback_error(PyObject *cb) {
#if PY_MAJOR_VERSION >= 3
  PyErr_WriteUnraisable(cb);
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject *err = PySys_GetObject((char *)"stderr");  // borrowed
  if (err != nullptr && err != Py_None && PyFile_WriteString("Exception ignored in: ", err) == 0 &&
      PyFile_WriteObject(cb, err, 0) == 0 && PyFile_WriteString("\n", err) == 0)
    PyErr_Display(type, value, tb);
  PyErr_Clear();  // a stderr that cannot be written to
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
#endif
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#elif PY_MAJOR_VERSION >= 3
  return _Py_IsFinalizing() != 0;
#else
  return !Py_IsInitialized();  // cleared as finalisation begins
#endif
}

// The listener enters the interpreter through a thread state of its own,
// made at its first call and kept until the thread ends. PyGILState_Ensure
// on a thread that holds none would make a new state for every call, with a
// frame stack mapped afresh for it, between DIO0 and the callable (and
// unmap it after). The state is kept as the value of a thread key, whose
// destructor deletes it as the thread ends; the interpreter's own thread
// key may already be cleared by then, so the state is entered directly.
pthread_key_t listener_state_key;
bool listener_state_key_made = false;
pthread_once_t listener_state_once = PTHREAD_ONCE_INIT;
std::atomic<PyInterpreterState *> listener_interpreter{nullptr};  // the main one, set before a listener starts

void delete_listener_state(void *state) {
  if (interpreter_finalizing()) return;  // the process is ending; its states go with it
  PyEval_RestoreThread(static_cast<PyThreadState *>(state));
  PyThreadState_Clear(static_cast<PyThreadState *>(state));
  PyThreadState_DeleteCurrent();  // and lets go of the interpreter lock
}

void make_listener_state_key() {
  listener_state_key_made = pthread_key_create(&listener_state_key, delete_listener_state) == 0;
}

// The listener thread's own state, made at its first call; nullptr when
// none could be made (the call then goes through PyGILState_Ensure).
PyThreadState *listener_state() {
  if (!listener_state_key_made) return nullptr;
  PyThreadState *state = static_cast<PyThreadState *>(pthread_getspecific(listener_state_key));
  PyInterpreterState *interp = listener_interpreter.load();
  if (state != nullptr || interp == nullptr) return state;
  state = PyThreadState_New(interp);
  if (state != nullptr && pthread_setspecific(listener_state_key, state) != 0) {
    delete_listener_state(state);
    return nullptr;
  }
  return state;
}

void call_callable() {
  PyObject *cb = callback_function.load();
  if (cb != nullptr && PyCallable_Check(cb)) {
    Py_INCREF(cb);  // the callable may deregister itself while it runs
    PyObject *args = Py_BuildValue("()");
    PyObject *res = args != nullptr ? PyObject_Call(cb, args, nullptr) : nullptr;
    Py_XDECREF(res);
    Py_XDECREF(args);
    if (res == nullptr) report_callback_error(cb);
    Py_DECREF(cb);
  }
}

// Driver callback, run on the listener thread after each wait on DIO0.
void __packet_received(void) {
  if (callback_function.load() == nullptr) return;
  if (PyThreadState *state = listener_state()) {
    PyEval_RestoreThread(state);
    call_callable();
    PyEval_SaveThread();
    return;
  }
  PyGILState_STATE gstate = PyGILState_Ensure();
  call_callable();
  PyGILState_Release(gstate);
}

PyObject *stop_listener_at_exit(PyObject *, PyObject *);

// The interpreter's exit handlers stop the listener thread, before
// finalisation takes away what the thread would enter to call the callable.
PyMethodDef stop_at_exit_def = {"_stop_listener_at_exit", stop_listener_at_exit, METH_NOARGS,
                                nullptr};

bool stop_listener_at_exit_registered() {
  static bool registered = false;
  if (registered) return true;
  PyObject *atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject *fn = PyCFunction_New(&stop_at_exit_def, nullptr);
  PyObject *res = fn != nullptr ? PyObject_CallMethod(atexit, (char *)"register", (char *)"O", fn)
                                : nullptr;
  Py_XDECREF(res);
  Py_XDECREF(fn);
  Py_DECREF(atexit);
  registered = res != nullptr;
  return registered;
}

// The listener enters the interpreter through the main interpreter's thread
// state (PyGILState_Ensure), and the exit handler that stops it is the main
// interpreter's: a callable of another interpreter would run in the wrong
// one, and nothing would stop the listener when that interpreter ends.
bool in_main_interpreter() {
#if PY_MAJOR_VERSION >= 3
  return PyInterpreterState_Get() == PyInterpreterState_Main();
#else
  PyInterpreterState *main = PyInterpreterState_Head();  // the newest comes first
  while (PyInterpreterState_Next(main) != nullptr) main = PyInterpreterState_Next(main);
  return PyThreadState_GET()->interp == main;
#endif
}

void set_callback_function(PyObject *funct) {
  PyObject *old = callback_function.exchange(funct);
  Py_XDECREF(old);
}

// This thread's state while it runs driver code without the interpreter
// lock, where a signal handler that raises may end that code: a reception
// wait, a transmission, or a wait for the driver lock that the driver began
// (lock_wait_begins).
thread_local PyThreadState *released_state = nullptr;
// While a method's driver call may let the interpreter lock go to wait for
// the driver lock (YieldingCall), and whether it has.
thread_local bool may_yield = false;
thread_local bool yielded = false;

// A method's driver calls that take the driver lock: when another thread
// holds it (a transmission, for the whole time on air), the call waits for
// it without the interpreter lock, so that the other Python threads and the
// callable run meanwhile, and a Ctrl-C ends the wait (KeyboardInterrupt).
// The interpreter lock is taken back only once the driver lock is let go.
struct YieldingCall {
  YieldingCall() { may_yield = true; }
  ~YieldingCall() { may_yield = false; }
};

// One driver call made so, and its result.
template <typename Call>
auto yielding(Call call) -> decltype(call()) {
  YieldingCall yielding;
  return call();
}

// What a driver call ended by a signal handler left: its exception.
bool handler_raised() { return PyErr_Occurred() != nullptr; }

void lock_wait_begins(void) {
  if (!may_yield || yielded) return;
  released_state = PyEval_SaveThread();
  yielded = true;
}

void lock_wait_ends(void) {
  if (!yielded) return;
  yielded = false;
  PyThreadState *ts = released_state;
  released_state = nullptr;
  PyEval_RestoreThread(ts);
}

// The driver asks this on a thread that runs without the interpreter lock,
// holding none of the driver's locks: with the interpreter lock taken back,
// the handlers of signals that came run (on the main thread; elsewhere this
// finds nothing). 1 when the driver's call ends: a handler raised, its
// exception (KeyboardInterrupt for a Ctrl-C) left for the method to report.
// Python 3 retries its own blocking calls after a handler that returns, and
// so does a wait; on Python 2.7, whose blocking calls end on a signal, a
// signal that cut the wait's poll short (`signalled`) ends it too. The
// handlers may call the module themselves: their calls wait and yield as
// any other.
int signal_handler_raised(int signalled) {
  PyThreadState *ts = released_state;
  if (ts == nullptr) return 0;
  bool outer_may_yield = may_yield, outer_yielded = yielded;
  released_state = nullptr;
  may_yield = yielded = false;
  PyEval_RestoreThread(ts);
  int raised = PyErr_CheckSignals() < 0;
  released_state = PyEval_SaveThread();
  may_yield = outer_may_yield;
  yielded = outer_yielded;
#if PY_MAJOR_VERSION >= 3
  (void)signalled;
  return raised;
#else
  return raised || signalled;
#endif
}

// Runs a blocking driver call that a raising signal handler may end,
// without the interpreter lock.
template <typename Call>
auto interruptible(Call call) -> decltype(call()) {
  released_state = PyEval_SaveThread();
  auto res = call();
  PyThreadState *ts = released_state;
  released_state = nullptr;
  PyEval_RestoreThread(ts);
  return res;
}

}  // namespace

extern "C" int check(void) {
  if (lora_initialized()) return 1;
  PyErr_SetString(PyExc_RuntimeError, kNotInitialized);
  return 0;
}

// ---- lifecycle -----------------------------------------------------------------

static PyObject *set_pins(PyObject *, PyObject *args, PyObject *kwargs) {
  static char *keys[] = {(char *)"spi_device", (char *)"cs_pin", (char *)"rst_pin",
                         (char *)"irq_pin", nullptr};
  if (lora_initialized()) {
    PyErr_SetString(PyExc_RuntimeError, kNoEffect);
    return nullptr;
  }
  // What is omitted keeps its setting, and so does a pin of -1, the default
  // the text signature shows. The device path, when given, is a str: None
  // is refused by the parser, as any other type.
  const char *spidev = nullptr;
  long cs = -1, rst = -1, irq = -1;  // ints on the target; see fits_32_bits
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|slll", keys, &spidev, &cs, &rst, &irq) ||
      !fits_32_bits(cs) || !fits_32_bits(rst) || !fits_32_bits(irq))
    return nullptr;
  // It waits for a bring-up or shutdown on another thread, and for the
  // driver lock: without the interpreter lock.
  int res;
  Py_BEGIN_ALLOW_THREADS
  res = lora_set_pins(spidev, (int)cs, (int)rst, (int)irq);
  Py_END_ALLOW_THREADS
  if (res == LORA_ERR_PATH) {
    PyErr_Format(PyExc_ValueError, "spi_device path is %d characters long; at most %d fit",
                 (int)strlen(spidev), LORA_DEVICE_PATH_MAX);
    return nullptr;
  }
  if (res == LORA_ERR_OPEN) {  // brought up on another thread meanwhile
    PyErr_SetString(PyExc_RuntimeError, kNoEffect);
    return nullptr;
  }
  return none();
}

// Shuts the radio down with the interpreter lock released: the shutdown
// waits for the listener thread, which may be waiting for the lock or
// running the callable. The driver starts no new listener meanwhile.
static void close_unlocked() {
  Py_BEGIN_ALLOW_THREADS
  lora_close();
  Py_END_ALLOW_THREADS
}

namespace {
PyObject *stop_listener_at_exit(PyObject *, PyObject *) {
  Py_BEGIN_ALLOW_THREADS
  lora_on_receive(nullptr);
  Py_END_ALLOW_THREADS
  return none();
}
}  // namespace

static PyObject *init(PyObject *, PyObject *) {
  // A bring-up over a running one shuts it down first, listener included,
  // so it runs with the interpreter lock released. Until it is done, the
  // radio counts as not initialised for the other threads.
  int res;
  Py_BEGIN_ALLOW_THREADS
  res = lora_init();
  Py_END_ALLOW_THREADS
#if PY_VERSION_HEX < 0x03070000
  // Older interpreters create their thread support on demand; the listener
  // thread enters the interpreter through it.
  PyEval_InitThreads();
#endif
  return PyLong_FromLong(res);
}

static PyObject *_close(PyObject *, PyObject *) {
  close_unlocked();
  return none();
}

// ---- configuration and status -------------------------------------------------

// A guarded command without arguments.
#define COMMAND(name, call)                      \
  static PyObject *name(PyObject *, PyObject *) { \
    if (!check()) return nullptr;                 \
    {                                             \
      YieldingCall yielding;                      \
      call;                                       \
    }                                             \
    if (handler_raised()) return nullptr;         \
    return none();                                \
  }

// A guarded setter with one integer argument, parsed as a long that fits 32
// bits whatever the host, and passed to the driver as `type`.
#define SETTER(name, call, type)                      \
  static PyObject *name(PyObject *, PyObject *args) { \
    if (!check()) return nullptr;                     \
    long v;                                           \
    if (!parse_long32(args, &v)) return nullptr;      \
    {                                                 \
      YieldingCall yielding;                          \
      call((type)v);                                  \
    }                                                 \
    if (handler_raised()) return nullptr;             \
    return none();                                    \
  }
#define INT_SETTER(name, call) SETTER(name, call, int)
#define LONG_SETTER(name, call) SETTER(name, call, long)

COMMAND(reset, lora_reset())
COMMAND(explicit_header_mode, lora_explicit_header_mode())
INT_SETTER(implicit_header_mode, lora_implicit_header_mode)
COMMAND(idle, lora_idle())
COMMAND(_sleep, lora_sleep())
COMMAND(receive, lora_receive())
INT_SETTER(set_tx_power, lora_set_tx_power)
LONG_SETTER(set_frequency, lora_set_frequency)
INT_SETTER(set_spreading_factor, lora_set_spreading_factor)
LONG_SETTER(set_bandwidth, lora_set_bandwidth)
INT_SETTER(set_coding_rate, lora_set_coding_rate)
LONG_SETTER(set_preamble_length, lora_set_preamble_length)
INT_SETTER(set_sync_word, lora_set_sync_word)
COMMAND(enable_crc, lora_enable_crc())
COMMAND(disable_crc, lora_disable_crc())

#if VOSTEL_READBACKS
static PyObject *get_frequency(PyObject *, PyObject *) {
  if (!check()) return nullptr;
  float res = (float)lora_get_frequency();  // the value passes through single precision
  return PyFloat_FromDouble((double)res);
}

static PyObject *get_spreading_factor(PyObject *, PyObject *) {
  if (!check()) return nullptr;
  float res = (float)lora_get_spreading_factor();
  return PyFloat_FromDouble((double)res);
}

static PyObject *get_bandwidth(PyObject *, PyObject *) {
  if (!check()) return nullptr;
  long res = lora_get_bandwidth();
  return PyLong_FromLong(res);
}

static PyObject *isTransmitting(PyObject *, PyObject *) {
  int res = yielding([] { return lora_is_transmitting(); });
  if (handler_raised()) return nullptr;
  return PyBool_FromLong(res == 1);
}

static PyObject *isReceiving(PyObject *, PyObject *) {
  return PyBool_FromLong(lora_is_receiving() == 1);
}

COMMAND(lora_dump_register, lora_dump_registers())
#endif

// ---- packets ---------------------------------------------------------------------

// What a failed transmission says.
static const char *send_error(int res) {
  switch (res) {
    case LORA_ERR_CLOSED:
      return kNotInitialized;  // closed, or brought up again, since the check
    case LORA_ERR_NOT_LORA:
      return kNotLora;
    default:
      return "Transmission timed out";
  }
}

static PyObject *send_packet(PyObject *, PyObject *args) {
  if (!check()) return nullptr;
  if (PyTuple_Size(args) != 1) {
    PyErr_SetString(PyExc_RuntimeError, "Packet data not provided");
    return nullptr;
  }
  PyObject *arg = PyTuple_GetItem(args, 0);
  Py_INCREF(arg);
  PyObject *msg = arg;
  if (!PyByteArray_Check(arg)) {
    msg = PyByteArray_FromObject(arg);
    Py_DECREF(arg);
    if (msg == nullptr) return nullptr;
  }
  // Its length is the one checked: a subclass may export a buffer of its
  // own (__buffer__), other than the object's length says.
  Py_buffer view;
  if (PyObject_GetBuffer(msg, &view, PyBUF_SIMPLE) < 0) {
    Py_DECREF(msg);
    return nullptr;
  }
  // The driver refuses a length it cannot send before it touches anything;
  // a length beyond an int is refused as such.
  const Py_ssize_t len = view.len;
  const int size = len > LORA_MAX_PAYLOAD ? LORA_MAX_PAYLOAD + 1 : (int)len;
  // The driver writes the FIFO without the interpreter lock. The export,
  // held until the packet is done, refuses another thread's resize of the
  // bytearray meanwhile (BufferError); a rewrite of the same length is no
  // resize, so what goes out is a copy taken now, one content whole.
  uint8_t payload[LORA_MAX_PAYLOAD];
  if (size <= LORA_MAX_PAYLOAD) memcpy(payload, view.buf, static_cast<size_t>(size));
  // A Ctrl-C (or any signal whose handler raises) ends the transmission:
  // the driver stops the carrier and the handler's exception propagates.
  int res = interruptible([&] { return lora_send_packet(payload, size); });
  PyBuffer_Release(&view);
  Py_DECREF(msg);
  if (res == LORA_ERR_INTERRUPTED || handler_raised()) return nullptr;
  if (res == LORA_ERR_SIZE) {
    PyErr_Format(PyExc_ValueError, "payload is %zd bytes; a packet carries 1 to %d", len, LORA_MAX_PAYLOAD);
    return nullptr;
  }
  if (res < 0) {
    PyErr_SetString(PyExc_RuntimeError, send_error(res));
    return nullptr;
  }
  return none();
}

static PyObject *packet_available(PyObject *, PyObject *) {
  int res = yielding([] { return lora_received(); });
  if (handler_raised()) return nullptr;
  return PyBool_FromLong(res);
}

static PyObject *receive_packet(PyObject *, PyObject *) {
  // The scratch buffer comes first: when it cannot be had, the packet stays.
  uint8_t *buf = static_cast<uint8_t *>(malloc(LORA_MAX_PAYLOAD));
  if (buf == nullptr) return PyErr_NoMemory();
  int len;
  {
    YieldingCall yielding;
    len = lora_take_packet(buf, LORA_MAX_PAYLOAD);
  }
  PyObject *res = handler_raised()            ? nullptr
                  : len == LORA_NO_PACKET     ? none()
                                              : PyByteArray_FromStringAndSize(reinterpret_cast<char *>(buf), len);
  free(buf);
  return res;
}

static PyObject *packet_rssi(PyObject *, PyObject *) {
  if (!check()) return nullptr;
  int res = yielding([] { return lora_packet_rssi(); });
  if (handler_raised()) return nullptr;
  return PyLong_FromLong(res);
}

static PyObject *packet_snr(PyObject *, PyObject *) {
  if (!check()) return nullptr;
  float res = yielding([] { return lora_packet_snr(); });
  if (handler_raised()) return nullptr;
  return PyFloat_FromDouble((double)res);
}

// ---- waiting and callbacks -------------------------------------------------------

static PyObject *wait_for_packet(PyObject *, PyObject *args) {
  long timeout = -1;  // an int on the target; see fits_32_bits
  if (!check()) return nullptr;
  if (!PyArg_ParseTuple(args, "|l", &timeout) || !fits_32_bits(timeout)) return nullptr;
  int res = interruptible([&] { return lora_wait_for_packet((int)timeout); });
  // A signal cuts the wait short; its handler (Ctrl-C) has run already, or
  // runs now.
  if (PyErr_Occurred() || PyErr_CheckSignals() < 0) return nullptr;
  if (res == LORA_ERR_NOT_LORA) {
    PyErr_SetString(PyExc_RuntimeError, kNotLora);
    return nullptr;
  }
  return none();
}

static PyObject *on_receive(PyObject *, PyObject *args) {
  if (!check()) return nullptr;
  PyObject *funct;
  if (!PyArg_ParseTuple(args, "O", &funct)) return nullptr;
  if (!in_main_interpreter()) {
    PyErr_SetString(PyExc_RuntimeError, "on_receive() works in the main interpreter only");
    return nullptr;
  }
  if (funct == Py_None) {
    set_callback_function(nullptr);
    Py_BEGIN_ALLOW_THREADS
    lora_on_receive(nullptr);
    Py_END_ALLOW_THREADS
    return none();
  }
  if (!PyCallable_Check(funct)) {
    PyErr_SetString(PyExc_RuntimeError, "Parameter for on_receive() must be callable");
    return nullptr;
  }
  if (!stop_listener_at_exit_registered()) return nullptr;
  Py_INCREF(funct);
  PyObject *previous = callback_function.exchange(funct);
  pthread_once(&listener_state_once, make_listener_state_key);
  listener_interpreter = PyThreadState_GET()->interp;  // the main one, checked above
  int res = lora_on_receive(__packet_received);
  if (res == LORA_ERR_NOT_LORA) {
    // After reset(): refused, and what was registered stays.
    set_callback_function(previous);
    PyErr_SetString(PyExc_RuntimeError, kNotLora);
    return nullptr;
  }
  Py_XDECREF(previous);
  if (res == LORA_ERR_CLOSED) {
    // close() on another thread got in first; the callable stays registered,
    // as for one registered just before it.
    PyErr_SetString(PyExc_RuntimeError, kNotInitialized);
    return nullptr;
  }
  if (res < 0) {
    set_callback_function(nullptr);
    PyErr_SetString(PyExc_RuntimeError, "could not start the listener thread for on_receive()");
    return nullptr;
  }
  return none();
}

// ---- the module --------------------------------------------------------------------

#define FN(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// A method table entry. On Python 3 the docstring starts with the method's
// text signature, "name($module, params)\n--\n\n", from which inspect,
// help() and editors learn the parameters; the interpreter strips it again,
// so __doc__ is the plain text after it. Python 2.7 knows no text
// signatures and gets the plain docstring. `params` is "" or ", a, b, /".
#if PY_MAJOR_VERSION >= 3
#define METHOD(name, fn, flags, params, doc) \
  { name, FN(fn), flags, name "($module" params ")\n--\n\n" doc }
#else
#define METHOD(name, fn, flags, params, doc) \
  { name, FN(fn), flags, doc }
#endif

static PyMethodDef metodos[] = {
    METHOD("reset", reset, METH_NOARGS, "", "Physical reset of the module"),
    METHOD("explicit_header_mode", explicit_header_mode, METH_NOARGS, "",
           "Set explicit header mode for the next messages"),
    METHOD("implicit_header_mode", implicit_header_mode, METH_VARARGS, ", size, /",
           "Set implicit header mode for the next messages, with size bytes"),
    METHOD("idle", idle, METH_NOARGS, "", "Put the radio in idle mode"),
    METHOD("sleep", _sleep, METH_NOARGS, "", "Put the radio in sleep mode"),
    METHOD("receive", receive, METH_NOARGS, "", "Put the radio in RX mode"),
    METHOD("set_tx_power", set_tx_power, METH_VARARGS, ", dbm, /", "Set output power"),
    METHOD("set_frequency", set_frequency, METH_VARARGS, ", hz, /", "Set channel frequency"),
#if VOSTEL_READBACKS
    METHOD("get_frequency", get_frequency, METH_NOARGS, "", "Get channel frequency"),
#endif
    METHOD("set_spreading_factor", set_spreading_factor, METH_VARARGS, ", sf, /",
           "Set spreading factor"),
#if VOSTEL_READBACKS
    METHOD("get_spreading_factor", get_spreading_factor, METH_NOARGS, "", "Get spreading factor"),
#endif
    METHOD("set_bandwidth", set_bandwidth, METH_VARARGS, ", hz, /", "Set signal bandwidth"),
#if VOSTEL_READBACKS
    METHOD("get_bandwidth", get_bandwidth, METH_NOARGS, "", "Get signal bandwidth"),
#endif
    METHOD("set_coding_rate", set_coding_rate, METH_VARARGS, ", denominator, /",
           "Set coding rate denominator"),
    METHOD("set_preamble_length", set_preamble_length, METH_VARARGS, ", symbols, /",
           "Set message preamble length in symbols"),
    METHOD("set_sync_word", set_sync_word, METH_VARARGS, ", word, /", "Set sync word for messages"),
    METHOD("enable_crc", enable_crc, METH_NOARGS, "", "Enable CRC in message frame"),
    METHOD("disable_crc", disable_crc, METH_NOARGS, "", "Disable CRC in message frame"),
    METHOD("set_pins", set_pins, METH_VARARGS | METH_KEYWORDS,
           ", spi_device, cs_pin=-1, rst_pin=-1, irq_pin=-1",
           "Configure interface with transceiver"),
    METHOD("init", init, METH_NOARGS, "", "Radio transceiver initialization"),
    METHOD("packet_rssi", packet_rssi, METH_NOARGS, "", "Returns last packet RSSI"),
    METHOD("packet_snr", packet_snr, METH_NOARGS, "", "Returns last packet SNR"),
    METHOD("close", _close, METH_NOARGS, "", "End radio library"),
    METHOD("send_packet", send_packet, METH_VARARGS, ", payload, /", "Broadcast a message"),
    METHOD("packet_available", packet_available, METH_NOARGS, "", "Check if data is received"),
    METHOD("receive_packet", receive_packet, METH_NOARGS, "", "Read the last received packet"),
    METHOD("on_receive", on_receive, METH_VARARGS, ", callback, /",
           "Register a callback function for packet reception"),
    METHOD("wait_for_packet", wait_for_packet, METH_VARARGS, ", timeout=-1, /",
           "Suspend execution until a packet arrives or a timeout occurs"),
#if VOSTEL_READBACKS
    METHOD("isTransmitting", isTransmitting, METH_NOARGS, "",
           "Returns true, if the module is transmitting data"),
    METHOD("isReceiving", isReceiving, METH_NOARGS, "",
           "Returns true, if the module is receiving data"),
    METHOD("lora_dump_register", lora_dump_register, METH_NOARGS, "", "prints all registers"),
#endif
    {nullptr, nullptr, 0, nullptr}};

#if PY_MAJOR_VERSION >= 3
static struct PyModuleDef cModPyDem = {
    PyModuleDef_HEAD_INIT, "Vostel", "some lora mod", -1, metodos, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_Vostel(void) {
  lora_set_wait_interrupt(signal_handler_raised);
  lora_set_lock_wait(lock_wait_begins, lock_wait_ends);
  PyObject *module = PyModule_Create2(&cModPyDem, PYTHON_API_VERSION);
  if (module != nullptr && PyModule_AddStringConstant(module, "__version__", VOSTEL_VERSION) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
#else
PyMODINIT_FUNC initVostel(void) {
  lora_set_wait_interrupt(signal_handler_raised);
  lora_set_lock_wait(lock_wait_begins, lock_wait_ends);
  // The module is borrowed from the interpreter's table; on failure the
  // exception stays set and the import fails.
  PyObject *module = Py_InitModule4("Vostel", metodos, nullptr, nullptr, PYTHON_API_VERSION);
  if (module != nullptr) (void)PyModule_AddStringConstant(module, "__version__", VOSTEL_VERSION);
}
#endif
