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
#include <utility>

#include <vantrel/common/boards.h>
#include <vantrel/common/profiles.h>
#include <vantrel/common/status.h>

namespace vclient {

const std::vector<ProfileInfo>& profiles() {
  static const std::vector<ProfileInfo> all = [] {
    std::vector<ProfileInfo> v;
    for (const vtl::ProfileDescription* d : vtl::kProfiles) v.push_back({d->name, d->board_type});
    return v;
  }();
  return all;
}

const ProfileInfo* find_profile(const std::string& name) {
  for (const auto& p : profiles())
    if (name == p.name) return &p;
  return nullptr;
}

namespace {
std::string folder_of(const void* address) {
  std::string file = vplat::module_path_of(address);
  auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}
}  // namespace

std::vector<std::string> driver_folders() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("VANTREL_DRIVER_DIR"); env != nullptr && *env != 0)
    out.emplace_back(env);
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
vtl_driver_proc resolve(void* module, const char* symbol) {
  const auto* m = static_cast<const vplat::Module*>(module);
  return reinterpret_cast<vtl_driver_proc>(m->symbol(symbol));
}
}  // namespace

std::unique_ptr<Driver> Driver::load(const ProfileInfo& p, std::string* error) {
  // The identity table names the library, the platform its file, as for the loader.
  const std::string file = vplat::platform_library_file_name(vtl::board_library_name(p.board_type));
  std::string last_error = "not found in any driver folder";
  for (const auto& dir : driver_folders()) {
    std::string path = dir + "/" + file;
    std::string why;
    auto m = vplat::load_module(path, &why);
    if (!m) {
      if (!why.empty()) last_error = why;
      continue;
    }
    std::unique_ptr<Driver> d(new Driver(p, std::move(m)));
    // The library attached in its constructor, in this thread, just now.
    d->attach_error_ = vplat::last_error();
    vtl_driver_bind(&d->x_, resolve, d->module_.get());
    if (d->x_.Get_Nb_Cartes == nullptr) {
      last_error = path + " is not a Vantrel driver library (no Get_Nb_Cartes)";
      continue;
    }
    return d;
  }
  if (error) *error = "cannot load " + file + ": " + last_error;
  return nullptr;
}

void Driver::unload() {
  x_ = {};
  module_->release();
}

int Driver::board_count() const { return x_.Get_Nb_Cartes ? x_.Get_Nb_Cartes() : 0; }

// ---------------------------------------------------------------- statuses
std::string status_message(int16_t status) { return vtl::status_message(status); }

const char* status_summary(int16_t status) {
  namespace s = vtl::status;
  static const std::map<int16_t, const char*> summaries = {
      {s::kOk, "no error"},
      {s::kTimeout, "a transfer with the board timed out"},
      {s::kNotImplemented, "the function does nothing in this board family"},
      {s::kF10Break, "the scan was aborted (F10)"},
      {s::kEscape, "Escape was pressed during the scan"},
      {s::kNotInitialised, "the board could not be opened"},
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
      {s::kIoctlFailed, "a USB request failed"},
      {s::kVendorRequestIo, "a command to the board failed"},
      {s::kBulkReadIo, "reading data from the board failed"},
      {s::kBulkWriteIo, "writing data to the board failed"},
      {s::kBadBoardNumber, "no board with this number"},
      {s::kBadParameter, "invalid argument"},
      {s::kBadAddress, "the board's device is not open"},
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
std::string error_message(int16_t status, const std::string& call, const std::string& detail) {
  std::string m = call + ": status " + std::to_string(status) + ": ";
  m += detail.empty() ? status_summary(status) : detail;
  return m + " (" + trimmed(status_message(status)) + ")";
}
}  // namespace

BoardError::BoardError(int16_t status, std::string call, std::string detail)
    : std::runtime_error(error_message(status, call, detail)),
      status_(status),
      text_(status_message(status)),
      call_(std::move(call)),
      detail_(std::move(detail)) {}

std::string BoardError::summary() const {
  return detail_.empty() ? status_summary(status_) : detail_;
}

void throw_on_error(int16_t status, const char* call) {
  if (status != 0) throw BoardError(status, call);
}

namespace {
std::mutex g_drivers_lock;
std::map<std::string, std::shared_ptr<const Driver>> g_drivers;
std::optional<bool> g_per_call;  // unset: the drivers' default
// The held lock was asked for at some time: libraries may own boards.
bool g_held_before = false;
// A library was in use when asked to let go: the last Board of it does.
bool g_let_go_later = false;

void apply_lock_type(const Driver& d) {
  if (g_per_call && d.x().Set_Verrouillage_Type) d.x().Set_Verrouillage_Type(*g_per_call ? 1 : 0);
}
}  // namespace

void set_lock_per_call(bool per_call) {
  std::lock_guard<std::mutex> g(g_drivers_lock);
  if (!per_call) g_held_before = true;
  g_per_call = per_call;
  for (const auto& [name, d] : g_drivers) apply_lock_type(*d);
}

namespace {
// Unloads the library of `it` when nothing but the registry uses it: its
// detach releases the boards this process owns. Under g_drivers_lock.
bool let_go_if_idle(std::map<std::string, std::shared_ptr<const Driver>>::iterator it) {
  if (it->second.use_count() != 1) return false;
  std::shared_ptr<const Driver> d = std::move(it->second);
  g_drivers.erase(it);
  const_cast<Driver&>(*d).unload();
  return true;
}
}  // namespace

std::vector<std::string> let_go_held_boards() {
  std::lock_guard<std::mutex> g(g_drivers_lock);
  std::vector<std::string> busy;
  if (!g_held_before || !g_per_call || !*g_per_call) return busy;
  for (auto it = g_drivers.begin(); it != g_drivers.end();) {
    auto next = std::next(it);
    if (!let_go_if_idle(it)) {
      busy.push_back(it->first);
      g_let_go_later = true;
    }
    it = next;
  }
  if (busy.empty()) g_held_before = false;
  return busy;
}

std::shared_ptr<const Driver> driver_for(const std::string& profile) {
  const ProfileInfo* p = find_profile(profile);
  if (p == nullptr)
    throw std::invalid_argument("unknown profile '" + profile + "' (use " + vtl::profile_choice() +
                                ")");
  std::lock_guard<std::mutex> g(g_drivers_lock);
  auto& slot = g_drivers[p->name];
  if (!slot) {
    std::string err;
    std::unique_ptr<Driver> d = Driver::load(*p, &err);
    if (!d) {
      g_drivers.erase(p->name);
      throw DriverUnavailable(err);
    }
    apply_lock_type(*d);
    slot = std::move(d);
  }
  return slot;
}

// ---------------------------------------------------------------- listing
std::vector<BoardEntry> list_boards(std::vector<std::string>* refused) {
  std::vector<BoardEntry> rows;
  for (const auto& p : profiles()) {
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

int64_t rec_i16(const uint8_t* rec, size_t off) {
  return static_cast<int16_t>(rec[off] | (rec[off + 1] << 8));
}
double rec_f32(const uint8_t* rec, size_t off) {
  float f;
  std::memcpy(&f, rec + off, 4);  // little-endian, as this machine
  return f;
}
std::string rec_str(const uint8_t* rec, size_t off, size_t max) {
  size_t n = 0;
  while (n < max && rec[off + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(rec + off), n);
}
std::vector<int64_t> rec_array(const uint8_t* rec, size_t off, int64_t count) {
  std::vector<int64_t> a;
  for (int64_t i = 0; i < count; ++i) a.push_back(rec_i16(rec, off + 2 * size_t(i)));
  return a;
}
}  // namespace

std::vector<ConfigField> config_fields(const uint8_t* rec) {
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
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  s16 status = 0;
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
    g.unlock();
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
  const int n = driver_->board_count();
  if (number < 0 || number >= n)
    throw BoardError(vtl::status::kBadBoardNumber, "Board",
                     "board " + std::to_string(number) + " of " + profile + " is absent (" +
                         std::to_string(n) + " board" + (n == 1 ? "" : "s") + " found)");
  number_ = static_cast<u16>(number);
}

Board::~Board() {
  std::lock_guard<std::mutex> g(g_drivers_lock);
  if (!g_let_go_later || !g_per_call || !*g_per_call) return;
  const std::string name = driver_->profile().name;
  driver_.reset();
  auto it = g_drivers.find(name);
  if (it != g_drivers.end()) let_go_if_idle(it);
}

const void* Board::need(const void* fn, const char* name) const {
  if (fn == nullptr)
    throw Unsupported(std::string(name) + " is not available in the " + profile().name + " driver");
  return fn;
}

std::array<uint8_t, kConfigSize> Board::config() const {
  std::array<uint8_t, kConfigSize> rec{};
  throw_on_error(driver_->x().Get_Conf(rec.data()), "Get_Conf");
  return rec;
}

int Board::analog_inputs() const {
  return static_cast<int>(rec_i16(config().data(), conf::kAdChannels));
}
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

double generator_frequency(uint32_t requested) {
  constexpr uint32_t kBase = 4000000;
  if (requested == 0) return 0;
  const uint32_t q = kBase / requested;
  uint32_t p = 2;
  while (q / p > 65535) ++p;
  const uint32_t c = q / p;
  return c == 0 ? 0 : double(kBase) / (double(p) * double(c));
}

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
constexpr uint64_t kTransferBytes = 2048;  // the bulk IN transfer size set at enumeration
}  // namespace

void apply_scan_gain_rule(const ProfileInfo& profile, ChannelRange range,
                          std::array<u16, 16>& gains, uint32_t rate) {
  const vtl::ProfileDescription* d = vtl::find_profile(profile.board_type);
  if (d == nullptr || !d->fast_scan_gain_entry0) return;
  const uint64_t per_s = uint64_t{rate} * range.count;
  if (per_s <= d->fast_scan_gain_threshold) return;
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
  gains[0] = common;
}

s16 Board::scan(ChannelRange range, const std::array<u16, 16>& gains, uint32_t rate, uint32_t scans,
                float* out, const std::function<bool()>& interrupted, u16 extra_mode) const {
  // A key left over from an earlier interrupt must not end this scan.
  vplat::key_query(vplat::Key::F10);
  vplat::key_query(vplat::Key::Escape);
  return run_interruptible(
      [&] {
        return driver_->x().Ainfscan(0, range.first, range.count, range.count, gains.data(), scans,
                                     &rate, static_cast<u16>(kModeScan | extra_mode), out, 0,
                                     board_type(), number_);
      },
      interrupted);
}

s16 Board::write_scan(u16 first, u16 count, const float* volts, uint32_t points, uint32_t rate,
                      const std::function<bool()>& interrupted) const {
  vplat::key_query(vplat::Key::F10);
  vplat::key_query(vplat::Key::Escape);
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
// Scans in the whole transfers that `board_scans` scans of `channels` fill.
uint64_t scans_in_full_transfers(uint64_t board_scans, uint64_t channels) {
  const uint64_t transfers = 2 * channels * board_scans / kTransferBytes;
  return transfers * kTransferBytes / (2 * channels);
}
}  // namespace

Stream::Stream(const Board& board, ChannelRange range, const std::array<u16, 16>& gains,
               uint32_t rate, std::optional<uint64_t> scans)
    : board_(board), range_(range), gains_(gains), rate_(rate), total_(scans) {
  const uint64_t ch = range.count;
  if (scans) {
    // The board sends a background scan in whole transfers: ask for enough
    // scans to fill the last one, and keep the first `scans`.
    const uint64_t transfers = (2 * ch * *scans + kTransferBytes - 1) / kTransferBytes;
    board_scans_ = (transfers * kTransferBytes / 2 + ch - 1) / ch;
  } else {
    // The ring holds a whole background scan: an open stream is as long as
    // the largest ring worth reserving.
    board_scans_ = kOpenStreamRingBytes / (2 * ch);
    total_ = scans_in_full_transfers(board_scans_, ch);
  }
  if (board_scans_ > 0xFFFFFFFFull || 2 * ch * board_scans_ > 0xFFFFFFFFull)
    throw std::invalid_argument("the stream is too long for one background scan");
  const Exports& x = board.driver().x();
  throw_on_error(
      x.Ainfscan(0, range.first, range.count, range.count, gains_.data(),
                 static_cast<uint32_t>(board_scans_), &rate_, kModeScan | kModeBackground, nullptr,
                 1, board.board_type(), board.number()),
      "Ainfscan");
}

Stream::~Stream() {
  if (!stopped_) board_.driver().x().StopScan(0, board_.board_type(), board_.number());
}

void Stream::finish(s16 status) {
  ended_ = true;
  if (!stopped_) {
    stopped_ = true;
    board_.driver().x().StopScan(0, board_.board_type(), board_.number());
  }
  if (status != 0) throw BoardError(status, "Ainfscan_buff");
}

uint64_t Stream::read(float* out, uint64_t max_scans, int32_t timeout_ms) {
  const uint64_t ch = range_.count;
  if (pending_error_ != 0 && pending_.size() < ch) finish(std::exchange(pending_error_, 0));
  max_scans = std::min(max_scans, (*total_ * ch - delivered_ + pending_.size()) / ch);
  if (max_scans == 0) return 0;
  // Samples handed back first, then the ring.
  const uint64_t want = max_scans * ch;
  const uint64_t have = std::min<uint64_t>(pending_.size(), want);
  std::copy_n(pending_.begin(), have, out);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(have));
  uint32_t count = 0;
  s16 st = 0;
  if (have < want && !ended_ && pending_error_ == 0) {
    count = static_cast<uint32_t>(std::min<uint64_t>(want - have, 1u << 30));
    u16 thread_ended = 0;
    // A zero wait takes nothing from the ring; the shortest wait that does is 1 ms.
    const int32_t wait = timeout_ms <= 0 ? 1 : timeout_ms;
    st = board_.driver().x().Ainfscan_buff(range_.first, range_.count, gains_.data(), out + have,
                                           &count, &rate_, &thread_ended, wait, board_.board_type(),
                                           board_.number());
    // The acquisition ended before every scan came: what it held is gone.
    if (st != 0 && count == 0 && have == 0) finish(st);
    if (st != 0) pending_error_ = st;  // hand out what came, report the end next time
  }
  const uint64_t got = have + count;
  const uint64_t whole = got / ch;
  if (pending_.empty()) pending_.assign(out + whole * ch, out + got);  // a scan begun
  delivered_ += count;
  if (delivered_ >= *total_ * ch && !ended_) finish(0);
  return whole;
}

void Stream::unread(const float* samples, uint64_t count) {
  pending_.insert(pending_.begin(), samples, samples + count);
}

bool Stream::ended() const { return ended_ && pending_.size() < range_.count; }

uint64_t Stream::available_scans() {
  uint32_t avail = 0;
  u16 thread_ended = 0;
  if (board_.driver().x().Test_buff(&avail, &thread_ended, 0, board_.board_type(),
                                    board_.number()) != 0)
    return 0;
  return (avail + pending_.size()) / range_.count;
}

void Stream::stop() {
  pending_.clear();
  if (stopped_) return;
  stopped_ = true;
  ended_ = true;
  board_.driver().x().StopScan(0, board_.board_type(), board_.number());
}

}  // namespace vclient
