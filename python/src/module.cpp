// _vantrel: the Python face of the client layer. Arguments are checked here,
// before any driver call, so a bad one never reaches a board; driver
// statuses become vantrel.BoardError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/client.h>
#include <vantrel/common/profiles.h>
#include <vantrel/common/status_messages.h>
#include <vantrel/sim.h>

namespace py = pybind11;
using vclient::u16;

namespace {

// Filled once in module init and null before that. It holds the reference made by
// PyErr_NewExceptionWithDoc, so every raise uses the same class object that Python code sees as
// BoardError.
py::object g_board_error;

// Raises vantrel.BoardError with .status, .text (the system's message),
// .summary (English) and .call.
// `data`: what a scan had received when it failed, if anything.
[[noreturn]] void raise_board_error(const vclient::BoardError& e, py::object data = py::none()) {
  // Calling the class builds the instance, the attributes go on it, and only then does it become
  // Python's current error. error_already_set picks up that current error in its constructor, so
  // PyErr_SetObject must come before the throw. All of it touches Python objects, so the caller
  // must hold the GIL.
  py::object exc = g_board_error(e.what());
  exc.attr("status") = e.status();
  exc.attr("text") = e.text();
  exc.attr("summary") = e.summary();
  exc.attr("call") = e.call();
  // The attribute exists only when a scan hands over its rows. On an exception from another call,
  // .data is missing rather than None.
  if (!data.is_none()) exc.attr("data") = data;
  PyErr_SetObject(g_board_error.ptr(), exc.ptr());
  throw py::error_already_set();
}

// ---------------------------------------------------------------- argument checks
// Arguments arrive as Python objects and are checked here, so that every bad
// one gets its own message; the wrappers only name their type in help().
struct IntArg {
  // A borrowed reference: the caller's argument list keeps the object alive during the call. Code
  // that needs it for longer must take a reference of its own, as scan() does for `out`.
  py::handle h;
};
struct RealArg {
  py::handle h;
};
struct LevelArg {
  py::handle h;
};
struct IntsArg {
  py::handle h;
};
struct TriggerArg {
  py::handle h;
};
struct OutArg {
  py::handle h;
};
struct OptIntArg {
  py::handle h;
};
struct OptRealArg {
  py::handle h;
};
struct VoltsArg {
  py::handle h;
};

}  // namespace

namespace pybind11::detail {
// load() accepts whatever object comes and only stores it, so pybind11 never refuses an argument
// with its own list of signatures; the wrapper body must do the checking. N is just the type text
// shown in help(). cast() returns a new reference, which is what pybind11 expects of a caster.
#define VANTREL_ARG_TYPE(T, N)                                                            \
  template <>                                                                             \
  struct type_caster<T> {                                                                 \
    PYBIND11_TYPE_CASTER(T, const_name(N));                                               \
    bool load(handle src, bool) {                                                         \
      value.h = src;                                                                      \
      return true;                                                                        \
    }                                                                                     \
    static handle cast(const T& v, return_value_policy, handle) { return v.h.inc_ref(); } \
  }
VANTREL_ARG_TYPE(IntArg, "int");
VANTREL_ARG_TYPE(RealArg, "float");
VANTREL_ARG_TYPE(LevelArg, "bool");
VANTREL_ARG_TYPE(IntsArg, "int | Sequence[int]");
VANTREL_ARG_TYPE(TriggerArg, "str | tuple[str, int, float] | None");
VANTREL_ARG_TYPE(OutArg, "numpy.ndarray | None");
VANTREL_ARG_TYPE(OptIntArg, "int | None");
VANTREL_ARG_TYPE(OptRealArg, "float | None");
VANTREL_ARG_TYPE(VoltsArg, "numpy.typing.ArrayLike");
#undef VANTREL_ARG_TYPE
}  // namespace pybind11::detail

namespace {

// The bare class name without its module, such as "float" for 1.5. It serves the error texts and
// also the comparisons with "bool_", which need no NumPy type object this way.
std::string type_name(py::handle v) { return py::str(py::type::handle_of(v).attr("__name__")); }

// An integer argument in [lo, hi]: bool and float are refused, NumPy integers
// and anything with __index__ pass.
int64_t int_arg(py::handle v, const char* name, int64_t lo, int64_t hi) {
  // bool is a subclass of int and would pass PyIndex_Check, so it has to be refused by name:
  // otherwise True would quietly mean channel 1.
  if (PyBool_Check(v.ptr()) || PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()) ||
      type_name(v) == "bool_")
    throw py::type_error(std::string(name) + " must be an int, not " + type_name(v));
  int overflow = 0;
  // PyNumber_Index gives a new reference, which steal takes over, or null with a Python error set
  // when __index__ itself raised. That error is passed on unchanged.
  py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!idx) throw py::error_already_set();
  const long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  // For a value beyond 64 bits the conversion returns -1 and sets overflow. The overflow test is
  // therefore needed besides the bounds: with the status range -32768 to 32767, 2**70 would
  // otherwise be taken as -1. The message prints the Python integer, not x, so the number shown is
  // the one the caller gave.
  if (overflow != 0 || x < lo || x > hi)
    throw py::value_error(std::string(name) + " " + std::string(py::str(idx)) + " out of range " +
                          std::to_string(lo) + "-" + std::to_string(hi));
  return x;
}

u16 u16_arg(py::handle v, const char* name, int64_t lo, int64_t hi) {
  // The cast loses nothing as long as the caller's range lies within 0-65535; keeping it there is
  // up to the caller, since nothing here checks lo and hi.
  return static_cast<u16>(int_arg(v, name, lo, hi));
}

double real_arg(py::handle v, const char* name) {
  // Anything with __float__ passes, so Decimal and Fraction work as well as NumPy scalars. bool is
  // refused first because it would count as an integer and turn into 0.0 or 1.0.
  if (PyBool_Check(v.ptr()) || type_name(v) == "bool_" ||
      !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr()) || py::hasattr(v, "__float__")) ||
      PyUnicode_Check(v.ptr()))
    throw py::type_error(std::string(name) + " must be a number, not " + type_name(v));
  // Python does the conversion, so an integer too large for a double raises its OverflowError here
  // instead of becoming infinity.
  const double x = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v)));
  // The callers depend on this: NaN compares false with both ends of a range and would slip
  // through tests such as x < lo || x > hi, and infinity equals its own floor and so looks like a
  // whole number.
  if (!std::isfinite(x)) throw py::value_error(std::string(name) + " must be finite");
  return x;
}

// "1000" for a whole number, Python's repr otherwise.
std::string number_text(double x) {
  // The bound keeps the cast to int64_t within range and exact. 1000.0 gives "1000", 0.5 gives
  // "0.5" and 1e20 goes to repr. NaN and infinity fail this test too, so write_scan can use the
  // function to name a bad sample.
  if (x == std::floor(x) && std::fabs(x) < 1e15) return std::to_string(static_cast<int64_t>(x));
  return py::repr(py::float_(x));
}

// A digital level: True, False, 0 or 1 (NumPy's too); None or 2 mean
// something the caller did not say.
bool level_arg(py::handle v) {
  // Booleans are taken by their truth value before the integer test, as int_arg would refuse them.
  if (PyBool_Check(v.ptr()) || type_name(v) == "bool_") return PyObject_IsTrue(v.ptr()) == 1;
  if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw py::type_error("level must be True, False, 0 or 1, not " + type_name(v));
  // An integer other than 0 and 1 gets a range error here: 2 raises ValueError, while 1.0 was
  // already refused above with TypeError.
  return int_arg(v, "level", 0, 1) == 1;
}

// Scans per second: any real number of whole hertz within the profile's
// limits for `channels` channels.
uint32_t scan_rate_arg(py::handle v, const vtl::ProfileDescription& d, u16 channels) {
  const double x = real_arg(v, "rate");
  // At least 1 even if the profile's minimum is 0, so a rate of 0 is refused for each profile.
  const uint32_t lo = std::max<uint32_t>(1, d.scan_min_frequency);
  // The total sample rate is shared among the channels and rounded down: with a limit of 250000
  // samples/s, 3 channels may run at 83333 Hz at most. channels must not be 0; channels_arg
  // guarantees that by refusing an empty list.
  const uint32_t hi = d.scan_max_aggregate / channels;
  if (x != std::floor(x))
    throw py::value_error("rate " + number_text(x) +
                          " Hz is not a whole number: the board's clock runs at whole hertz");
  if (x < lo || x > hi)
    throw py::value_error("rate " + number_text(x) + " Hz out of range " + std::to_string(lo) +
                          "-" + std::to_string(hi) + " Hz for " + std::to_string(channels) +
                          " channel" + (channels == 1 ? "" : "s") + " on " + d.name + " (at most " +
                          std::to_string(d.scan_max_aggregate) + " samples/s in all)");
  // Exact, since x is by now a whole number between two uint32_t bounds.
  return static_cast<uint32_t>(x);
}

// The integers of a sequence or an integer array, each checked as `name`.
std::vector<int64_t> int_list(py::handle v, const char* what, const char* name, int64_t lo,
                              int64_t hi) {
  // Strings and bytes are iterable, so they are refused before the loop. The items of bytes are
  // integers, and b"\x00\x01" would otherwise be read as channels 0 and 1.
  if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v) ||
      !py::isinstance<py::iterable>(v))
    throw py::type_error(std::string(what) + ", not " + type_name(v));
  // Only objects with an ndim, such as NumPy arrays, are tested here. A nested list has none and
  // fails in int_arg at its first inner list.
  if (py::hasattr(v, "ndim") && py::cast<int>(v.attr("ndim")) != 1)
    throw py::value_error(std::string(name) + "s must be one-dimensional");
  std::vector<int64_t> list;
  // Each item is checked before the next is fetched, so a very long range ends at its first value
  // above hi instead of filling memory: with 16 inputs, range(10**9) stops at 16.
  for (py::handle c : py::iter(v)) list.push_back(int_arg(c, name, lo, hi));
  return list;
}

bool is_int_scalar(py::handle v) {
  // A NumPy array type has the index slot as well, so PyIndex_Check alone would take an array for
  // a scalar; __len__ tells the two apart.
  return PyIndex_Check(v.ptr()) && !PyBool_Check(v.ptr()) && !py::hasattr(v, "__len__");
}

// Channels: an int, a range of step 1, or a sequence (or integer array) of
// ascending consecutive ints; the board reads one contiguous range.
vclient::ChannelRange channels_arg(py::handle v, int inputs) {
  // A single integer becomes a list of one, so both forms meet the same checks. range(2, 5) gives
  // the list 2, 3, 4 and the result first = 2, count = 3.
  std::vector<int64_t> list;
  if (is_int_scalar(v))
    list.push_back(int_arg(v, "channel", 0, inputs - 1));
  else
    list = int_list(v, "channels must be an int, a range or a sequence of ints", "channel", 0,
                    inputs - 1);
  if (list.empty()) throw py::value_error("channels is empty");
  // Each entry must be exactly one above the previous, which refuses duplicates, gaps and
  // descending lists alike. Together with the bounds on each item this also limits the count to
  // the number of inputs.
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i] != list[i - 1] + 1)
      throw py::value_error(
          "channels must be consecutive and ascending (the board scans one range)");
  return {static_cast<u16>(list.front()), static_cast<u16>(list.size())};
}

// Gains: one gain code for all channels or one per channel.
std::array<u16, 16> gains_arg(py::handle v, vclient::ChannelRange r, int highest) {
  // Indexed by channel number, not by position in the caller's list. For channels 2 to 4 and gains
  // [1, 0, 2], gains[2] is 1, gains[3] is 0 and gains[4] is 2; entries outside the range stay 0.
  // The range must end within the 16 entries.
  std::array<u16, 16> gains{};
  // A bool or float is sent down the scalar path on purpose: u16_arg refuses it there with "gain
  // must be an int, not float", which fits better than a complaint about sequences.
  if (is_int_scalar(v) || PyBool_Check(v.ptr()) || PyFloat_Check(v.ptr())) {
    const u16 g = u16_arg(v, "gain", 0, highest);
    for (u16 i = 0; i < r.count; ++i) gains[r.first + i] = g;
    return gains;
  }
  const std::vector<int64_t> list =
      int_list(v, "gains must be an int or a sequence of ints", "gain", 0, highest);
  // The count has to match exactly. A short list is not padded and a long one is not cut, so a
  // gain can't land on a channel the caller did not mean.
  if (list.size() != r.count)
    throw py::value_error("gains has " + std::to_string(list.size()) + " entries for " +
                          std::to_string(r.count) + " channels");
  for (u16 i = 0; i < r.count; ++i) gains[r.first + i] = static_cast<u16>(list[i]);
  return gains;
}

// The scan's gains as the board takes them at `rate` (mixed gains above
// the fast-scan threshold are refused).
std::array<u16, 16> scan_gains(py::handle v, vclient::ChannelRange r, int highest,
                               const vclient::ProfileInfo& profile, uint32_t rate) {
  // Values and count are checked first; the rule for mixed gains then needs the scan rate, so the
  // callers must have validated the rate before they come here.
  std::array<u16, 16> g = gains_arg(v, r, highest);
  try {
    vclient::apply_scan_gain_rule(profile, r, g, rate);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  return g;
}

// A start trigger: None, "rising" or "falling" (the digital trigger line),
// or (edge, channel, volts) for the analog trigger on an input. Gives the
// mode bits, and the channel and level of an analog trigger.
struct Trigger {
  // 0 means no trigger. scan() and stream() use this to decide whether an Escape key press is
  // needed to end a wait.
  u16 mode = 0;
  u16 channel = 0;
  float level = 0;
};
Trigger trigger_arg(py::handle v, int inputs) {
  Trigger t;
  if (v.is_none()) return t;
  // The same two words select different mode bits by form: a plain "rising" gives kRisingEdge for
  // the digital line, while "rising" inside a tuple gives kRisingLevel for the analog trigger. So
  // the codes are passed in by the caller.
  auto edge = [](py::handle e, u16 rising, u16 falling) -> u16 {
    if (!py::isinstance<py::str>(e))
      throw py::type_error("a trigger edge is 'rising' or 'falling', not " + type_name(e));
    const std::string s = py::cast<std::string>(e);
    if (s == "rising") return rising;
    if (s == "falling") return falling;
    throw py::value_error("unknown trigger edge '" + s + "' (rising or falling)");
  };
  if (py::isinstance<py::str>(v)) {
    t.mode = edge(v, vtl::mode::kRisingEdge, vtl::mode::kFallingEdge);
    return t;
  }
  // Only a real tuple passes; a list with the same three items is refused. The type test comes
  // first, so the length is asked only of a tuple.
  if (!py::isinstance<py::tuple>(v) || py::len(v) != 3)
    throw py::type_error(
        "trigger must be None, 'rising', 'falling' or (edge, channel, volts), not " + type_name(v));
  py::tuple tu = py::reinterpret_borrow<py::tuple>(v);
  t.mode = edge(tu[0], vtl::mode::kRisingLevel, vtl::mode::kFallingLevel);
  t.channel = u16_arg(tu[1], "trigger channel", 0, inputs - 1);
  t.level = static_cast<float>(real_arg(tu[2], "trigger level"));
  return t;
}

// ---------------------------------------------------------------- interpreter shutdown
// A daemon thread that takes the GIL back while the interpreter finalises is
// ended by Python from inside our frames, which C++ cannot survive. At exit
// (before finalising) every call in a driver is told to end, and a thread
// that comes back from one after that waits there for the process to end.
std::atomic<bool> g_exiting{false};
// Threads now inside a driver call, counted by InDriver. The exit handler waits for this to reach
// 0. g_exiting is set once and never cleared.
std::atomic<int> g_in_driver{0};

// It never returns, so the destructor that calls it never gets as far as taking the GIL back; the
// thread ends with the process.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Must be declared after gil_scoped_release in the same scope. Destructors run in reverse order,
// so this one runs while the thread is still without the GIL, and a thread that returns during
// exit is parked before it can ask for it.
struct InDriver {
  InDriver() { ++g_in_driver; }
  ~InDriver() {
    // Counted down before the exit test: the exit handler waits for the count, and a thread parked
    // while still counted would hold it up for its full time limit.
    --g_in_driver;
    if (g_exiting) wait_for_the_end();
  }
  InDriver(const InDriver&) = delete;
  InDriver& operator=(const InDriver&) = delete;
};

// Called with the GIL held, before it is released for a driver call. After exit has begun, a
// thread that tries to start another driver call gets a RuntimeError instead.
void refuse_at_exit() {
  if (g_exiting) throw std::runtime_error("the interpreter is shutting down");
}

// True when Ctrl-C (or another signal handler's exception) is pending; for
// the blocking calls' polls, from a thread without the GIL.
bool signal_pending(std::optional<py::error_already_set>& caught) {
  // Tested before the GIL is asked for, since taking it at exit is what must be avoided. True then
  // comes back with `caught` empty: the driver call is to stop, but there is no Python exception
  // to raise.
  if (g_exiting) return true;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return false;
  // Constructing the exception takes the pending error out of the interpreter and needs the GIL.
  // It stays in `caught` until the driver call has returned and the caller can throw it with the
  // GIL held again.
  caught.emplace();
  return true;
}

// ---------------------------------------------------------------- board and stream
struct PyStream;

// Python's Board object. The shared_ptr holder lets streams own their board, and `board` alone
// says whether it is open. The other fields are copied when it opens, so arguments can be
// range-checked without asking the driver, and repr still works after close().
struct PyBoard {
  std::unique_ptr<vclient::Board> board;  // null once closed
  // Weak, because each PyStream owns its board through `owner`; strong references both ways would
  // keep the pair alive for ever.
  std::vector<std::weak_ptr<PyStream>> streams;
  std::string profile;
  const vtl::ProfileDescription* desc = nullptr;
  int number = 0;
  int inputs = 0, highest_gain = 0, ports = 0;

  // The board, for a call that needs the board guard.
  const vclient::Board& b() const;
  // The board, for a call that needs no guard.
  const vclient::Board& any() const {
    // Calls allowed during a running stream, such as info() and board_type, come through here;
    // they skip the busy check in b() but still raise ValueError once the board is closed.
    if (!board) throw py::value_error("the board is closed");
    return *board;
  }
  void close();
};

struct PyStream {
  std::shared_ptr<PyBoard> owner;  // keeps the board alive while the stream is
  // Null once the board is closed; a read in another thread keeps its own
  // reference, so closing never frees a stream under a running read.
  std::shared_ptr<vclient::Stream> s;
  // Set by stream_read while its array is still empty, so it names row 0 of that array and is
  // overwritten by the next read.
  uint64_t first_scan = 0;  // of the array the last read returned

  std::shared_ptr<vclient::Stream> st() const {
    // Hands out a shared reference rather than a plain pointer, so the caller's stream outlives a
    // close() made by another thread in the middle of the call.
    if (!s) throw py::value_error("the stream's board is closed");
    return s;
  }
};

// Every stream of the process, for the busy check and the exit.
std::vector<std::weak_ptr<PyStream>> g_streams;

// Drops entries whose stream is gone. It runs when a stream is created, which keeps the lists from
// growing; elsewhere a dead entry is simply skipped because lock() gives null.
void prune(std::vector<std::weak_ptr<PyStream>>& v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
}

// The board's acquisition thread holds its guard while a stream runs: any
// other guarded call would wait 4 s for it and fail.
const vclient::Board& PyBoard::b() const {
  // The closed check comes first, so a closed board gives ValueError and not a busy status.
  const vclient::Board& brd = any();
  // Streams are matched by board type and number, not by Board object: two Board objects opened on
  // the same board see each other's streams. A stream that has ended no longer blocks, even if its
  // Python object still exists.
  for (const auto& w : g_streams)
    if (auto p = w.lock(); p && p->s && p->owner && p->owner->board &&
                           p->owner->board->board_type() == brd.board_type() &&
                           p->owner->board->number() == brd.number() && !p->s->ended())
      throw vclient::BoardError(
          vtl::status::kSemaphoreWaitFailed, "Board",
          "the board is busy with this program's own stream: during a background scan it takes "
          "only the stream's calls (read, stop); stop the stream first");
  return brd;
}

void PyBoard::close() {
  // Moving `s` out leaves each PyStream with null, so its later calls report a closed board, while
  // this vector keeps the streams alive until they have stopped. A second close() finds nothing to
  // stop and an already null board.
  std::vector<std::shared_ptr<vclient::Stream>> open;
  for (auto& w : streams)
    if (auto p = w.lock())
      if (p->s) open.push_back(std::move(p->s));
  streams.clear();
  {
    // A read in another thread ends with what it had.
    py::gil_scoped_release nogil;
    // Stopped with the GIL released, so that a reader in another thread can take it and return its
    // scans. This has to be done before board.reset() lets go of the board the streams run on.
    for (auto& st : open) st->stop();
  }
  board.reset();
}

// Runs a driver call with the GIL released; BoardError is raised with the GIL held.
template <class F>
auto released(F&& f) {
  // The inner scope ends before the handler runs, also when f throws, so the GIL is back when
  // raise_board_error builds the Python exception. f runs without the GIL and must not touch
  // Python objects; whatever it needs is converted beforehand.
  refuse_at_exit();
  try {
    py::gil_scoped_release nogil;
    InDriver in;
    return f();
  } catch (const vclient::BoardError& e) {
    raise_board_error(e);
  }
}

constexpr double kSliceSeconds = 0.1;  // how often a wait looks for Ctrl-C

// Reads up to `max_scans` scans, with Ctrl-C checked between slices of the
// wait. `any`: return as soon as something came (then the array never spans
// a chain boundary). timeout < 0: no limit. When the acquisition fails, the
// scans read before it are returned and the next read raises.
py::array_t<float> stream_read(PyStream& ps, uint64_t max_scans, double timeout, bool any) {
  // A reference of its own for the whole read: close() may clear ps.s while this thread waits
  // without the GIL.
  const std::shared_ptr<vclient::Stream> sp = ps.st();
  vclient::Stream& s = *sp;
  const size_t ch = s.channels();
  // No more than the stream has left: the array is allocated for it.
  if (const auto total = s.scans_total())
    max_scans = std::min(max_scans, *total - std::min(*total, s.scans_delivered()));
  // max_scans was cut to what is left: with 1000 scans in all, 900 delivered and 500 asked for,
  // the array gets 100 rows. The inner min keeps the unsigned subtraction from wrapping. With
  // nothing left the loop is skipped and an array of 0 rows comes back.
  py::array_t<float> out({static_cast<py::ssize_t>(max_scans), static_cast<py::ssize_t>(ch)});
  float* data = out.mutable_data();
  uint64_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  while (got < max_scans) {
    // Each pass waits one slice at most, so a pending Ctrl-C is noticed within about 0.1 s. With a
    // timeout of 0.25 s the waits are about 0.1, 0.1 and 0.05 s.
    double left = kSliceSeconds;
    if (timeout >= 0) {
      left =
          timeout - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Past the limit the loop ends only if it has something. Otherwise the wait is clamped to 0
      // and one more read is made, which is how timeout=0 still collects scans that are already
      // waiting.
      if (left <= 0 && got > 0) break;
      left = std::clamp(left, 0.0, kSliceSeconds);
    }
    // Rounded up to whole milliseconds: a remainder of 0.0004 s waits 1 ms instead of spinning
    // with a wait of 0.
    const auto wait = static_cast<int32_t>(std::ceil(left * 1000));
    std::optional<vclient::BoardError> failed;
    uint64_t n = 0;
    vclient::Chunk chunk;
    bool ended = false;
    refuse_at_exit();
    {
      py::gil_scoped_release nogil;
      InDriver in;
      // Caught inside the scope without the GIL and only stored; turning it into a Python
      // exception has to wait until the GIL is back.
      try {
        n = s.read(data + got * ch, max_scans - got, wait, &chunk);
      } catch (const vclient::BoardError& e) {
        failed = e;
      }
      // A normal end needs all three: nothing came in this pass, the stream has ended and it
      // carries no error. A stream that ended with an error is not treated as finished, so the
      // failure is not passed off as the end of the data.
      ended = n == 0 && s.ended() && s.error() == 0;
    }
    if (failed) {
      if (got == 0) raise_board_error(*failed);
      break;  // the error stays for the next read
    }
    // Only the first piece sets it; later pieces of the same array follow on and must not move the
    // index of row 0.
    if (got == 0) ps.first_scan = chunk.first_scan;
    got += n;
    // Checked after this slice has been added to got, so the unread below returns it as well.
    // unread counts samples, not scans: 10 scans of 4 channels give back 40.
    if (PyErr_CheckSignals() != 0) {
      // The scans read so far go back to the stream, for the next read.
      s.unread(data, got * ch);
      throw py::error_already_set();
    }
    // With `any`, the first piece that holds scans ends the read, even if there is room for more.
    // Without it, only a full array, the time limit, a failure or the end of the stream does.
    if (ended || (any && got > 0)) break;
    if (timeout >= 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= timeout)
      break;
  }
  if (got == max_scans) return out;
  // The rows beyond got hold no samples and are cut off. The slice is a view, so the scans are not
  // copied.
  return out[py::slice(0, static_cast<py::ssize_t>(got), 1)].cast<py::array_t<float>>();
}

// Default portion of a read without a count: about a million samples.
uint64_t chunk_scans(const vclient::Stream& s) {
  // 2**20 samples shared among the channels: 65536 scans for 16 channels, 349525 for 3. The result
  // also sets how large an array is allocated when read() is called without a count.
  return std::max<uint64_t>(1, (1u << 20) / s.channels());
}

py::object utc_datetime(double utc) {
  // The result carries the UTC time zone, so Python code can compare it with other aware datetimes
  // and does not take it for local time.
  py::module_ dt = py::module_::import("datetime");
  return dt.attr("datetime").attr("fromtimestamp")(utc, dt.attr("timezone").attr("utc"));
}

py::dict info_dict(const vclient::Board& b) {
  py::dict d;
  // The record stays in a named variable so that its bytes live as long as the loop that decodes
  // them. Each field's variant is converted by its actual type, so integers, text and the like
  // arrive as their own Python types.
  const auto rec = b.config();
  for (const auto& f : vclient::config_fields(rec.data()))
    std::visit([&](const auto& v) { d[py::str(f.name)] = py::cast(v); }, f.value);
  return d;
}

// ---------------------------------------------------------------- simulator control
std::optional<vsim::Signal::Kind> signal_kind(const std::string& k) {
  using K = vsim::Signal::Kind;
  // The match is exact and case-sensitive. An unknown name gives nullopt and the caller words the
  // error; a kind added here also has to go into the list in signal()'s message.
  if (k == "constant") return K::Constant;
  if (k == "sine") return K::Sine;
  if (k == "square") return K::Square;
  if (k == "ramp") return K::Ramp;
  if (k == "noise") return K::Noise;
  if (k == "loopback") return K::Loopback;
  return std::nullopt;
}

std::optional<vsim::Fault> fault_kind(const std::string& k) {
  using F = vsim::Fault;
  // The same scheme as signal_kind: nullopt for an unknown name, which fault() turns into a
  // ValueError.
  if (k == "none") return F::None;
  if (k == "no_reply") return F::NoReply;
  if (k == "short_reply") return F::ShortReply;
  if (k == "long_reply") return F::LongReply;
  if (k == "stall_in") return F::StallIn;
  if (k == "stall_out") return F::StallOut;
  if (k == "error_status") return F::ErrorStatus;
  if (k == "slow_reply") return F::SlowReply;
  if (k == "port_drop") return F::PortDrop;
  return std::nullopt;
}

struct SimControl {
  std::unique_ptr<vsim::Control> c;
  void ok(bool done, const char* what) const {
    // The control calls report failure by returning false; this turns it into a RuntimeError that
    // names the call, so a test can't carry on as if its setup had worked.
    if (!done) throw std::runtime_error(std::string("simulator: ") + what + " failed");
  }
};

}  // namespace

PYBIND11_MODULE(_vantrel, m) {
  m.doc() = "Vantrel data-acquisition boards: the driver libraries' calls with NumPy arrays";

  // Created before anything that may raise it is registered. steal takes over the new reference,
  // and the base class RuntimeError lets general handlers catch board errors too.
  g_board_error = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc("vantrel.BoardError",
                                "A driver call returned a non-zero status.\n\n"
                                ".status: the status code; .text: the system's own message;\n"
                                ".summary: what it means, in English; .call: the driver call.",
                                PyExc_RuntimeError, nullptr));
  m.attr("BoardError") = g_board_error;
  // Catches what leaves a wrapper without passing through released(), such as the busy error from
  // b() in scan(). raise_board_error throws error_already_set out of this translator, and
  // pybind11's built-in one then puts it back as the Python error. Exceptions not listed here also
  // pass on to the other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const vclient::BoardError& e) {
      raise_board_error(e);
    } catch (const vclient::DriverUnavailable& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const vclient::Unsupported& e) {
      PyErr_SetString(PyExc_NotImplementedError, e.what());
    }
  });

  // At exit, before the interpreter finalises: end every wait in a driver
  // call and stop every stream, so that no daemon thread takes the GIL back
  // into a finalising interpreter and no board is left scanning.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // The flag goes first: from then on refuse_at_exit turns new calls away, signal_pending
    // answers true to polling calls, and a thread leaving a driver is parked by ~InDriver.
    g_exiting = true;
    vplat::key_press(vplat::Key::F10);
    {
      // The GIL must be free during the wait, or a poll that is already queued for it in
      // signal_pending could not go on and its call would not end.
      py::gil_scoped_release nogil;
      // Limited to 3 s, so a driver call that does not come back delays the exit but can't block
      // it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (g_in_driver.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only after that wait are the remaining streams stopped. lock() keeps each PyStream alive
    // while its stop runs without the GIL; the GIL is taken back before the next entry is looked
    // at.
    for (auto& w : g_streams)
      if (auto p = w.lock(); p && p->s) {
        py::gil_scoped_release nogil;
        p->s->stop();
      }
  }));

  // A script holds a board only while it calls it, so that a board a script
  // is done with (or an interactive session left open) does not lock others out.
  vclient::set_lock_per_call(true);
  m.def(
      "hold_boards",
      [](bool hold) {
        // The two settings are opposites: hold=True switches the lock per call off. When holding
        // is turned off, boards held until now are let go at once, and the names returned are
        // those that could not be because a Board is still open.
        vclient::set_lock_per_call(!hold);
        if (hold) return;
        const std::vector<std::string> busy = vclient::let_go_held_boards();
        if (!busy.empty()) {
          std::string list;
          for (const auto& b : busy) list += (list.empty() ? "" : ", ") + b;
          PyErr_WarnEx(PyExc_RuntimeWarning,
                       ("the boards of " + list +
                        " are let go once their Board objects are closed or deleted")
                           .c_str(),
                       1);
        }
      },
      py::arg("hold") = true,
      "hold=True: this process keeps each board it uses until it exits or calls\n"
      "hold_boards(False) (202 for other processes meanwhile). By default a board is let go\n"
      "at the end of every call. hold_boards(False) lets the boards go at once, or, for a\n"
      "profile with a Board still open, when its last Board is closed.");

  m.def(
      "status_text",
      [](IntArg code) {
        // Statuses are signed 16-bit numbers. 65535 is refused as out of range instead of wrapping
        // to -1 in the cast.
        return vclient::status_message(
            static_cast<int16_t>(int_arg(code.h, "status", -32768, 32767)));
      },
      py::arg("status"), "The system's own message of a status code.");
  m.def(
      "status_summary",
      [](IntArg code) {
        return std::string(vclient::status_summary(
            static_cast<int16_t>(int_arg(code.h, "status", -32768, 32767))));
      },
      py::arg("status"), "A short English summary of a status code.");

  m.def(
      "boards",
      [](bool refresh) {
        py::list out;
        std::vector<vclient::BoardEntry> rows;
        {
          // Loading libraries and listing boards run without the GIL into plain C++ rows; the
          // dicts are built after it is back. The reload must come before the listing, or the rows
          // would still describe the old enumeration.
          py::gil_scoped_release nogil;
          if (refresh) vclient::reload_unused_drivers();
          rows = vclient::list_boards();
        }
        for (const auto& r : rows) {
          py::dict d;
          d["profile"] = r.profile;
          d["number"] = r.number;
          d["path"] = r.path;
          // An optional value the row does not have becomes None, so the key is always present in
          // the dict; the same goes for firmware and conversions_per_s.
          d["id"] = r.id ? py::cast(*r.id) : py::none();
          d["firmware"] = r.firmware_revision ? py::cast(*r.firmware_revision) : py::none();
          d["speed"] = r.speed;
          d["library_revision"] = r.library_revision;
          d["conversions_per_s"] =
              r.conversions_per_s ? py::cast(*r.conversions_per_s) : py::none();
          d["status"] = r.status;
          out.append(d);
        }
        return out;
      },
      py::arg("refresh") = false,
      "Every present board of every profile: a list of dicts with profile, number, path, id,\n"
      "firmware, speed ('high' or 'full'), library_revision, conversions_per_s, status.\n\n"
      "A driver library enumerates the boards when it is loaded. refresh=True loads again\n"
      "every library that no open Board uses, so that boards plugged in (or simulated)\n"
      "since then are found; while another program keeps the same library loaded, its\n"
      "boards are numbered as that program found them (Board.reset() enumerates again).");

  // The shared_ptr holder is needed for the weak entries in g_streams and PyBoard::streams, and
  // for __enter__ and __iter__, which return the same object they were called on.
  py::class_<PyStream, std::shared_ptr<PyStream>>(m, "Stream", R"(A background acquisition.

Iterate over it for arrays of shape (k, channels) as the samples come, or call
read(). Use it as a context manager: leaving the block stops the acquisition.
One board scan serves it when it fits in one (2**31 samples); a longer or
open-ended stream chains board scans, and each boundary is listed in `gaps`
(an array from iteration never spans one). The board sends its samples in
transfers of 1024: the first sample of a transfer waits `latency` seconds.
A stream that fails (samples lost, the reader more than `max_backlog` scans
behind, board gone) returns the scans that came before the failure, then
raises BoardError.)")
      .def(
          "read",
          [](PyStream& ps, OptIntArg n_arg, OptRealArg timeout_arg) {
            const py::handle n = n_arg.h, timeout = timeout_arg.h;
            const bool any = n.is_none();
            // Without n the array size comes from chunk_scans. With n, 0 is allowed and gives an
            // empty array; the upper bound only refuses absurd counts, and for an open stream n
            // alone decides how much is allocated.
            const uint64_t scans =
                any ? chunk_scans(*ps.st())
                    : static_cast<uint64_t>(int_arg(n, "n", 0, int64_t(1) << 40));
            // -1 is stream_read's sign for no limit, so a negative timeout from the caller has to
            // be refused below or it would silently mean an endless wait.
            double t = -1;
            if (!timeout.is_none()) {
              t = real_arg(timeout, "timeout");
              if (t < 0) throw py::value_error("timeout must not be negative");
            }
            return stream_read(ps, scans, t, any);
          },
          py::arg("n") = py::none(), py::arg("timeout") = py::none(),
          "Up to n scans as a float32 array (k, channels). n=None: what comes first (up to\n"
          "about a million samples). timeout in seconds; None waits for n scans or the end.")
      .def_property_readonly(
          "available",
          [](PyStream& ps) {
            // The reference is taken while the GIL is held and the lambda uses only that, so a
            // close() in another thread can't pull the stream away once the GIL is released.
            auto s = ps.st();
            return released([&] { return s->available_scans(); });
          },
          "Whole scans waiting to be read.")
      .def_property_readonly(
          "ended",
          [](PyStream& ps) {
            // Reads ps.s directly instead of st(): after the board is closed the answer is True,
            // not an exception.
            auto s = ps.s;
            return !s || released([&] { return s->ended(); });
          },
          "True once no further scan will come.")
      .def_property_readonly("channels", [](PyStream& ps) { return ps.st()->channels(); })
      .def_property_readonly(
          "scans_read", [](PyStream& ps) { return ps.st()->scans_delivered(); },
          "Scans handed out so far.")
      .def_property_readonly(
          "scans",
          [](PyStream& ps) -> py::object {
            const auto total = ps.st()->scans_total();
            return total ? py::cast(*total) : py::none();
          },
          "Scans the stream delivers in all; None for an open stream.")
      .def_property_readonly(
          "first_scan", [](PyStream& ps) { return ps.first_scan; },
          "Index in the stream of the first scan of the array the last read returned;\n"
          "scan i was taken time_of(i) seconds after start_time.")
      .def_property_readonly(
          "rate", [](PyStream& ps) { return ps.st()->rate(); }, "Scans per second (board clock).")
      .def_property_readonly(
          "start_time", [](PyStream& ps) { return utc_datetime(ps.st()->start_utc()); },
          "When the first board scan started (datetime, UTC).")
      .def(
          "time_of", [](PyStream& ps, uint64_t scan) { return ps.st()->time_of(scan); },
          py::arg("scan"),
          "Seconds from start_time to scan `scan`: the board's clock within a board scan,\n"
          "the host's clock for where each chained board scan began.")
      .def_property_readonly(
          "gaps",
          [](PyStream& ps) {
            py::list out;
            for (const vclient::Gap& g : ps.st()->gaps()) {
              py::dict d;
              d["scan"] = g.scan;
              d["time"] = utc_datetime(g.utc);
              d["t_s"] = g.t_s;
              d["missed_s"] = g.missed_s;
              out.append(d);
            }
            return out;
          },
          "Chain boundaries so far: dicts of scan (first scan of the new board scan), time\n"
          "(its start, datetime UTC), t_s (seconds after start_time) and missed_s (the\n"
          "host's estimate of the time without scans before it). Empty for one board scan.")
      .def_property_readonly(
          "max_backlog",
          [](PyStream& ps) {
            // The stream counts its backlog in samples while Python sees scans. stream()
            // multiplies by the channel count and this divides again: 1000 scans of 4 channels are
            // kept as 4000 samples and reported as 1000.
            auto s = ps.st();
            return s->max_backlog() / s->channels();
          },
          "Scans allowed to wait unread; beyond, the stream fails with BoardError.")
      .def_property_readonly(
          "latency", [](PyStream& ps) { return ps.st()->latency_s(); },
          "Seconds a transfer of 1024 samples takes to fill: how late a sample can come.")
      .def(
          "stop",
          [](PyStream& ps) {
            // After close() there is no stream left, and stop() then does nothing instead of
            // raising.
            if (auto s = ps.s) released([&] { s->stop(); });
          },
          "Stops the acquisition; samples not yet read are dropped. Idempotent; safe while\n"
          "another thread reads (that read returns what it had).")
      .def("__enter__", [](std::shared_ptr<PyStream> ps) { return ps; })
      .def("__exit__",
           [](PyStream& ps, py::args) {
             // Returning false lets an exception from the with block go on. The stream is stopped
             // but not removed, so its rate, start_time and gaps can still be read afterwards.
             if (auto s = ps.s) released([&] { s->stop(); });
             return false;
           })
      .def("__iter__", [](std::shared_ptr<PyStream> ps) { return ps; })
      .def("__next__", [](PyStream& ps) {
        auto s = ps.s;
        // Only a closed stream or an end without error finishes the iteration here. A stream that
        // failed goes on into stream_read, which hands out what is left and then raises, so a for
        // loop does not end quietly on lost samples.
        if (!s || (s->ended() && s->error() == 0)) throw py::stop_iteration();
        py::array_t<float> a = stream_read(ps, chunk_scans(*s), -1, true);
        // With no time limit and `any` set, an empty array means that the stream ended during the
        // wait.
        if (a.shape(0) == 0) throw py::stop_iteration();
        return a;
      });

  py::class_<PyBoard, std::shared_ptr<PyBoard>>(m, "Board", R"(One board of one profile.

Board("tavix", 0) loads the profile's driver library (once per process) and
checks that the board is present. Use it as a context manager: leaving the
block stops its streams and closes it.

While one of this program's streams runs on the board, the board's
acquisition holds it: every other call on it raises BoardError (status 206)
at once, analog output and digital I/O included. Other programs get status
202 meanwhile. Play outputs and set lines before the stream starts or after
it ends (stop() or read to its end).)")
      .def(py::init([](py::handle profile, IntArg number) {
             // The profile comes as a plain handle so that a wrong type gets this message and not
             // pybind11's list of signatures.
             if (!py::isinstance<py::str>(profile))
               throw py::type_error("profile must be a str, not " + type_name(profile));
             auto p = std::make_shared<PyBoard>();
             p->profile = py::cast<std::string>(profile);
             p->number = static_cast<int>(int_arg(number.h, "number", 0, 127));
             try {
               p->board = std::make_unique<vclient::Board>(p->profile, p->number);
             } catch (const std::invalid_argument& e) {
               throw py::value_error(e.what());
             } catch (const vclient::BoardError& e) {
               // Only a wrong board number gets the hint about refreshing; other statuses go on
               // unchanged to the module's translator. The new error keeps the status and the
               // call, so code that tests .status sees no difference.
               if (e.status() != vtl::status::kBadBoardNumber) throw;
               raise_board_error(vclient::BoardError(
                   e.status(), e.call(),
                   e.summary() + "; for boards plugged in since the driver was loaded, call "
                                 "vantrel.boards(refresh=True) first"));
             }
             // Copied from the open board once. The wrappers use these for their range checks
             // before any driver call, and desc is dereferenced there for the rate and voltage
             // limits.
             p->desc = vtl::find_profile(p->board->board_type());
             p->inputs = p->board->analog_inputs();
             p->highest_gain = p->board->highest_gain_code();
             p->ports = p->board->digital_ports();
             return p;
           }),
           py::arg("profile") = "tavix", py::arg("number") = 0,
           "Opens board `number` (0-127, in enumeration order) of `profile` (tavix, korvel,\n"
           "lundra or pimsa).")
      .def_readonly("profile", &PyBoard::profile, "The board's profile: tavix, korvel, ...")
      .def_readonly("number", &PyBoard::number, "The board's number within its profile.")
      .def_property_readonly(
          "board_type", [](PyBoard& p) { return p.any().board_type(); },
          "The driver's board type (300 tavix, 513 korvel, 512 lundra, 91 pimsa).")
      .def_property_readonly(
          "channels",
          [](PyBoard& p) {
            // Called only for its check: the count itself is a copy and would still be there after
            // close().
            p.any();
            return p.inputs;
          },
          "Number of analog inputs (single-ended).")
      .def(
          "read",
          [](PyBoard& p, IntArg ch, IntArg gain, bool differential) {
            // A differential reading uses two inputs, so only half as many channels exist: with 16
            // inputs, 0 to 7.
            const int limit = differential ? p.inputs / 2 : p.inputs;
            const u16 c = u16_arg(ch.h, "channel", 0, limit - 1),
                      g = u16_arg(gain.h, "gain", 0, p.highest_gain);
            const uint16_t mode = differential ? vtl::mode::kModeDifferential : uint16_t{0};
            // b() is called inside released(), so its busy error is raised as vantrel.BoardError
            // the same way as a status from the driver.
            return released([&] { return p.b().read(c, g, mode); });
          },
          py::arg("channel"), py::arg("gain") = 0, py::arg("differential") = false,
          "One conversion of an analog input, in volts. gain: gain code 0-3 for gains 1, 2,\n"
          "4, 8 (pimsa 0-7: 1, 2, 4, 5, 8, 10, 16, 20).")
      .def(
          "read_raw",
          [](PyBoard& p, IntArg ch, IntArg gain, bool differential) {
            const int limit = differential ? p.inputs / 2 : p.inputs;
            const u16 c = u16_arg(ch.h, "channel", 0, limit - 1),
                      g = u16_arg(gain.h, "gain", 0, p.highest_gain);
            const uint16_t mode = differential ? vtl::mode::kModeDifferential : uint16_t{0};
            return released([&] { return p.b().read_raw(c, g, mode); });
          },
          py::arg("channel"), py::arg("gain") = 0, py::arg("differential") = false,
          "One conversion as the converter's raw 16-bit code.")
      .def(
          "write",
          [](PyBoard& p, IntArg ch, RealArg volts) {
            const u16 c = u16_arg(ch.h, "channel", 0, 1);
            // Only NaN, infinity and non-numbers are refused here. Unlike write_scan, there is no
            // range check against the output's full scale.
            const auto v = static_cast<float>(real_arg(volts.h, "volts"));
            released([&] { p.b().write(c, v); });
          },
          py::arg("channel"), py::arg("volts"),
          "Sets analog output 0 or 1 to `volts` (the driver clamps to its full scale).")
      .def(
          "write_raw",
          [](PyBoard& p, IntArg ch, IntArg code) {
            const u16 c = u16_arg(ch.h, "channel", 0, 1), v = u16_arg(code.h, "code", 0, 65535);
            released([&] { p.b().write_raw(c, v); });
          },
          py::arg("channel"), py::arg("code"),
          "Sets analog output 0 or 1 to a raw 16-bit converter code.")
      .def(
          "write_scan",
          [](PyBoard& p, VoltsArg volts_arg, RealArg rate, IntArg channel) {
            const py::handle volts = volts_arg.h;
            py::array_t<float, py::array::c_style | py::array::forcecast> a;
            try {
              // Lists, integers and other dtypes are converted to a contiguous float32 copy; an
              // array that already fits is used as it is. A failed conversion leaves `a` empty and
              // is reported below with the type the caller passed. Strings are refused separately,
              // since NumPy may parse "1.5" as a number.
              a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(volts);
            } catch (const py::error_already_set&) {
            }
            if (!a || py::isinstance<py::str>(volts))
              throw py::type_error("volts must be an array of numbers, not " + type_name(volts));
            if (a.ndim() != 1 && a.ndim() != 2)
              throw py::value_error("volts must have shape (points,) or (points, channels)");
            const auto points = a.shape(0);
            const auto cols = a.ndim() == 1 ? py::ssize_t{1} : a.shape(1);
            const u16 first = u16_arg(channel.h, "channel", 0, 1);
            // The last output counts, not only the number of columns: two columns are fine from
            // output 0 but not from output 1, where 1 + 2 passes 2.
            if (cols < 1 || first + cols > 2)
              throw py::value_error("volts has " + std::to_string(cols) + " columns from output " +
                                    std::to_string(first) + "; the board has outputs 0 and 1");
            // The upper bound is 2147483647 points, so that even with two columns the number of
            // values, 4294967294, still fits in 32 bits.
            if (points < 1 || points > 0xFFFFFFFFll / 2)
              throw py::value_error("volts has no points");
            // Half the full scale for each step of the range code plus one: with a full scale of
            // 10, code 0 gives a limit of 5 V and code 1 gives 10 V.
            const double limit = double(p.desc->da_full_scale) * (p.desc->da_range_default + 1) / 2;
            const float* v = a.data();
            // Every value is checked before the waveform starts, so a bad one late in the array
            // can't stop it halfway. The index in the message is the point: with two columns,
            // value 5 belongs to volts[2].
            for (py::ssize_t i = 0; i < points * cols; ++i)
              if (!std::isfinite(v[i]) || std::fabs(v[i]) > limit)
                throw py::value_error("volts[" + std::to_string(i / cols) + "] " +
                                      number_text(v[i]) + " V out of range " + number_text(-limit) +
                                      " to " + number_text(limit) + " V of " + p.profile +
                                      "'s outputs");
            const double hz = real_arg(rate.h, "rate");
            const uint32_t lo = p.desc->aout_scan_min_rate, hi = p.desc->aout_scan_max_rate;
            if (hz != std::floor(hz) || hz < lo || hz > hi)
              throw py::value_error("rate " + number_text(hz) + " Hz out of range " +
                                    std::to_string(lo) + "-" + std::to_string(hi) +
                                    " Hz (whole hertz) of " + p.profile + "'s output scans");
            const vclient::Board& b = p.b();
            std::optional<py::error_already_set> interrupt;
            vclient::s16 st = 0;
            {
              refuse_at_exit();
              py::gil_scoped_release nogil;
              InDriver in;
              // v points into `a`, which this frame keeps alive while the GIL is released. The
              // poll returns true to end the waveform and leaves the exception, if there is one,
              // in `interrupt`.
              st = b.write_scan(first, static_cast<u16>(cols), v, static_cast<uint32_t>(points),
                                static_cast<uint32_t>(hz),
                                [&] { return signal_pending(interrupt); });
            }
            // Looked at before the status: a waveform that was cut short may also return an error,
            // and the user should see the KeyboardInterrupt.
            if (interrupt) throw *interrupt;
            if (st != 0) raise_board_error(vclient::BoardError(st, "Aoutfscan"));
          },
          py::arg("volts"), py::arg("rate"), py::arg("channel") = 0,
          R"(Plays a waveform on the analog outputs and returns when it has played.

volts: one value per point (shape (points,)) for output `channel`, or one
column per output (shape (points, 2)) for outputs 0 and 1, in volts within
the outputs' range (refused beyond it: the board would wrap around);
rate: points per second, whole hertz (tavix, korvel 1-900; lundra 62-100000;
pimsa 62-900). Ctrl-C stops the waveform at its next block and raises
KeyboardInterrupt.)")
      .def(
          "dio_read",
          [](PyBoard& p, IntArg port) {
            const u16 pt = u16_arg(port.h, "port", 0, p.ports - 1);
            return released([&] { return p.b().port_read(pt); });
          },
          py::arg("port") = 0, "Reads a digital port: its 16 lines as an int.")
      .def(
          "dio_write",
          [](PyBoard& p, IntArg value, IntArg port) {
            const u16 v = u16_arg(value.h, "value", 0, 65535),
                      pt = u16_arg(port.h, "port", 0, p.ports - 1);
            released([&] { p.b().port_write(pt, v); });
          },
          py::arg("value"), py::arg("port") = 0, "Writes a digital port (value 0-65535).")
      .def(
          "line_read",
          [](PyBoard& p, IntArg line, IntArg port) {
            const u16 l = u16_arg(line.h, "line", 0, 7),
                      pt = u16_arg(port.h, "port", 0, p.ports - 1);
            return released([&] { return p.b().line_read(l, pt); });
          },
          py::arg("line"), py::arg("port") = 0, "Reads one digital line (0-7): True when high.")
      .def(
          "line_write",
          [](PyBoard& p, IntArg line, LevelArg level, IntArg port) {
            const u16 l = u16_arg(line.h, "line", 0, 7),
                      pt = u16_arg(port.h, "port", 0, p.ports - 1);
            // Converted before released(), because it reads a Python object and needs the GIL; a
            // bad level also stops the call before the driver is reached.
            const bool high = level_arg(level.h);
            released([&] { p.b().line_write(l, high, pt); });
          },
          py::arg("line"), py::arg("level"), py::arg("port") = 0,
          "Sets one digital line (0-7) high (True or 1) or low (False or 0); the other lines\n"
          "keep their last written levels.")
      .def(
          "counter_config",
          [](PyBoard& p, IntArg config, IntArg counter) {
            // The counter number is checked against 0-0: there is only one, and the argument
            // accepts no other value.
            const u16 c = u16_arg(config.h, "config", 0, 65535),
                      n = u16_arg(counter.h, "counter", 0, 0);
            released([&] { p.b().counter_config(c, n); });
          },
          py::arg("config"), py::arg("counter") = 0,
          "Configures the event counter (config: the board's configuration word).")
      .def(
          "counter_read",
          [](PyBoard& p, IntArg counter) {
            const u16 n = u16_arg(counter.h, "counter", 0, 0);
            return released([&] { return p.b().counter_read(n); });
          },
          py::arg("counter") = 0, "The counter's 32-bit count of events.")
      .def(
          "counter_stop",
          [](PyBoard& p, IntArg counter) {
            const u16 n = u16_arg(counter.h, "counter", 0, 0);
            released([&] { p.b().counter_stop(n); });
          },
          py::arg("counter") = 0, "Stops the event counter.")
      .def(
          "generator",
          [](PyBoard& p, IntArg freq, IntArg gen, IntArg mode) {
            const auto f = static_cast<uint32_t>(int_arg(freq.h, "frequency", 1, 2000000));
            const u16 g = u16_arg(gen.h, "generator", 0, 65535),
                      md = u16_arg(mode.h, "mode", 0, 65535);
            return released([&] { return p.b().generator(f, g, md); });
          },
          py::arg("frequency"), py::arg("generator") = 0, py::arg("mode") = 0,
          "Starts the divider generator near `frequency` Hz (1-2000000) and returns the\n"
          "frequency it makes, in Hz: 4 MHz divided by two whole numbers (700000 gives\n"
          "1000000.0).")
      .def(
          "synth_start",
          [](PyBoard& p, IntArg ch, IntArg freq, IntArg mode, IntArg clock, IntArg aux) {
            const u16 c = u16_arg(ch.h, "channel", 0, 1);
            const auto f = static_cast<uint32_t>(int_arg(freq.h, "frequency", 0, 0xFFFFFFFFll));
            const u16 md = u16_arg(mode.h, "mode", 0, 65535),
                      ck = u16_arg(clock.h, "clock", 0, 65535), a = u16_arg(aux.h, "aux", 0, 65535);
            released([&] { p.b().synth_start(c, f, md, ck, a); });
          },
          py::arg("channel"), py::arg("frequency"), py::arg("mode") = 1, py::arg("clock") = 2,
          py::arg("aux") = 0,
          "Starts synthesised generator channel 0 or 1 at `frequency` Hz, up to half the\n"
          "base clock (clock 1-4: 2, 4, 10, 25 MHz; others 4 MHz).")
      .def(
          "synth_stop",
          [](PyBoard& p, IntArg ch) {
            const u16 c = u16_arg(ch.h, "channel", 0, 1);
            released([&] { p.b().synth_stop(c); });
          },
          py::arg("channel"), "Stops synthesised generator channel 0 or 1.")
      .def_property(
          "board_id", [](PyBoard& p) { return released([&] { return p.b().id(); }); },
          [](PyBoard& p, IntArg id) {
            const u16 v = u16_arg(id.h, "board_id", 0, 65535);
            released([&] { p.b().set_id(v); });
          },
          "The identifier kept in the board's non-volatile memory (0-65535).")
      .def(
          "user_read",
          [](PyBoard& p, IntArg addr) {
            const u16 a = u16_arg(addr.h, "address", 0, 63);
            return released([&] { return p.b().user_read(a); });
          },
          py::arg("address"), "A 16-bit word of the user memory (addresses 0-63).")
      .def(
          "user_write",
          [](PyBoard& p, IntArg addr, IntArg value) {
            const u16 a = u16_arg(addr.h, "address", 0, 63),
                      v = u16_arg(value.h, "value", 0, 65535);
            released([&] { p.b().user_write(a, v); });
          },
          py::arg("address"), py::arg("value"),
          "Writes a 16-bit word (0-65535) of the user memory (addresses 0-63).")
      .def(
          "sensor_read",
          [](PyBoard& p, IntArg sensor, IntArg index) {
            const u16 s = u16_arg(sensor.h, "sensor", 0, 127), i = u16_arg(index.h, "index", 0, 7);
            return released([&] { return p.b().sensor_read(s, i); });
          },
          py::arg("sensor"), py::arg("index"),
          "A 16-bit word of a sensor's memory (sensor 0-127, index 0-7; tavix).")
      .def(
          "sensor_write",
          [](PyBoard& p, IntArg sensor, IntArg index, IntArg value) {
            const u16 s = u16_arg(sensor.h, "sensor", 0, 127), i = u16_arg(index.h, "index", 0, 7),
                      v = u16_arg(value.h, "value", 0, 65535);
            released([&] { p.b().sensor_write(s, i, v); });
          },
          py::arg("sensor"), py::arg("index"), py::arg("value"),
          "Writes a 16-bit word of a sensor's memory (sensor 0-127, index 0-7; tavix).")
      .def_property_readonly(
          "firmware_revision",
          [](PyBoard& p) { return released([&] { return p.b().firmware_revision(); }); },
          "The board firmware's revision number.")
      .def(
          "info", [](PyBoard& p) { return info_dict(p.any()); },
          "The driver's configuration record as a dict, field by field.")
      .def(
          "reset", [](PyBoard& p, bool keep) { released([&] { p.b().reset(keep); }); },
          py::arg("keep_numbering") = false,
          "Resets the board; without keep_numbering the boards are enumerated again.")
      .def(
          "scan",
          [](PyBoard& p, IntsArg channels, RealArg rate, IntArg scans, IntsArg gains,
             OutArg out_arg, TriggerArg trigger) {
            const py::object out = py::reinterpret_borrow<py::object>(out_arg.h);
            // The order matters: the highest rate depends on the number of channels, and the gain
            // rule on both. All arguments are checked before the array is touched, so a bad one
            // leaves the caller's `out` as it was.
            const vclient::ChannelRange r = channels_arg(channels.h, p.inputs);
            const uint32_t hz = scan_rate_arg(rate.h, *p.desc, r.count);
            const auto n = static_cast<uint32_t>(int_arg(scans.h, "scans", 1, 0xFFFFFFFFll));
            const auto g = scan_gains(gains.h, r, p.highest_gain, p.any().profile(), hz);
            const Trigger trig = trigger_arg(trigger.h, p.inputs);
            py::array_t<float> a;
            if (out.is_none()) {
              a = py::array_t<float>(
                  {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(r.count)});
            } else {
              // Nothing is converted here. A converted copy would receive the samples while the
              // caller's own array stayed unchanged, so another dtype is an error.
              if (!py::isinstance<py::array_t<float>>(out) ||
                  !py::array(out).dtype().is(py::dtype::of<float>()))
                throw py::type_error("out must be a float32 NumPy array");
              a = py::reinterpret_borrow<py::array_t<float>>(out);
              if (a.ndim() != 2 || a.shape(0) != n || a.shape(1) != r.count)
                throw py::value_error("out must have shape (" + std::to_string(n) + ", " +
                                      std::to_string(r.count) + ")");
              // The samples are written row after row through one plain pointer, so an array with
              // strides or in column order would get them in the wrong places.
              if (!(a.flags() & py::array::c_style) || !a.writeable())
                throw py::value_error("out must be C-contiguous and writeable");
            }
            float* data = a.mutable_data();
            // No conversion gives NaN: the rows still NaN after an
            // interrupted scan are those the board never sent.
            std::fill_n(data, size_t(n) * r.count, std::numeric_limits<float>::quiet_NaN());
            // Comes after the checks and the NaN fill, but before the analog trigger is set, so a
            // busy board raises before its trigger settings are changed.
            const vclient::Board& b = p.b();
            if (trig.mode & vtl::mode::kAnalogTriggerBits)
              released([&] { b.set_analog_trigger(trig.channel, trig.level); });
            std::optional<py::error_already_set> interrupt;
            vclient::s16 st;
            {
              refuse_at_exit();
              py::gil_scoped_release nogil;
              InDriver in;
              st = b.scan(
                  r, g, hz, n, data,
                  [&] {
                    // No signal means the scan goes on. At interpreter exit this is true as well,
                    // with `interrupt` left empty.
                    if (!signal_pending(interrupt)) return false;
                    // A trigger wait ends only on Escape.
                    if (trig.mode != 0) vplat::key_press(vplat::Key::Escape);
                    return true;
                  },
                  trig.mode);
            }
            // The full array is returned only without an interrupt and with status 0; otherwise an
            // exception leaves this function with the rows that came.
            if (!interrupt && st == 0) return a;
            // What came before the end stays reachable: .data on the exception.
            size_t rows = 0;
            // Counts complete rows from the start and stops at the first that still has a NaN.
            // After 1024 samples of 3 channels that is 341 rows; row 341 has one value and is left
            // out.
            while (rows < n && std::none_of(data + rows * r.count, data + (rows + 1) * r.count,
                                            [](float v) { return std::isnan(v); }))
              ++rows;
            // A view of the first rows, not a copy; if the caller passed `out`, it shares that
            // array's memory.
            py::object received = a[py::slice(0, static_cast<py::ssize_t>(rows), 1)];
            if (interrupt) {
              // The rows are attached to the exception object that was caught, which may also come
              // from a user's own signal handler, before it is thrown on.
              interrupt->value().attr("data") = received;
              throw *interrupt;
            }
            raise_board_error(vclient::BoardError(st, "Ainfscan"), received);
          },
          py::arg("channels"), py::arg("rate"), py::arg("scans"), py::arg("gains") = 0,
          py::arg("out") = py::none(), py::arg("trigger") = py::none(),
          R"(Blocking scan: a float32 array of shape (scans, channels), in volts.

channels: an int, a range, or consecutive ints (a list or an integer array);
rate: scans per second, a whole number of hertz within the profile's limits
(rate x channels at most 250000 samples/s on tavix and korvel, 100000 on
lundra, 10000 on pimsa); gains: one gain code for all channels or one per
channel (above 18000 samples/s tavix, korvel and lundra take one gain for
every channel: mixed gains are refused there). The driver fills the array in
place (or `out`, a C-contiguous float32 array of that shape).

trigger: None starts at once; 'rising' or 'falling' waits for that edge of
the digital trigger line; (edge, channel, volts) waits until input `channel`
rises to or falls to `volts` (the analog trigger; its channel and level are
this process's, for all its boards). The wait has no time limit.

Ctrl-C stops the board at once and raises KeyboardInterrupt; its `data` is
the part of the array the board had sent (whole blocks of 1024 samples),
as is the `data` of a BoardError that ends the scan early.)")
      .def(
          "stream",
          [](std::shared_ptr<PyBoard> p, IntsArg channels, RealArg rate, OptIntArg scans_arg,
             IntsArg gains, OptIntArg max_backlog_arg, TriggerArg trigger) {
            const py::handle scans = scans_arg.h, max_backlog = max_backlog_arg.h;
            const vclient::ChannelRange r = channels_arg(channels.h, p->inputs);
            const uint32_t hz = scan_rate_arg(rate.h, *p->desc, r.count);
            vclient::StreamOptions o;
            // Left empty for None, which makes the stream open-ended; the trigger check below
            // depends on being able to tell that from a count.
            if (!scans.is_none())
              o.scans = static_cast<uint64_t>(int_arg(scans, "scans", 1, int64_t(1) << 48));
            // Given in scans and stored in samples, hence the factor. 2**40 scans times 16
            // channels is 2**44 and stays well within 64 bits.
            if (!max_backlog.is_none())
              o.max_backlog =
                  static_cast<uint64_t>(int_arg(max_backlog, "max_backlog", 1, int64_t(1) << 40)) *
                  r.count;
            const auto g = scan_gains(gains.h, r, p->highest_gain, p->any().profile(), hz);
            const Trigger trig = trigger_arg(trigger.h, p->inputs);
            // Every board scan of a chain would wait for the trigger again.
            const uint64_t one_scan = vclient::Stream::kMaxBoardScanSamples / r.count;
            // A trigger needs a scan count that fits in one board scan. If that holds 2**31
            // samples, 4 channels allow 536870912 scans.
            if (trig.mode != 0 && (!o.scans || *o.scans > one_scan))
              throw py::value_error(
                  "a stream with a trigger is one board scan: give scans, at most " +
                  std::to_string(one_scan));
            o.extra_mode = trig.mode;
            const vclient::Board& b = p->b();
            // The Python-side object is made first, with its owner set, so the board stays alive
            // for the stream; `s` is filled in by one of the two branches below.
            auto ps = std::make_shared<PyStream>();
            ps->owner = p;
            try {
              // Without a trigger the start has nothing to wait for and goes through released().
              // With one it may wait without limit, so it needs the polling of run_interruptible
              // to notice Ctrl-C.
              if (trig.mode == 0) {
                ps->s = released([&] { return std::make_shared<vclient::Stream>(b, r, g, hz, o); });
              } else {
                if (trig.mode & vtl::mode::kAnalogTriggerBits)
                  released([&] { b.set_analog_trigger(trig.channel, trig.level); });
                // The start waits for the trigger, which ends only on Escape.
                std::optional<py::error_already_set> interrupt;
                std::optional<vclient::BoardError> failed;
                refuse_at_exit();
                {
                  py::gil_scoped_release nogil;
                  InDriver in;
                  // The callable's status is always 0 and the result is not used: success shows in
                  // ps->s and a failure in `failed`, which is raised further down once the GIL is
                  // held.
                  vclient::run_interruptible(
                      [&]() -> vclient::s16 {
                        try {
                          ps->s = std::make_shared<vclient::Stream>(b, r, g, hz, o);
                        } catch (const vclient::BoardError& e) {
                          failed = e;
                        }
                        return 0;
                      },
                      [&] {
                        // The same poll as in scan(), but Escape is pressed every time, as this
                        // branch runs only with a trigger.
                        if (!signal_pending(interrupt)) return false;
                        vplat::key_press(vplat::Key::Escape);
                        return true;
                      });
                }
                // The interrupt goes first, since ending the wait may also make the start fail. If
                // the trigger came just before, ps is dropped on the way out and takes the new
                // stream with it.
                if (interrupt) throw *interrupt;
                if (failed) raise_board_error(*failed);
              }
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            }
            // Dead entries go out before the new one comes in. The stream is entered in both
            // lists: the board's own is used by close(), the global one by the busy check in b()
            // and by the exit handler. A stream missing from either would escape one of these.
            prune(p->streams);
            prune(g_streams);
            p->streams.push_back(ps);
            g_streams.push_back(ps);
            return ps;
          },
          py::arg("channels"), py::arg("rate"), py::arg("scans") = py::none(), py::arg("gains") = 0,
          py::arg("max_backlog") = py::none(), py::arg("trigger") = py::none(),
          R"(Starts a background acquisition and returns its Stream.

channels, rate, gains and trigger as for scan(); scans=None streams until
stop(). With a trigger, the call returns once the trigger came (Ctrl-C ends
the wait), and the stream is one board scan: scans must be given.
max_backlog: scans allowed to wait unread before the stream fails (default:
2**23 samples' worth, 16 MiB of ring, 33 s at 250 kS/s).)")
      .def("close", &PyBoard::close, "Stops the board's streams; later calls raise ValueError.")
      .def(
          "__enter__", [](std::shared_ptr<PyBoard> p) { return p; }, "Returns the board.")
      .def(
          "__exit__",
          [](PyBoard& p, py::args) {
            // Also stops streams that the block started and left running. False lets an exception
            // from the block go on.
            p.close();
            return false;
          },
          "Closes the board.")
      .def("__repr__", [](PyBoard& p) {
        // Uses only the copied fields, so it works on a closed board and needs no driver call.
        return "<vantrel.Board " + p.profile + " " + std::to_string(p.number) +
               (p.board ? "" : " (closed)") + ">";
      });

  // Simulator control, over the control socket of a running vantrel-sim.
  py::class_<SimControl>(m, "_SimControl")
      .def(py::init([] {
        // A null connection means that no daemon answered, and no object is made then, so the
        // other methods can use `c` without testing it.
        auto c = vsim::connect_daemon();
        if (!c) throw std::runtime_error("the simulator is not running (vantrel.sim.start())");
        return SimControl{std::move(c)};
      }))
      .def("list",
           [](SimControl& s) {
             py::list out;
             for (const auto& b : s.c->list()) {
               py::dict d;
               d["id"] = b.id;
               d["profile"] = vsim::profile_name(b.spec.profile);
               d["path"] = b.path;
               d["present"] = b.present;
               d["firmware"] = b.spec.firmware_revision;
               d["full_speed"] = b.spec.full_speed;
               out.append(d);
             }
             return out;
           })
      .def(
          "add_board",
          [](SimControl& s, const std::string& profile, bool full_speed, int revision) {
            auto p = vsim::profile_from_name(profile);
            if (!p) throw py::value_error("unknown profile '" + profile + "'");
            // The revision goes through int_arg before it is narrowed to 8 bits, so 256 raises an
            // error instead of becoming 0.
            vsim::BoardSpec spec;
            spec.profile = *p;
            spec.full_speed = full_speed;
            spec.firmware_revision =
                static_cast<uint8_t>(int_arg(py::int_(revision), "revision", 0, 255));
            // A negative id is the failure sign and is turned into an exception, so Python only
            // gets ids the other calls can use.
            const int id = s.c->add_board(spec);
            s.ok(id >= 0, "add_board");
            return id;
          },
          py::arg("profile"), py::arg("full_speed") = false, py::arg("revision") = 20)
      .def("unplug", [](SimControl& s, int id) { s.ok(s.c->unplug(id), "unplug"); })
      .def("replug", [](SimControl& s, int id) { s.ok(s.c->replug(id), "replug"); })
      .def(
          "signal",
          [](SimControl& s, int id, int channel, const std::string& kind, RealArg amplitude,
             RealArg offset, RealArg frequency, int output) {
            // The kind is looked up first but reported only after the numbers: with a bad
            // amplitude and an unknown kind, the caller sees the amplitude's error.
            auto k = signal_kind(kind);
            const double a = real_arg(amplitude.h, "amplitude"), o = real_arg(offset.h, "offset"),
                         f = real_arg(frequency.h, "frequency");
            if (!k)
              throw py::value_error("unknown signal '" + kind +
                                    "' (constant, sine, square, ramp, noise, loopback)");
            vsim::Signal sig{*k, a, o, f, output};
            s.ok(s.c->set_signal(id, channel, sig), "signal");
          },
          py::arg("board"), py::arg("channel"), py::arg("kind"), py::arg("amplitude") = 0.0,
          py::arg("offset") = 0.0, py::arg("frequency") = 1.0, py::arg("output") = 0)
      .def("digital_inputs",
           [](SimControl& s, int id, int port, int value) {
             s.ok(s.c->set_digital_inputs(id, port, static_cast<uint16_t>(value)),
                  "digital_inputs");
           })
      .def("trigger_line", [](SimControl& s, int id,
                              bool high) { s.ok(s.c->set_trigger_line(id, high), "trigger_line"); })
      .def(
          "fault",
          [](SimControl& s, int id, const std::string& kind, int status, int delay_ms, int count) {
            auto f = fault_kind(kind);
            if (!f) throw py::value_error("unknown fault '" + kind + "'");
            vsim::FaultSpec spec{*f, static_cast<uint16_t>(status), static_cast<uint32_t>(delay_ms),
                                 count};
            s.ok(s.c->inject_fault(id, spec), "fault");
          },
          py::arg("board"), py::arg("kind"), py::arg("status") = 10, py::arg("delay_ms") = 0,
          py::arg("count") = 1)
      .def("clear_faults",
           [](SimControl& s, int id) { s.ok(s.c->clear_faults(id), "clear_faults"); })
      .def("unpaced",
           [](SimControl& s, int id, bool on) { s.ok(s.c->set_unpaced(id, on), "unpaced"); })
      .def("log",
           [](SimControl& s, int id) {
             py::list out;
             for (const auto& e : s.c->log(id)) {
               py::dict d;
               d["kind"] = e.kind == vsim::LogEntry::Kind::Control ? "control" : "bulk_out";
               d["request"] = e.request;
               // Decoded only for a control entry with this request; for others the key holds None
               // and command() is not called.
               d["command"] = e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB0
                                  ? py::cast(e.command())
                                  : py::none();
               // bytes makes its own copy, so the dict stays valid after the log entries are gone
               // or the log is cleared.
               d["data"] = py::bytes(reinterpret_cast<const char*>(e.data.data()), e.data.size());
               d["time_us"] = e.time_us;
               out.append(d);
             }
             return out;
           })
      .def("clear_log", [](SimControl& s, int id) { s.ok(s.c->clear_log(id), "clear_log"); })
      .def("analog_output",
           [](SimControl& s, int id, int ch) { return s.c->analog_output(id, ch); })
      .def("digital_output",
           [](SimControl& s, int id, int port) { return s.c->digital_output(id, port); });
}
