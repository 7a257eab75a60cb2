// Reads a fuzzer's input as a stream of small fields; past the end every
// field reads as zero, so any input is a complete script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  unsigned byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  void fill(uint8_t* out, size_t len) {
    const size_t k = std::min(len, n_);
    if (len == 0) return;
    std::memcpy(out, p_, k);
    std::memset(out + k, 0, len - k);
    p_ += k;
    n_ -= k;
  }
  std::vector<uint8_t> bytes(size_t len) {
    std::vector<uint8_t> v(std::min(len, n_));
    fill(v.data(), v.size());
    return v;
  }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace fuzz
