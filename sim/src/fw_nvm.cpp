/*
 * Turns the board's memory into a small text file and back. The text is a magic word and a
 * version, then labelled groups of decimal words. The loader accepts the labels only in the order
 * the saver writes them, so a change to the layout must be made on both sides.
 */
#include "fw_nvm.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vsim::fw {
namespace {

constexpr const char* kMagic = "vantrel-sim-nvm";
constexpr int kVersion = 1;

template <class T, size_t N>
bool read_words(std::istream& in, std::array<T, N>& a, unsigned max) {
  for (auto& w : a) {
    // Parsing into an unsigned makes a uint8_t element read as a number, not one character, and
    // lets 256 be refused for a pot instead of wrapping to 0.
    unsigned v = 0;
    if (!(in >> v) || v > max) return false;
    w = static_cast<T>(v);
  }
  return true;
}

template <class T, size_t N>
void write_words(std::ostream& out, const std::array<T, N>& a) {
  for (auto w : a) out << ' ' << static_cast<unsigned>(w);
  out << '\n';
}

}  // namespace

bool load_nvm(const std::string& path, Nvm& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string magic, key;
  int version = 0;
  if (!(in >> magic >> version) || magic != kMagic || version != kVersion) return false;
  Nvm n;
  unsigned id = 0;
  bool ok = (in >> key >> id) && key == "id" && id <= 0xFFFF;
  n.id = static_cast<uint16_t>(id);
  ok = ok && (in >> key) && key == "user" && read_words(in, n.user, 0xFFFF);
  // Once a group has failed, ok short-circuits every later read.
  for (auto& s : n.sensor) ok = ok && (in >> key) && key == "sensor" && read_words(in, s, 0xFFFF);
  ok = ok && (in >> key) && key == "pots" && read_words(in, n.pot, 0xFF);
  ok = ok && (in >> key) && key == "saved0" && read_words(in, n.saved[0], 0xFF);
  ok = ok && (in >> key) && key == "saved2" && read_words(in, n.saved[1], 0xFF);
  if (!ok) return false;
  out = n;
  return true;
}

bool save_nvm(const std::string& path, const Nvm& n) {
  std::ostringstream text;
  text << kMagic << ' ' << kVersion << '\n' << "id " << n.id << '\n' << "user";
  write_words(text, n.user);
  for (const auto& s : n.sensor) {
    text << "sensor";
    write_words(text, s);
  }
  text << "pots";
  write_words(text, n.pot);
  text << "saved0";
  write_words(text, n.saved[0]);
  text << "saved2";
  write_words(text, n.saved[1]);

  std::error_code ec;
  const std::filesystem::path target(path);
  // A bare file name has no parent to create. The error is not checked here: without the folder,
  // opening the temporary file fails below.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // A unique name, so two simulators sharing a state folder never write one
  // temporary file together.
  const std::string tmp = path + ".tmp." + std::to_string(std::random_device{}());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
    // Flushing brings a failed write into the stream state before the test; the block's end closes
    // the file ahead of the rename.
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  // Replaces an existing file in one step also where rename() would refuse.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace vsim::fw
