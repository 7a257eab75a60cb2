/*
 * Finds and loads the driver library for each board profile, then turns its C entry points into
 * calls that throw BoardError on a non-zero status. driver_for keeps loaded libraries in one
 * registry under g_drivers_lock, and boards and streams share ownership of them, so a library is
 * unloaded only when the registry is its sole holder. Long scans run on a worker thread while the
 * caller polls, and a simulated F10 key ends them. A Stream either runs one blocking scan on its
 * own thread or chains background board scans into one sequence; read_mu_ serialises reads, and
 * mu_ guards the sample counters, the list of board scans and the first error.
 */
#include <vantrel/client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <limits>
#include <type_traits>
#include <cstdio>
#include <utility>

#include <vantrel/common/boards.h>
#include <vantrel/common/profiles.h>
#include <vantrel/common/status_messages.h>

namespace vclient {

// The table is built once, on the first call, and the language makes that initialisation
// thread-safe. It is not changed afterwards, so pointers into it stay valid.
const std::vector<ProfileInfo>& profiles() {
  static const std::vector<ProfileInfo> all = [] {
    std::vector<ProfileInfo> v;
    for (const vtl::ProfileDescription* d : vtl::kProfiles) v.push_back({d->name, d->board_type});
    return v;
  }();
  return all;
}

// The match is exact, case included. The result points into the static table, so the caller does
// not own it; an unknown name gives null.
const ProfileInfo* find_profile(const std::string& name) {
  for (const auto& p : profiles())
    if (name == p.name) return &p;
  return nullptr;
}

namespace {
// Gives the folder of the module file that contains the address: "/opt/a/libx.so" gives "/opt/a".
// A path without a slash gives an empty string, which the caller skips.
std::string folder_of(const void* address) {
  std::string file = vplat::module_path_of(address);
  auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}
}  // namespace

// The order matters, because Driver::load keeps the first library that loads and binds: the
// environment variable therefore overrides the installed folders. It is read again on each call,
// so a change counts for the next load.
std::vector<std::string> driver_folders() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("VANTREL_DRIVER_DIR"); env != nullptr && *env != 0)
    out.emplace_back(env);
  // This function's own address tells which module the code was linked into. A module in
  // /opt/a/bin yields /opt/a/bin and /opt/a/bin/../lib.
  if (std::string dir = folder_of(reinterpret_cast<const void*>(&driver_folders)); !dir.empty()) {
    out.push_back(dir);
    out.push_back(dir + "/../lib");
  }
  // A Python module lives in Python's own folders; the drivers sit beside
  // the platform library it links.
  if (std::string dir = folder_of(reinterpret_cast<const void*>(&vplat::key_press));
      !dir.empty() && std::find(out.begin(), out.end(), dir) == out.end())
    out.push_back(dir);
  return out;
}

namespace {
// Callback for vtl_driver_bind, which hands the module through as an untyped pointer. The cast is
// valid because load passes a vplat::Module there; the two must change together.
vtl_driver_proc resolve(void* module, const char* symbol) {
  const auto* m = static_cast<const vplat::Module*>(module);
  return reinterpret_cast<vtl_driver_proc>(m->symbol(symbol));
}
}  // namespace

// Tries the folders in order and returns the first library that loads and exports Get_Nb_Cartes.
// When none does, the result is null and *error, if given, holds the most recent reason.
std::unique_ptr<Driver> Driver::load(const ProfileInfo& p, std::string* error) {
  // The identity table names the library, the platform its file, as for the loader.
  const std::string file = vplat::platform_library_file_name(vtl::board_library_name(p.board_type));
  std::string last_error = "not found in any driver folder";
  for (const auto& dir : driver_folders()) {
    std::string path = dir + "/" + file;
    std::string why;
    auto m = vplat::load_module(path, &why);
    if (!m) {
      // A failure without a text leaves the earlier reason in place, so the final message still
      // says something useful.
      if (!why.empty()) last_error = why;
      continue;
    }
    // The Driver takes over the module here. If the check below rejects the library, continue
    // destroys both before the next folder is tried.
    std::unique_ptr<Driver> d(new Driver(p, std::move(m)));
    // The library attached in its constructor, in this thread, just now.
    d->attach_error_ = vplat::last_error();
    vtl_driver_bind(&d->x_, resolve, d->module_.get());
    // This entry serves as the proof that the file is a driver library. Other entries may be null,
    // which is why several callers test theirs before use.
    if (d->x_.Get_Nb_Cartes == nullptr) {
      last_error = path + " is not a Vantrel driver library (no Get_Nb_Cartes)";
      continue;
    }
    return d;
  }
  if (error) *error = "cannot load " + file + ": " + last_error;
  return nullptr;
}

// The function table is cleared before the module goes, so no pointer into unloaded code remains.
// The caller must be the last user; afterwards board_count finds a null entry and returns 0.
void Driver::unload() {
  x_ = {};
  module_->release();
}

int Driver::board_count() const { return x_.Get_Nb_Cartes ? x_.Get_Nb_Cartes() : 0; }

// ---------------------------------------------------------------- statuses
std::string status_message(int16_t status) { return vtl::status_message(status); }

// Returns string literals, valid for the whole run, from a table built on first use. A code
// outside the table is judged by its sign: negative is a warning, positive an error.
const char* status_summary(int16_t status) {
  namespace s = vtl::status;
  static const std::map<int16_t, const char*> summaries = {
      {s::kOk, "no error"},
      {s::kTimeout, "a transfer with the board timed out"},
      {s::kNotImplemented, "the function does nothing in this board family"},
      {s::kF10Break, "the scan was aborted (F10)"},
      {s::kEscape, "Escape was pressed during the scan"},
      {s::kNotInitialised,
       "the board could not be opened; a board plugged in after the library was loaded is found "
       "by a new enumeration (vantrel reset, Board.reset() in Python, Reset_carte)"},
      {s::kWrongBoardType, "the board type does not match this driver library"},
      {s::kIoProblem, "the board did not answer its reset"},
      {s::kBadChannel, "channel number out of range"},
      {s::kBadChannelCount, "channel count or channel range out of range"},
      {s::kBadGain, "gain code out of range"},
      {s::kBadFrequency, "frequency out of range"},
      {s::kUnknownMode, "unknown mode or trigger flags"},
      {s::kMemoryRange, "memory address or length out of range"},
      {s::kDataLost, "samples were lost: the sample ring was full"},
      {s::kAllocFailed, "out of memory"},
      {s::kTimerUnavailable, "no high-resolution timer"},
      {s::kNoDevice, "the board has no open device"},
      {s::kInvalidCommand, "the board refused a command it does not know or that is malformed"},
      {s::kIoctlFailed,
       "a USB request failed; a board unplugged and plugged back answers again after a new "
       "enumeration (vantrel reset, Board.reset() in Python, Reset_carte)"},
      {s::kVendorRequestIo, "a command to the board failed"},
      {s::kBulkReadIo, "reading data from the board failed"},
      {s::kBulkWriteIo, "writing data to the board failed"},
      {s::kBadBoardNumber, "no board with this number"},
      {s::kBadParameter, "invalid argument"},
      {s::kBadAddress, "the board's device is not open"},
      {s::kScanStopped, "the board reports that its last scan was left before its end"},
      {s::kBadLine, "digital line number out of range"},
      {s::kBadPort, "digital port number invalid, or the port's direction refuses it"},
      {s::kBadComponent, "component or counter number invalid"},
      {s::kThreadCreateFailed, "the acquisition thread could not be created"},
      {s::kBadBufferSize, "a background scan must produce at least one transfer of data"},
      {s::kCalibrationFailed, "the calibration failed"},
      {s::kDllInitFailed, "no driver library is bound"},
      {s::kInternalBug, "internal inconsistency in the driver"},
      {s::kHandleProblem, "a device handle could not be obtained"},
      {s::kStationLocked, "the board is in use by another process"},
      {s::kSemaphoreCreateFailed, "a semaphore could not be created"},
      {s::kSemaphoreWaitFailed, "timed out waiting for the board (busy in another thread?)"},
      {s::kInvalidSemaphore, "invalid semaphore"},
      {s::kThreadDied, "the acquisition has ended"},
      {s::kWrongCallOrder, "no background scan is running"},
      {s::kFunctionMissing, "the driver library lacks this function"},
  };
  auto it = summaries.find(status);
  if (it != summaries.end()) return it->second;
  return status < 0 ? "warning from the board" : "error reported by the board";
}

namespace {
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
// With a detail the text reads "Ainf: status N: detail (driver text)"; without one, the general
// summary stands in its place. Trailing blanks of the driver text are cut so that the closing
// parenthesis follows the last word.
std::string error_message(int16_t status, const std::string& call, const std::string& detail) {
  std::string m = call + ": status " + std::to_string(status) + ": ";
  m += detail.empty() ? status_summary(status) : detail;
  return m + " (" + trimmed(status_message(status)) + ")";
}
}  // namespace

// The base class is initialised first, so error_message reads call and detail before they are
// moved into the members. Moving them any earlier would leave the message without them.
BoardError::BoardError(int16_t status, std::string call, std::string detail)
    : std::runtime_error(error_message(status, call, detail)),
      status_(status),
      text_(status_message(status)),
      call_(std::move(call)),
      detail_(std::move(detail)) {}

std::string BoardError::summary() const {
  return detail_.empty() ? status_summary(status_) : detail_;
}

// Any non-zero status throws, negative warnings included. Callers that must tell an aborted scan
// from a finished one therefore use the functions that return the status.
void throw_on_error(int16_t status, const char* call) {
  if (status != 0) throw BoardError(status, call);
}

namespace {
vplat::Mutex g_drivers_lock;
// Keyed by profile name. Users copy the shared pointer, so a use count of 1 means that nobody but
// this map holds the library.
std::map<std::string, std::shared_ptr<const Driver>> g_drivers VTL_GUARDED_BY(g_drivers_lock);
// Unset: the drivers' default.
std::optional<bool> g_per_call VTL_GUARDED_BY(g_drivers_lock);
// The held lock was asked for at some time: libraries may own boards.
bool g_held_before VTL_GUARDED_BY(g_drivers_lock) = false;
// A library was in use when asked to let go: the last Board of it does.
bool g_let_go_later VTL_GUARDED_BY(g_drivers_lock) = false;

// Does nothing while no choice has been made or when the library lacks the function. It runs both
// when the choice changes and when a library is loaded, so the order of the two does not matter.
void apply_lock_type(const Driver& d) VTL_REQUIRES(g_drivers_lock) {
  if (g_per_call && d.x().Set_Verrouillage_Type) d.x().Set_Verrouillage_Type(*g_per_call ? 1 : 0);
}
}  // namespace

// Applies the choice to the libraries already loaded and stores it for those loaded later. Asking
// for the held lock also leaves a mark that let_go_held_boards tests.
void set_lock_per_call(bool per_call) {
  vplat::MutexLock g(g_drivers_lock);
  if (!per_call) g_held_before = true;
  g_per_call = per_call;
  for (const auto& [name, d] : g_drivers) apply_lock_type(*d);
}

namespace {
// Unloads the library of `it` when nothing but the registry uses it: its
// detach releases the boards this process owns.
bool let_go_if_idle(std::map<std::string, std::shared_ptr<const Driver>>::iterator it)
    VTL_REQUIRES(g_drivers_lock) {
  // The count cannot rise from 1 during this function: a new holder would have to copy the pointer
  // from the registry, and that needs the lock held here.
  if (it->second.use_count() != 1) return false;
  // The entry leaves the map before the library is unloaded, so the next driver_for loads a fresh
  // one. After a true result the caller's iterator is invalid.
  std::shared_ptr<const Driver> d = std::move(it->second);
  g_drivers.erase(it);
  // Drivers are shared as const; unloading is the exception, allowed because this is the last
  // pointer to the object.
  const_cast<Driver&>(*d).unload();
  return true;
}
}  // namespace

// Loads nothing itself: it drops the idle libraries, and the next driver_for loads each again. The
// result names the profiles whose library is still in use and was therefore left alone.
std::vector<std::string> reload_unused_drivers() {
  vplat::MutexLock g(g_drivers_lock);
  std::vector<std::string> busy;
  for (auto it = g_drivers.begin(); it != g_drivers.end();) {
    // The successor is taken first because a successful release erases `it`. Erasing from a map
    // leaves its other iterators valid, and after a refusal `it` can still be read.
    auto next = std::next(it);
    if (!let_go_if_idle(it)) busy.push_back(it->first);
    it = next;
  }
  return busy;
}

std::vector<std::string> let_go_held_boards() {
  vplat::MutexLock g(g_drivers_lock);
  std::vector<std::string> busy;
  // There is something to release only if the held lock was chosen at some time and per-call
  // locking is chosen now. In every other case the empty result means nothing to do, not that
  // libraries were let go.
  if (!g_held_before || !g_per_call || !*g_per_call) return busy;
  for (auto it = g_drivers.begin(); it != g_drivers.end();) {
    auto next = std::next(it);
    if (!let_go_if_idle(it)) {
      busy.push_back(it->first);
      // Makes the destructor of a Board finish the release once the library is no longer in use.
      g_let_go_later = true;
    }
    it = next;
  }
  // The mark is cleared only when every library was released, so a later call tries again those
  // that were busy.
  if (busy.empty()) g_held_before = false;
  return busy;
}

// Loads the library on first request and returns the shared one afterwards. It throws
// std::invalid_argument for an unknown name and DriverUnavailable when no folder has a usable
// library.
std::shared_ptr<const Driver> driver_for(const std::string& profile) {
  const ProfileInfo* p = find_profile(profile);
  if (p == nullptr)
    throw std::invalid_argument("unknown profile '" + profile + "' (use " + vtl::profile_choice() +
                                ")");
  vplat::MutexLock g(g_drivers_lock);
  // The lock is held through the load, so two threads asking for the same profile cannot load it
  // twice. This lookup inserts an empty slot when the name is new.
  auto& slot = g_drivers[p->name];
  if (!slot) {
    std::string err;
    std::unique_ptr<Driver> d = Driver::load(*p, &err);
    if (!d) {
      // The empty slot must go: set_lock_per_call dereferences every entry, and a null one would
      // crash it. It also lets the next call try the load again.
      g_drivers.erase(p->name);
      throw DriverUnavailable(err);
    }
    // The lock choice is applied before the driver is stored, so no caller gets a library still
    // working with another setting.
    apply_lock_type(*d);
    slot = std::move(d);
  }
  return slot;
}

// ---------------------------------------------------------------- listing
std::vector<BoardEntry> list_boards(std::vector<std::string>* refused) {
  std::vector<BoardEntry> rows;
  for (const auto& p : profiles()) {
    // Holding this pointer through the iteration keeps the library loaded while its entry points
    // are called.
    std::shared_ptr<const Driver> d;
    try {
      d = driver_for(p.name);
    } catch (const DriverUnavailable&) {
      continue;
    }
    const Exports& x = d->x();
    uint8_t librev = 0;
    if (x.Vtltool_rev) x.Vtltool_rev(&librev);
    const int n = d->board_count();
    // A library that loaded but reported an error while attaching, and shows no board, goes into
    // `refused` instead of being taken for a profile without hardware.
    if (n == 0 && !d->attach_error().empty()) {
      if (refused) refused->push_back(std::string(p.name) + ": " + d->attach_error());
      continue;
    }
    for (int b = 0; b < n; ++b) {
      BoardEntry r;
      r.profile = p.name;
      r.number = b;
      r.library_revision = librev;
      const u16 t = p.board_type, num = static_cast<u16>(b);
      s16 count = 0, id = 0;
      char path[261] = {};
      s16 st = x.Get_devices(&count, path, &id, t, num);
      r.path = path;
      // Each value is filled in only if its own query succeeded. The status keeps the first
      // failure, and the later queries still run, so a board that answers in part still gets a
      // row.
      if (st == 0)
        r.id = static_cast<u16>(id);
      else
        r.status = st;
      uint8_t fw = 0;
      st = x.Target_rev(&fw, t, num);
      if (st == 0)
        r.firmware_revision = fw;
      else if (r.status == 0)
        r.status = st;
      s16 links = 0, speed = 0;
      float rate = 0;
      st = x.GetInfo_Reseau(&links, &speed, &rate, 0, t, num);
      r.speed = st == 0 ? (speed == 2 ? "high" : "full") : "unknown";
      if (st == 0)
        r.conversions_per_s = std::round(rate);
      else if (r.status == 0)
        r.status = st;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// ---------------------------------------------------------------- configuration
namespace {
namespace conf = vtl::conf;

// Joins two little-endian bytes and then applies the sign: 0x10 0x00 gives 16, 0xFF 0xFF gives -1.
// Working by bytes makes the alignment of the offset irrelevant.
int64_t rec_i16(const uint8_t* rec, size_t off) {
  return static_cast<int16_t>(rec[off] | (rec[off + 1] << 8));
}
// Copying the bytes avoids reading a float through a pointer that may be unaligned.
double rec_f32(const uint8_t* rec, size_t off) {
  float f;
  std::memcpy(&f, rec + off, 4);  // little-endian, as this machine
  return f;
}
// Stops at the first zero byte or after max bytes, so a field filled to its end without a
// terminator is not read past.
std::string rec_str(const uint8_t* rec, size_t off, size_t max) {
  size_t n = 0;
  while (n < max && rec[off + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(rec + off), n);
}
// The elements are two bytes apart. The count is not checked here and must fit the record; zero or
// less gives an empty list.
std::vector<int64_t> rec_array(const uint8_t* rec, size_t off, int64_t count) {
  std::vector<int64_t> a;
  for (int64_t i = 0; i < count; ++i) a.push_back(rec_i16(rec, off + 2 * size_t(i)));
  return a;
}
}  // namespace

std::vector<ConfigField> config_fields(const uint8_t* rec) {
  // These counts come from the record itself, so they are clamped before they size an array read,
  // while the reported fields show them as they stand. A channel count of -1 is listed as -1, with
  // no range codes.
  const int64_t ad_channels = rec_i16(rec, conf::kAdChannels);
  const int64_t da_channels = rec_i16(rec, conf::kDaChannels);
  const int64_t ports = rec_i16(rec, conf::kPortCount);
  return {
      {"board_type", rec_i16(rec, conf::kBoardType)},
      {"display_name", rec_str(rec, conf::kDisplayName, conf::kDisplayNameCount)},
      {"library_file", rec_str(rec, conf::kLibraryName, conf::kLibraryNameCount)},
      {"ad_resolution_bits", rec_i16(rec, conf::kAdResolution)},
      {"ad_channels", ad_channels},
      {"ad_full_scale_v", rec_f32(rec, conf::kAdFullScale)},
      {"ad_range_codes",
       rec_array(rec, conf::kAdRange, std::clamp<int64_t>(ad_channels, 0, conf::kAdRangeCount))},
      {"gain_codes", rec_i16(rec, conf::kGainCodeCount)},
      {"da_channels", da_channels},
      {"da_full_scale_v", rec_f32(rec, conf::kDaFullScale)},
      {"da_resolution_bits", rec_i16(rec, conf::kDaResolution)},
      {"da_range_codes",
       rec_array(rec, conf::kDaRange, std::clamp<int64_t>(da_channels, 0, conf::kDaRangeCount))},
      {"digital_ports", ports},
      {"digital_components", rec_i16(rec, conf::kComponentCount)},
      {"port_directions", rec_array(rec, conf::kPortDirections,
                                    std::clamp<int64_t>(ports, 0, conf::kPortDirectionsCount))},
      {"extension_type", rec_i16(rec, conf::kExtensionType)},
      {"extension_name", rec_str(rec, conf::kExtensionName, conf::kExtensionNameCount)},
      {"trigger_channel", rec_i16(rec, conf::kTriggerChannel)},
      {"trigger_level_v", rec_f32(rec, conf::kTriggerLevel)},
  };
}

// ---------------------------------------------------------------- blocking calls
s16 run_interruptible(const std::function<s16()>& call, const std::function<bool()>& interrupted,
                      const std::function<void()>& tick) {
  // The call runs on a worker while this thread wakes every 20 ms to poll. The worker uses these
  // locals by reference, so the function must not return before the join.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  s16 status = 0;
  // An exception leaving a thread function ends the process, so `call` has to report failure
  // through its status. It runs outside the mutex; only the result is stored under it.
  std::thread worker([&] {
    const s16 s = call();
    std::lock_guard<std::mutex> g(m);
    status = s;
    done = true;
    cv.notify_one();
  });
  bool f10 = false;
  std::unique_lock<std::mutex> g(m);
  while (!cv.wait_for(g, std::chrono::milliseconds(20), [&] { return done; })) {
    // The mutex is released around the callbacks so that the worker can store its result
    // meanwhile. Neither callback may throw, since unwinding past a worker not yet joined also
    // ends the process.
    g.unlock();
    // F10 is pressed once, after which `interrupted` is not asked again. The loop then waits for
    // the driver call to return, and its status tells how the scan ended.
    if (!f10 && interrupted && interrupted()) {
      vplat::key_press(vplat::Key::F10);
      f10 = true;
    }
    if (tick) tick();
    g.lock();
  }
  g.unlock();
  worker.join();
  return status;
}

// ---------------------------------------------------------------- a board
Board::Board(const std::string& profile, int number) : driver_(driver_for(profile)), number_(0) {
  // The range is checked before the cast to 16 bits, which would otherwise turn -1 into 65535.
  // With one board present, only number 0 passes.
  const int n = driver_->board_count();
  if (number < 0 || number >= n)
    throw BoardError(vtl::status::kBadBoardNumber, "Board",
                     "board " + std::to_string(number) + " of " + profile + " is absent (" +
                         std::to_string(n) + " board" + (n == 1 ? "" : "s") + " found)");
  number_ = static_cast<u16>(number);
}

Board::~Board() {
  vplat::MutexLock g(g_drivers_lock);
  // Finishes the release that let_go_held_boards had to postpone. In all other cases the member's
  // own destruction gives up the driver and the library stays loaded.
  if (!g_let_go_later || !g_per_call || !*g_per_call) return;
  // The name is copied first, because the profile is reached through the driver that is released
  // next.
  const std::string name = driver_->profile().name;
  // This board's share must be given up before the use count is tested; otherwise the count would
  // be at least 2 and the library would stay. Another board or stream still holding it keeps it
  // loaded.
  driver_.reset();
  auto it = g_drivers.find(name);
  if (it != g_drivers.end()) let_go_if_idle(it);
}

// Guards entry points that some driver libraries lack, and must run before the call through the
// pointer. The name goes into the Unsupported message.
const void* Board::need(const void* fn, const char* name) const {
  if (fn == nullptr)
    throw Unsupported(std::string(name) + " is not available in the " + profile().name + " driver");
  return fn;
}

// Get_Conf takes no board number, so the record is asked of the library, not of this particular
// board. The three getters below fetch it afresh on each call.
std::array<uint8_t, kConfigSize> Board::config() const {
  std::array<uint8_t, kConfigSize> rec{};
  throw_on_error(driver_->x().Get_Conf(rec.data()), "Get_Conf");
  return rec;
}

int Board::analog_inputs() const {
  return static_cast<int>(rec_i16(config().data(), conf::kAdChannels));
}
// Codes count from 0, so the highest is one less than their number: 4 codes give 3, and a count of
// 0 gives -1.
int Board::highest_gain_code() const {
  return static_cast<int>(rec_i16(config().data(), conf::kGainCodeCount)) - 1;
}
int Board::digital_ports() const {
  return static_cast<int>(rec_i16(config().data(), conf::kPortCount));
}

float Board::read(u16 channel, u16 gain, u16 mode) const {
  float v = 0;
  throw_on_error(driver_->x().Ainf(&v, channel, gain, mode, 0, board_type(), number_), "Ainf");
  return v;
}

u16 Board::read_raw(u16 channel, u16 gain, u16 mode) const {
  u16 v = 0;
  throw_on_error(driver_->x().Ain(&v, channel, gain, mode, 0, board_type(), number_), "Ain");
  return v;
}

void Board::write(u16 channel, float volts) const {
  throw_on_error(driver_->x().Aoutf(volts, channel, 0, 0, board_type(), number_), "Aoutf");
}

void Board::write_raw(u16 channel, u16 code) const {
  throw_on_error(driver_->x().Aout(code, channel, 0, 0, board_type(), number_), "Aout");
}

u16 Board::port_read(u16 port) const {
  u16 v = 0;
  throw_on_error(driver_->x().Din(&v, port, 0, board_type(), number_), "Din");
  return v;
}

void Board::port_write(u16 port, u16 value) const {
  throw_on_error(driver_->x().Dout(value, port, 0, board_type(), number_), "Dout");
}

bool Board::line_read(u16 line, u16 port) const {
  u16 v = 0;
  throw_on_error(driver_->x().BIn(&v, line, port, 0, board_type(), number_), "BIn");
  return v != 0;
}

void Board::line_write(u16 line, bool level, u16 port) const {
  throw_on_error(driver_->x().BOut(level ? 1 : 0, line, port, 0, board_type(), number_), "BOut");
}

void Board::counter_config(u16 config, u16 counter) const {
  throw_on_error(driver_->x().Cinit(config, counter, 0, board_type(), number_), "Cinit");
}

uint32_t Board::counter_read(u16 counter) const {
  uint32_t count = 0;
  throw_on_error(driver_->x().Cread32(&count, counter, board_type(), number_), "Cread32");
  return count;
}

void Board::counter_stop(u16 counter) const {
  throw_on_error(driver_->x().Cstop(counter, board_type(), number_), "Cstop");
}

// Works out the frequency that integer dividers can produce. The base is split into a prescaler p,
// from 2 up, and a count c of at most 65535, with the smallest p that fits. For 3000, q is 1333, p
// 2 and c 666, giving about 3003.0. For 10, q is 400000, p rises to 7 and c is 57142.
double generator_frequency(uint32_t requested) {
  constexpr uint32_t kBase = 4000000;
  if (requested == 0) return 0;
  const uint32_t q = kBase / requested;
  uint32_t p = 2;
  while (q / p > 65535) ++p;
  const uint32_t c = q / p;
  // Above 2000000 the quotient q is 1 or 0, so c becomes 0 and the result is 0 instead of a
  // division by zero.
  return c == 0 ? 0 : double(kBase) / (double(p) * double(c));
}

// The driver gets a pointer to this call's own copy of the frequency. The result is computed from
// that copy after the call, so it is what the dividers give, not simply the value requested.
double Board::generator(uint32_t frequency, u16 generator, u16 mode) const {
  need(reinterpret_cast<const void*>(driver_->x().Ginit), "Ginit");
  throw_on_error(driver_->x().Ginit(&frequency, generator, mode, board_type(), number_), "Ginit");
  return generator_frequency(frequency);
}

void Board::synth_start(u16 channel, uint32_t frequency, u16 mode, u16 clock_select,
                        u16 aux) const {
  need(reinterpret_cast<const void*>(driver_->x().Gs_init), "Gs_init");
  throw_on_error(
      driver_->x().Gs_init(channel, mode, clock_select, aux, &frequency, 0, board_type(), number_),
      "Gs_init");
}

void Board::synth_stop(u16 channel) const {
  need(reinterpret_cast<const void*>(driver_->x().Gs_stop), "Gs_stop");
  throw_on_error(driver_->x().Gs_stop(channel, 0, board_type(), number_), "Gs_stop");
}

u16 Board::id() const {
  u16 v = 0;
  throw_on_error(driver_->x().Get_id(&v, 0, board_type(), number_), "Get_id");
  return v;
}

void Board::set_id(u16 id) const {
  throw_on_error(driver_->x().Set_id(id, 0, board_type(), number_), "Set_id");
}

u16 Board::user_read(u16 address) const {
  u16 v = 0;
  throw_on_error(driver_->x().User_ReadEep(&v, address, 0, board_type(), number_), "User_ReadEep");
  return v;
}

void Board::user_write(u16 address, u16 value) const {
  throw_on_error(driver_->x().User_WriteEep(value, address, 0, board_type(), number_),
                 "User_WriteEep");
}

u16 Board::sensor_read(u16 sensor, u16 index) const {
  need(reinterpret_cast<const void*>(driver_->x().Capt_ReadEep), "Capt_ReadEep");
  u16 v = 0;
  throw_on_error(driver_->x().Capt_ReadEep(&v, sensor, index, 0, board_type(), number_),
                 "Capt_ReadEep");
  return v;
}

void Board::sensor_write(u16 sensor, u16 index, u16 value) const {
  need(reinterpret_cast<const void*>(driver_->x().Capt_WriteEep), "Capt_WriteEep");
  throw_on_error(driver_->x().Capt_WriteEep(value, sensor, index, 0, board_type(), number_),
                 "Capt_WriteEep");
}

int Board::firmware_revision() const {
  uint8_t fw = 0;
  throw_on_error(driver_->x().Target_rev(&fw, board_type(), number_), "Target_rev");
  return fw;
}

void Board::reset(bool keep_numbering) const {
  throw_on_error(driver_->x().Reset_carte(keep_numbering ? 1 : 0, 0, board_type(), number_),
                 "Reset_carte");
}

namespace {
using vtl::mode::kModeBackground;
using vtl::mode::kModeScan;
}  // namespace

// Above the profile's threshold the board uses gain entry 0 for every channel. Equal gains are
// therefore copied into entry 0 of the caller's array, and differing ones are refused. Profiles
// without the rule, and rates up to and including the threshold, leave the array unchanged.
void apply_scan_gain_rule(const ProfileInfo& profile, ChannelRange range,
                          std::array<u16, 16>& gains, uint32_t rate) {
  const vtl::ProfileDescription* d = vtl::find_profile(profile.board_type);
  if (d == nullptr || !d->fast_scan_gain_entry0) return;
  // The product is taken in 64 bits, since a 32-bit rate times the channel count can exceed 32
  // bits.
  const uint64_t per_s = uint64_t{rate} * range.count;
  if (per_s <= d->fast_scan_gain_threshold) return;
  // Gains are indexed by channel number, not by position in the range, so first + count must not
  // exceed 16.
  const u16 common = gains[range.first];
  std::string list;
  bool mixed = false;
  for (u16 i = 0; i < range.count; ++i) {
    mixed = mixed || gains[range.first + i] != common;
    list += (i ? "," : "") + std::to_string(gains[range.first + i]);
  }
  if (mixed)
    throw std::invalid_argument(
        "gains " + list + " differ at " + std::to_string(per_s) + " samples/s: above " +
        std::to_string(d->fast_scan_gain_threshold) + " samples/s (rate x channels) " + d->name +
        " uses gain entry 0 for every channel; give one gain, or a rate of at most " +
        std::to_string(d->fast_scan_gain_threshold / range.count) + " Hz");
  // Needed even when channel 0 is not scanned: for channels 2 and 3, both with gain 1, entry 0
  // becomes 1.
  gains[0] = common;
}

s16 Board::scan(ChannelRange range, const std::array<u16, 16>& gains, uint32_t rate, uint32_t scans,
                float* out, const std::function<bool()>& interrupted, u16 extra_mode) const {
  // A key left over from an earlier interrupt must not end this scan.
  vplat::key_query(vplat::Key::F10);
  vplat::key_query(vplat::Key::Escape);
  bool aborted = false;
  // The status is returned, not thrown, so the caller can tell an abort from a failure. The
  // buffers need only live through this call, because the worker is joined before it returns.
  return run_interruptible(
      [&] {
        return driver_->x().Ainfscan(0, range.first, range.count, range.count, gains.data(), scans,
                                     &rate, static_cast<u16>(kModeScan | extra_mode), out, 0,
                                     board_type(), number_);
      },
      [&] {
        // `interrupted` must hold a function here: the wrapper around it is never empty, so the
        // test in run_interruptible does not cover it. After the first true answer, StopScan is
        // not sent again.
        if (aborted || !interrupted()) return aborted;
        // F10 ends the scan at its next block, which at a slow rate is far
        // off: StopScan's abort request, which takes no board guard, ends the
        // block under way too.
        aborted = true;
        driver_->x().StopScan(0, board_type(), number_);
        return true;
      });
}

s16 Board::write_scan(u16 first, u16 count, const float* volts, uint32_t points, uint32_t rate,
                      const std::function<bool()>& interrupted) const {
  vplat::key_query(vplat::Key::F10);
  vplat::key_query(vplat::Key::Escape);
  // `interrupted` is passed on unchanged, so an empty one is allowed and means that nobody polls
  // for an interrupt. Here the F10 key press is the only abort request.
  return run_interruptible(
      [&] {
        return driver_->x().Aoutfscan(0, first, count, count, points, &rate, 0, kModeScan, 0, volts,
                                      0, board_type(), number_);
      },
      interrupted);
}

void Board::set_analog_trigger(u16 channel, float level) const {
  throw_on_error(driver_->x().SetTriggerAD(channel, level, 0, board_type(), number_),
                 "SetTriggerAD");
}

// ---------------------------------------------------------------- streams
namespace {
using Clock = std::chrono::steady_clock;

// Wall-clock time is used just to date the start of a stream. Intervals are measured on the steady
// clock, which a clock adjustment does not move.
double utc_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// $VANTREL_CHAIN_SCANS (scans per board scan) and $VANTREL_MAX_BACKLOG
// (samples), for tests that cross boundaries or overrun quickly; 0 when unset
// or not a number.
uint64_t number_from_env(const char* name) {
  const char* e = std::getenv(name);
  if (e == nullptr || *e == 0) return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(e, &end, 10);
  // Text after the digits makes the whole value count as unset: "500x" gives 0.
  return *end == 0 ? v : 0;
}

// The smallest board scan worth falling back to when the largest ring
// cannot be had.
constexpr uint64_t kSmallestChainSamples = 1u << 20;
}  // namespace

Stream::Stream(const Board& board, ChannelRange range, const std::array<u16, 16>& gains,
               uint32_t rate, std::optional<uint64_t> scans)
    : Stream(board, range, gains, rate, StreamOptions{.scans = scans}) {}

Stream::Stream(const Board& board, ChannelRange range, const std::array<u16, 16>& gains,
               uint32_t rate, const StreamOptions& o)
    : driver_(board.driver_ptr()),
      board_type_(board.board_type()),
      board_number_(board.number()),
      range_(range),
      gains_(gains),
      frequency_(rate),
      rate_(rate),
      total_(o.scans),
      raw_(o.raw),
      mode_(static_cast<u16>(kModeScan | o.extra_mode)),
      priority_(o.priority) {
  const uint64_t ch = range.count;
  if (ch == 0 || rate == 0) throw std::invalid_argument("a stream needs a channel and a rate");
  if (total_ && *total_ == 0) throw std::invalid_argument("a stream needs at least one scan");
  // Two limits apply: the samples that one board scan may hold, and the 32-bit scan count of the
  // driver call.
  const uint64_t largest = std::min<uint64_t>(kMaxBoardScanSamples / ch, 0xFFFFFFFFull);
  // A non-zero option wins over the environment; zero means unset for both.
  const uint64_t asked =
      o.chain_scans != 0 ? o.chain_scans : number_from_env("VANTREL_CHAIN_SCANS");
  // The driver refuses a background scan shorter than one transfer.
  shortest_scans_ = (kTransferSamples + ch - 1) / ch;
  // The shortest length is rounded up to cover a whole transfer: with transfers of 256 samples and
  // 3 channels it would be 86 scans. A requested length is clamped between that and the largest;
  // without one, the largest gives the fewest boundaries.
  chain_scans_ = asked != 0 ? std::clamp(asked, shortest_scans_, largest) : largest;
  max_backlog_ = o.max_backlog != 0 ? o.max_backlog : number_from_env("VANTREL_MAX_BACKLOG");
  if (max_backlog_ == 0) max_backlog_ = kDefaultBacklogSamples;
  // A blocking scan needs a known length that fits one board scan and a buffer within the limit;
  // otherwise the stream falls back to chaining. Testing the length first also bounds the byte
  // product.
  blocking_ = o.blocking && total_ && *total_ <= largest &&
              *total_ * ch * (raw_ ? sizeof(u16) : sizeof(float)) <= kBlockingLimitBytes;
  vplat::MutexLock g(mu_);
  if (!blocking_) {
    // Runs before any thread exists, so a BoardError thrown here leaves the constructor with
    // nothing to join.
    start_link();
    idle_since_ = Clock::now();
    watch_thread_ = std::thread([this] { watch_backlog(); });
    return;
  }
  // The buffer is sized once, before the thread starts, and is not resized later. The driver
  // writes through its address, and take_from_block copies from it without the lock.
  if (raw_)
    block_codes_.resize(*total_ * ch);
  else
    block_volts_.resize(*total_ * ch);
  // An F10 left over from an earlier interrupt must not abort this scan.
  vplat::key_query(vplat::Key::F10);
  start_ = Clock::now();
  start_utc_ = utc_now();
  // The whole request is one board scan starting at time 0, so the time and gap functions work
  // unchanged and find no gap.
  links_.push_back({0, *total_, 0});
  block_thread_ = std::thread([this] { run_blocking(); });
}

Stream::~Stream() {
  {
    vplat::MutexLock g(mu_);
    closing_ = true;
  }
  watch_cv_.notify_all();
  // The watcher is joined before the board is stopped, and without mu_, which it needs to see
  // closing_ and leave its loop.
  if (watch_thread_.joinable()) watch_thread_.join();
  {
    vplat::MutexLock g(mu_);
    stopped_ = true;
    // F10 is pressed only while the scan is still running; a key press left over could abort a
    // later scan.
    if (blocking_ && !block_done_) vplat::key_press(vplat::Key::F10);
    if (!blocking_) stop_board();
  }
  if (block_thread_.joinable()) block_thread_.join();
}

// Starts the next board scan and appends its link; the caller holds mu_. Each link stores its
// first scan, its length and its start in seconds from the stream's start. After links of 1000 and
// 1000 scans, a total of 2500 leaves a last one of 500. Links stay contiguous, which link_of
// relies on.
void Stream::start_link() {
  const uint64_t ch = range_.count;
  const uint64_t first = links_.empty() ? 0 : links_.back().first_scan + links_.back().scans;
  uint64_t scans = total_ ? std::min(chain_scans_, *total_ - first) : chain_scans_;
  const Exports& x = driver_->x();
  s16 st = 0;
  auto asked = Clock::now();
  for (;;) {
    // The board starts with the scan command, early in the call: every board
    // scan is timed alike, from the call.
    asked = Clock::now();
    // A short last board scan asks for one transfer; the stream stops it
    // once its own scans are in.
    const uint64_t board_scans = std::max(scans, shortest_scans_);
    // Only the first board scan waits for the trigger; the chained ones
    // follow it at once.
    const u16 trigger =
        links_.empty() ? 0 : vtl::mode::kDigitalTriggerBits | vtl::mode::kAnalogTriggerBits;
    // The background call gets no output buffer: its samples stay in the driver's ring until
    // ring_take fetches them.
    st = x.Ainfscan(0, range_.first, range_.count, range_.count, gains_.data(),
                    static_cast<uint32_t>(board_scans), &frequency_,
                    static_cast<u16>((mode_ & ~trigger) | kModeBackground), nullptr, priority_,
                    board_type_, board_number_);
    // No memory for the largest ring: shorter board scans, more boundaries.
    if (st != vtl::status::kAllocFailed || scans * ch / 2 < kSmallestChainSamples) break;
    // The shorter length is kept for later board scans too. With 4 channels and 1048576 scans, two
    // halvings lead to 262144 scans, which is 1048576 samples; a further failure is then final,
    // because half of that lies below the minimum.
    scans /= 2;
    chain_scans_ = scans;
  }
  if (st != 0) throw BoardError(st, "Ainfscan");
  if (links_.empty()) {
    start_ = asked;
    // The wall clock is read after the call, so the time spent since the start request is
    // subtracted to date the same moment as start_.
    start_utc_ = utc_now() - std::chrono::duration<double>(Clock::now() - asked).count();
    links_.push_back({0, scans, 0});
  } else {
    // Never before the previous board scan's last scan: the host's clock is
    // the rougher of the two.
    const Link& prev = links_.back();
    const double t0 = std::chrono::duration<double>(asked - start_).count();
    // At 1000 Hz a first link of 1000 scans ends at 1.0 s. A successor requested at 1.02 s starts
    // there and leaves a gap of 0.02 s; one measured at 0.99 s is moved to 1.0 s.
    links_.push_back({first, scans, std::max(t0, prev.t0 + double(prev.scans) / rate_)});
  }
  // Set only after a successful start, so the next stop_board sends StopScan for this board scan
  // as well.
  board_stopped_ = false;
}

// The flag makes repeated stops harmless: StopScan goes out at most once for each board scan
// started. The caller holds mu_.
void Stream::stop_board() {
  if (board_stopped_) return;
  board_stopped_ = true;
  driver_->x().StopScan(0, board_type_, board_number_);
}

// The first error wins, so follow-up failures do not hide the cause. Samples already taken stay
// readable; reads throw once less than one whole scan is left.
void Stream::fail(s16 status, std::string detail) {
  if (error_ != 0) return;
  error_ = status;
  error_detail_ = std::move(detail);
  if (!blocking_) stop_board();
}

void Stream::throw_error() const {
  throw BoardError(error_, raw_ ? "Ainscan_buff" : "Ainfscan_buff", error_detail_);
}

// Counts what can be handed out without asking the driver: leftovers and, in blocking mode, the
// filled but untaken part of the buffer. Samples still in the driver's ring are not included.
uint64_t Stream::unread_samples() const {
  const uint64_t pending = raw_ ? pending_codes_.size() : pending_.size();
  return pending + (blocking_ ? block_filled_ - taken_ : 0);
}

// Finds the first link that starts after the scan and steps back one. With links at 0, 1000 and
// 2000, scans 1000 and 1999 both belong to the second. The first link starts at 0, so there is one
// to step back to; a scan beyond the end belongs to the last.
const Stream::Link& Stream::link_of(uint64_t scan) const {
  auto it = std::upper_bound(links_.begin(), links_.end(), scan,
                             [](uint64_t s, const Link& l) { return s < l.first_scan; });
  return *std::prev(it);
}

uint64_t Stream::scans_delivered() const {
  vplat::MutexLock g(mu_);
  return handed_ / range_.count;
}

double Stream::time_of(uint64_t scan) const {
  vplat::MutexLock g(mu_);
  const Link& l = link_of(scan);
  // Time is in seconds from the stream's start, counted at the nominal rate from the start of the
  // scan's own link, so gaps between board scans are included.
  return l.t0 + double(scan - l.first_scan) / rate_;
}

std::vector<Gap> Stream::gaps() const {
  vplat::MutexLock g(mu_);
  std::vector<Gap> out;
  // Starts at 1 because the first link has no predecessor. Every later boundary gives an entry,
  // even when nothing was missed.
  for (size_t i = 1; i < links_.size(); ++i) {
    const Link& prev = links_[i - 1];
    const Link& l = links_[i];
    // The previous board scan's last sample, on its own clock, to the new one's start.
    const double missed = l.t0 - (prev.t0 + double(prev.scans) / rate_);
    out.push_back({l.first_scan, start_utc_ + l.t0, l.t0, std::max(0.0, missed)});
  }
  return out;
}

uint64_t Stream::backlog() const {
  vplat::MutexLock g(mu_);
  return backlog_;
}

uint64_t Stream::highest_backlog() const {
  vplat::MutexLock g(mu_);
  return highest_backlog_;
}

s16 Stream::error() const {
  vplat::MutexLock g(mu_);
  return error_;
}

std::string Stream::error_detail() const {
  vplat::MutexLock g(mu_);
  return error_detail_;
}

// Records how far the reader is behind and fails the stream beyond the limit; a backlog equal to
// the limit still passes. It returns true only when this call found the overrun. The caller holds
// mu_.
bool Stream::overrun(uint64_t waiting) {
  backlog_ = waiting;
  highest_backlog_ = std::max(highest_backlog_, waiting);
  if (waiting <= max_backlog_ || stopped_) return false;
  // The backlog counts samples of all channels together: 100000 samples from 2 channels at 10000
  // Hz are 5.0 s.
  const double behind = double(waiting) / (rate_ * range_.count);
  char text[64];
  std::snprintf(text, sizeof text, " (%.1f s of scans)", behind);
  fail(vtl::status::kDataLost, "the reader fell " + std::to_string(waiting) + " samples" + text +
                                   " behind the board, beyond the backlog allowed (" +
                                   std::to_string(max_backlog_) +
                                   " samples); the acquisition was stopped");
  return true;
}

// take_from_ring measures the backlog whenever a read reaches the ring. This thread covers the
// time when nobody reads, so that an abandoned stream still stops at its limit.
void Stream::watch_backlog() {
  constexpr auto kPeriod = std::chrono::milliseconds(200);
  vplat::MutexLock g(mu_);
  while (!closing_) {
    watch_cv_.wait_for(mu_, kPeriod);
    // A read under way or just finished has had its own chance to measure. The idle time is tested
    // as well because the wait can end early.
    if (closing_ || reading_ || stopped_ || error_ != 0 || Clock::now() - idle_since_ < kPeriod)
      continue;
    // The lock is released around the driver call so that readers are not held up. A read may
    // begin meanwhile, which is why reading_ is tested again before the result counts.
    mu_.unlock();
    uint32_t waiting = 0;
    u16 thread_ended = 0;
    const s16 st = driver_->x().Test_buff(&waiting, &thread_ended, 0, board_type_, board_number_);
    mu_.lock();
    if (st == 0 && !reading_) overrun(waiting);
  }
}

void Stream::run_blocking() {
  const uint64_t id = vplat::current_thread_id();
  const uint64_t samples = *total_ * range_.count;
  // The driver's wait step dispatches one message of this thread's queue
  // after each chunk it has placed in the buffer: with one message always
  // waiting, each dispatch says that one more transfer's samples are in.
  std::function<void(const vplat::Message&)> counted;
  bool any_chunk = false;  // this thread's only
  counted = [&](const vplat::Message&) {
    any_chunk = true;
    {
      vplat::MutexLock g(mu_);
      // Capped because the last transfer may be only partly used: 1000 samples in transfers of 256
      // count as 256, 512, 768 and 1000.
      block_filled_ = std::min(block_filled_ + kTransferSamples, samples);
    }
    block_cv_.notify_all();
    vplat::post_thread_message(id, vplat::Message{0, 0, 0, counted});
  };
  // The first message must be queued before the scan starts, or the first transfer would go
  // uncounted. After that each message posts its successor.
  vplat::post_thread_message(id, vplat::Message{0, 0, 0, counted});
  bool stopped = false;
  {
    // A stop that came before the scan began skips the driver call altogether. The status then
    // stays at the F10 code, which is no error for a stopped stream.
    vplat::MutexLock g(mu_);
    stopped = stopped_;
  }
  s16 st = vtl::status::kF10Break;
  if (!stopped) {
    const Exports& x = driver_->x();
    const auto scans = static_cast<uint32_t>(*total_);
    st = raw_ ? x.Ainscan(0, range_.first, range_.count, range_.count, gains_.data(), scans,
                          &frequency_, mode_, block_codes_.data(), 0, board_type_, board_number_)
              : x.Ainfscan(0, range_.first, range_.count, range_.count, gains_.data(), scans,
                           &frequency_, mode_, block_volts_.data(), 0, board_type_, board_number_);
  }
  // One message is still queued after the scan, and its handler refers to locals of this function,
  // so it has to be removed before they go.
  while (vplat::peek_message(nullptr, true)) {
  }
  {
    vplat::MutexLock g(mu_);
    // Escape (-1) still delivers the whole scan, except when it ended the
    // trigger wait: then nothing was sent, and no chunk came.
    if (st == vtl::status::kEscape && !any_chunk) {
      block_done_ = true;
      fail(st);
      block_cv_.notify_all();
      return;
    }
    // A complete scan fills the whole buffer, whatever the message count says. After another
    // failure the count stands, and the transfers counted so far can still be read.
    if (st == 0 || st == vtl::status::kEscape) block_filled_ = samples;
    block_done_ = true;
    // F10 after stop() is the expected end. F10 without a stop came from elsewhere and is reported
    // as a failure.
    if (st != 0 && st != vtl::status::kEscape && !(stopped_ && st == vtl::status::kF10Break))
      fail(st);
  }
  block_cv_.notify_all();
}

namespace {
// The overloads pick the driver call by the sample type: volts need range, gains and frequency,
// codes do not. `count` goes in as the room in `out` and comes back as the number of samples.
s16 ring_take(const Exports& x, ChannelRange r, const std::array<u16, 16>& gains,
              const uint32_t* frequency, float* out, uint32_t* count, int32_t wait, u16 type,
              u16 number) {
  u16 ended = 0;
  return x.Ainfscan_buff(r.first, r.count, gains.data(), out, count, frequency, &ended, wait, type,
                         number);
}
s16 ring_take(const Exports& x, ChannelRange, const std::array<u16, 16>&, const uint32_t*, u16* out,
              uint32_t* count, int32_t wait, u16 type, u16 number) {
  u16 ended = 0;
  return x.Ainscan_buff(out, count, &ended, wait, type, number);
}
}  // namespace

template <class T>
uint32_t Stream::take_from_ring(T* out, uint32_t count, int32_t timeout_ms, s16* status) {
  const Exports& x = driver_->x();
  // What waited before this read is how far behind the reader is.
  uint32_t waiting = 0;
  u16 thread_ended = 0;
  if (x.Test_buff(&waiting, &thread_ended, 0, board_type_, board_number_) == 0) {
    vplat::MutexLock g(mu_);
    // The overrun is already recorded in error_, so the status stays 0 and the caller finds the
    // error there. Nothing more is taken from the ring.
    if (overrun(waiting)) {
      *status = 0;
      return 0;
    }
  }
  // What has come is taken at once by a wait of -1.
  const int32_t wait = timeout_ms <= 0 ? -1 : timeout_ms;
  *status =
      ring_take(x, range_, gains_, &frequency_, out, &count, wait, board_type_, board_number_);
  // A limited wait hands out its samples with status 0 and the thread's end
  // at the next call; a failing call leaves the count as it was asked.
  return *status == 0 ? count : 0;
}

template <class T>
uint64_t Stream::take_from_block(T* out, uint64_t want, int32_t timeout_ms) {
  const T* data = nullptr;
  if constexpr (std::is_same_v<T, float>)
    data = block_volts_.data();
  else
    data = block_codes_.data();
  uint64_t from = 0, n = 0;
  {
    vplat::MutexLock g(mu_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    // Waits for new samples, the end of the scan, a stop that discards data, or the deadline. A
    // stop that keeps data does not end the wait, since the thread may still add samples. A
    // timeout of zero or less returns at once with what is there.
    while (block_filled_ == taken_ && !block_done_ && !(stopped_ && !keep_) &&
           Clock::now() < deadline)
      block_cv_.wait_until(mu_, deadline);
    from = taken_;
    n = std::min(want, block_filled_ - taken_);
    taken_ += n;
  }
  // The driver writes only beyond block_filled_, so this part is settled.
  std::copy_n(data + from, n, out);
  return n;
}

template <class T>
uint64_t Stream::read_samples(T* out, uint64_t max_scans, int32_t timeout_ms, Chunk* chunk) {
  // Allows one read at a time, because part of the work runs without mu_. This lock is taken
  // before mu_, as in stop(); the reverse order could deadlock.
  vplat::MutexLock reading(read_mu_);
  const uint64_t ch = range_.count;
  std::vector<T>* pending = nullptr;
  if constexpr (std::is_same_v<T, float>)
    pending = &pending_;
  else
    pending = &pending_codes_;
  uint64_t first = 0, want = 0, have = 0, link_end = 0;
  bool take_more = false;
  {
    vplat::MutexLock g(mu_);
    if (stopped_ && !keep_) return 0;
    // Keeps the watcher from judging the backlog while this read is busy; each way out below has
    // to clear it again.
    reading_ = true;
    first = handed_ / ch;
    const uint64_t end = total_ ? *total_ : std::numeric_limits<uint64_t>::max();
    if (!blocking_ && !stopped_ && error_ == 0 && first < end && taken_ == handed_) {
      const Link& last = links_.back();
      // When the last board scan has been handed out completely, a successor is needed before this
      // read can go on. A failed start goes into error_ and is thrown below, as no samples are
      // left.
      if (taken_ == (last.first_scan + last.scans) * ch) {
        try {
          start_link();
        } catch (const BoardError& e) {
          fail(e.status());
        }
      }
    }
    const Link& l = link_of(first);
    // A read does not cross from one board scan into the next, so the scans of a chunk share one
    // time base. With a boundary at scan 1000 and 990 scans handed out, a request for 50 yields at
    // most 10.
    link_end = std::min(end, l.first_scan + l.scans);
    max_scans = first < link_end ? std::min(max_scans, link_end - first) : 0;
    want = max_scans * ch;
    have = std::min<uint64_t>(pending->size(), want);
    // An error is thrown only when no whole scan is left to deliver, or when nothing can be asked
    // for. Without an error, a request for nothing or a finished stream returns 0.
    if ((error_ != 0 && unread_samples() < ch) || want == 0) {
      reading_ = false;
      idle_since_ = Clock::now();
      if (want != 0 || error_ != 0) throw_error();
      return 0;
    }
    // Leftovers are older than anything in the ring or buffer, so they go out first.
    std::copy_n(pending->begin(), have, out);
    pending->erase(pending->begin(), pending->begin() + static_cast<ptrdiff_t>(have));
    // A blocking stream may still empty its own buffer after an error or a kept stop. The driver's
    // ring is no longer touched then, because its scan has been stopped.
    take_more = have < want && taken_ < link_end * ch && (blocking_ || (error_ == 0 && !stopped_));
    if (chunk != nullptr) {
      chunk->first_scan = first;
      chunk->gap.reset();
    }
    // The gap goes with the chunk that begins exactly at a new board scan. If this read times out
    // without a whole scan, the position does not move and the next read reports the gap again.
    if (chunk != nullptr && l.first_scan == first && first > 0) {
      const Link& prev = link_of(first - 1);
      const double missed = l.t0 - (prev.t0 + double(prev.scans) / rate_);
      chunk->gap = Gap{first, start_utc_ + l.t0, l.t0, std::max(0.0, missed)};
    }
  }
  uint64_t got = have;
  s16 st = 0;
  if (take_more) {
    // Limits one request to what the driver's 32-bit count can hold; the caller gets the rest with
    // further reads.
    const uint64_t room = std::min<uint64_t>(want - have, 1u << 30);
    if (blocking_)
      got += take_from_block(out + have, room, timeout_ms);
    else
      got += take_from_ring(out + have, static_cast<uint32_t>(room), timeout_ms, &st);
  }
  // The wait above ran without mu_, so stop() or the watcher may have acted meanwhile. The state
  // is therefore tested again from here on.
  vplat::MutexLock g(mu_);
  reading_ = false;
  idle_since_ = Clock::now();
  // take_from_block has already advanced taken_ for a blocking stream.
  if (!blocking_) taken_ += got - have;
  if (st != 0 && !stopped_) fail(st);
  // Only whole scans are handed out. With 4 channels and 10 samples, 2 scans go to the caller,
  // handed_ grows by 8 and the other 2 samples wait in the leftovers.
  const uint64_t whole = got / ch;
  // A scan begun stays for the next read.
  if (!stopped_ || keep_) pending->insert(pending->begin(), out + whole * ch, out + got);
  handed_ += whole * ch;
  if (total_ && handed_ == *total_ * ch) {
    // The board may still be running here, because a short last board scan was lengthened to a
    // full transfer.
    if (!blocking_) stop_board();
  } else if (!blocking_ && !stopped_ && error_ == 0 && taken_ == handed_ &&
             taken_ == link_end * ch) {
    // The board scan is drained: the next starts now, not at the next read.
    try {
      start_link();
    } catch (const BoardError& e) {
      fail(e.status());
    }
  }
  if (chunk != nullptr) chunk->scans = whole;
  // A read that the failure leaves empty-handed reports it at once.
  if (whole == 0 && error_ != 0 && unread_samples() < ch) throw_error();
  return whole;
}

uint64_t Stream::read(float* out, uint64_t max_scans, int32_t timeout_ms, Chunk* chunk) {
  // The pointer type must match the kind of stream chosen at construction; the driver converts
  // nothing after the fact.
  if (raw_) throw std::logic_error("a raw stream hands out codes");
  return read_samples(out, max_scans, timeout_ms, chunk);
}

uint64_t Stream::read(u16* out, uint64_t max_scans, int32_t timeout_ms, Chunk* chunk) {
  if (!raw_) throw std::logic_error("a stream of volts hands out volts");
  return read_samples(out, max_scans, timeout_ms, chunk);
}

// Puts samples back at the front, so the next read delivers them again at their old position. The
// count is in samples and should cover whole scans just read, or handed_ no longer falls on a scan
// boundary. A stopped stream ignores the call.
void Stream::unread(const float* samples, uint64_t count) {
  vplat::MutexLock g(mu_);
  if (stopped_) return;
  pending_.insert(pending_.begin(), samples, samples + count);
  handed_ -= std::min(handed_, count);
}

bool Stream::ended() const {
  vplat::MutexLock g(mu_);
  // After a kept stop the stream ends when no whole scan is left. A blocking one must also have
  // finished its thread, which could otherwise still add samples.
  if (stopped_) return !keep_ || (unread_samples() < range_.count && (!blocking_ || block_done_));
  // A failed stream ends only after the whole scans taken before the error have been read.
  if (error_ != 0) return unread_samples() < range_.count;
  return total_ && handed_ == *total_ * range_.count;
}

uint64_t Stream::available_scans() {
  uint64_t waiting = 0;
  {
    vplat::MutexLock g(mu_);
    if (stopped_) return 0;
    // Leftovers count as well as the samples still to come from the buffer or the ring. Part of a
    // scan does not: 7 samples from 2 channels are 3 scans.
    waiting = raw_ ? pending_codes_.size() : pending_.size();
    if (blocking_) waiting += block_filled_ - taken_;
  }
  if (!blocking_) {
    uint32_t avail = 0;
    u16 thread_ended = 0;
    if (driver_->x().Test_buff(&avail, &thread_ended, 0, board_type_, board_number_) == 0)
      waiting += avail;
  }
  return waiting / range_.count;
}

template <class T>
void Stream::drain_ring() {
  // Moves what the ring holds into the leftovers before stop() ends the board scan. The caller
  // holds read_mu_, so no read takes samples at the same time and their order is kept.
  std::vector<T> got;
  uint32_t room = 0;
  {
    vplat::MutexLock g(mu_);
    if (stopped_ || error_ != 0) return;
    const Link& l = links_.back();
    // Leaves out samples beyond the stream's own scans, which a lengthened last board scan can
    // produce.
    room = static_cast<uint32_t>(
        std::min<uint64_t>((l.first_scan + l.scans) * range_.count - taken_, 1u << 30));
  }
  uint32_t waiting = 0;
  u16 thread_ended = 0;
  if (driver_->x().Test_buff(&waiting, &thread_ended, 0, board_type_, board_number_) != 0) return;
  // Asks for no more than has already arrived, so the call below does not have to wait.
  got.resize(std::min(room, waiting));
  auto n = static_cast<uint32_t>(got.size());
  const s16 st = n == 0 ? 0
                        : ring_take(driver_->x(), range_, gains_, &frequency_, got.data(), &n, -1,
                                    board_type_, board_number_);
  // After a failure the count still holds the number requested, and those samples were not
  // delivered.
  if (st != 0) n = 0;
  vplat::MutexLock g(mu_);
  auto& pending = [&]() -> std::vector<T>& {
    if constexpr (std::is_same_v<T, float>)
      return pending_;
    else
      return pending_codes_;
  }();
  // Appended behind older leftovers to keep the order. taken_ advances but handed_ does not, as no
  // caller has received these samples yet.
  pending.insert(pending.end(), got.begin(), got.begin() + n);
  taken_ += n;
  if (st != 0) fail(st);
}

void Stream::stop(bool keep) {
  // The ring has to be emptied before StopScan. Waiting for read_mu_ lets a read under way finish
  // first; a stop that discards data skips this and can cut in at once.
  if (keep && !blocking_) {
    vplat::MutexLock reading(read_mu_);
    if (raw_)
      drain_ring<u16>();
    else
      drain_ring<float>();
  }
  vplat::MutexLock g(mu_);
  if (!keep) {
    pending_.clear();
    pending_codes_.clear();
  }
  if (stopped_) {
    // A later stop can still discard the kept data, but it cannot bring back what an earlier one
    // dropped.
    keep_ = keep_ && keep;
    return;
  }
  stopped_ = true;
  keep_ = keep;
  if (blocking_) {
    if (!block_done_) vplat::key_press(vplat::Key::F10);
    // Wakes a reader waiting in take_from_block so that it sees the stop without waiting for its
    // deadline.
    block_cv_.notify_all();
  } else {
    stop_board();
  }
}

}  // namespace vclient
