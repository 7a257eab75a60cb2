// The per-process configuration record and the plain per-process settings.
#include <atomic>
#include <cstring>

#include "state.h"

namespace drv {

namespace {
// Holds the settings shared by the whole process: a configuration record stored as raw bytes, the
// sensor table pointer and the lock type. load_config_defaults builds a complete record from the
// profile constants and then assigns it over the current one, while config() hands out that same
// record by reference, with no lock taken here. The other two settings are atomics and can be read
// and set from different threads.
ConfigRecord g_config;
std::atomic<const uint8_t*> g_sensor_table{nullptr};
std::atomic<uint32_t> g_lock_type{0};

// Cuts the text to field - 1 characters, zero-fills the rest and always ends it: "ABCDE" in a
// field of 4 becomes "ABC" and a 0.
void put_text(ConfigRecord& r, size_t off, const char* text, size_t field) {
  std::strncpy(reinterpret_cast<char*>(r.bytes.data() + off), text, field - 1);
  r.bytes[off + field - 1] = 0;
}

ConfigRecord defaults() {
  ConfigRecord r;
  put_text(r, cfg::kLibraryName, profile::kLibraryTableName, cfg::kLibraryNameCount);
  r.set_i16(cfg::kExtensionType, 0);
  r.set_i16(cfg::kCleared4, 0);
  r.set_i16(cfg::kBoardType, static_cast<int16_t>(profile::kBoardType));
  put_text(r, cfg::kDisplayName, profile::kDisplayName, cfg::kDisplayNameCount);
  put_text(r, cfg::kExtensionName, "Pas d'extension", cfg::kExtensionNameCount);

  r.set_i16(cfg::kAdResolution, profile::kAdResolution);
  r.set_i16(cfg::kAdChannels, profile::kAdChannels);
  r.set_f32(cfg::kAdFullScale, profile::kAdFullScale);
  for (int i = 0; i < profile::kAdChannels; ++i)
    r.set_i16(cfg::kAdRange + 2 * size_t(i), profile::kAdRangeDefault);
  r.set_i16(cfg::kGainCodeCount, profile::kGainCodeCount);

  r.set_i16(cfg::kCleared472, 0);
  r.set_i16(cfg::kDaResolution, profile::kDaResolution);
  r.set_f32(cfg::kDaFullScale, profile::kDaFullScale);
  r.set_i16(cfg::kDaChannels, profile::kDaChannels);
  for (int i = 0; i < profile::kDaChannels; ++i)
    r.set_i16(cfg::kDaRange + 2 * size_t(i), profile::kDaRangeDefault);

  r.set_i16(cfg::kPortCount, profile::kPortCount);
  r.set_i16(cfg::kComponentCount, profile::kComponentCount);
  for (int i = 0; i < profile::kPortCount; ++i)
    r.set_i16(cfg::kPortDirections + 2 * size_t(i), profile::kPortDirections[size_t(i)]);
  r.set_i16(cfg::kLoaded, 1);
  return r;
}
}  // namespace

// Low byte first, whatever the host's byte order: bytes 0x34, 0x12 read as 0x1234.
int16_t ConfigRecord::i16(size_t off) const {
  return static_cast<int16_t>(bytes[off] | (bytes[off + 1] << 8));
}
void ConfigRecord::set_i16(size_t off, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  bytes[off] = static_cast<uint8_t>(u & 0xFF);
  bytes[off + 1] = static_cast<uint8_t>(u >> 8);
}
float ConfigRecord::f32(size_t off) const {
  const uint32_t u = le32(bytes.data() + off);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// Stores the float's bit pattern, low byte first: 1.0 is 0x3F800000 and becomes 00 00 80 3F.
void ConfigRecord::set_f32(size_t off, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (size_t i = 0; i < 4; ++i) bytes[off + i] = static_cast<uint8_t>(u >> (8 * i));
}

ConfigRecord& config() { return g_config; }
// Changes made through config() are lost, but references to the record stay valid.
void load_config_defaults() { g_config = defaults(); }

const uint8_t* sensor_table() { return g_sensor_table.load(std::memory_order_acquire); }
// Only the pointer is kept, so the table must stay alive while set. Release pairs with the acquire
// above: a reader that sees the pointer also sees the contents written before it.
void set_sensor_table(const uint8_t* table) {
  g_sensor_table.store(table, std::memory_order_release);
}

uint32_t process_lock_type() { return g_lock_type.load(std::memory_order_relaxed); }
void set_process_lock_type(uint32_t type) { g_lock_type.store(type, std::memory_order_relaxed); }

}  // namespace drv
