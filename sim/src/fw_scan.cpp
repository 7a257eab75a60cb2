// Clocked input scans (plain and multi-position), output scans and
// the abort request.
//
// Input scans sample scan i at t0 + i/F and make it available at
// t0 + (i+1)/F, so N scans take N/F. A blocking scan streams the samples as
// they come due, then the trailing status word in a short transfer. A
// background scan (mode bit 0x2000) sends whole 2048-byte transfers, holding
// what is short of one as a FIFO holds an uncommitted packet; its last
// transfer, the remainder, goes out short when the last scan is in (nothing
// more when the scan fills its transfers exactly). An abort request commits
// or drops what is held before that.
#include <algorithm>
#include <array>
#include <atomic>

#include "fw_model.h"

namespace vsim::fw {

// ---------------------------------------------------------------- starting input scans

// The checks both scan commands share once their channel list has passed.
uint16_t FirmwareModel::check_clock(const Block& b, uint16_t rated_channels) const {
  const uint32_t freq = b.dword(wire::at::kScanRate);
  if (freq < traits_.scan_min_hz || uint64_t{freq} * rated_channels > traits_.scan_max_rate)
    return status::kFrequency;
  if (!(b.mode() & mode::kScan)) return status::kMode;
  if (b.dword(wire::at::kScanCount) == 0) return status::kParameter;
  return status::kOk;
}

void FirmwareModel::start_scan(const Block& b) {
  const uint16_t first = b.word(wire::at::kFirstChannel), count = b.word(wire::at::kChannelCount),
                 limit = channel_limit(b.mode());
  const uint16_t st = [&] {
    if (first >= limit) return status::kChannel;
    if (count == 0 || count > limit || first + count > traits_.scan_channel_span)
      return status::kCount;
    if (check_gains(b, false) != status::kOk) return status::kGain;
    return check_clock(b, count);
  }();
  if (st != status::kOk) return fail(Shape::BareStatus, st);

  // Above the profile's aggregate rate the board amplifies every position
  // with gain entry 0, as the driver's conversion of such a scan assumes.
  const vtl::ProfileDescription& d = description_of(spec_.profile);
  const bool entry0 = d.fast_scan_gain_entry0 &&
                      uint64_t{b.dword(wire::at::kScanRate)} * count > d.fast_scan_gain_threshold;
  InScan s;
  s.positions = count;
  s.period_last = traits_.period_input && (b.mode() & mode::kPeriodInput);
  for (uint16_t j = 0; j < count; ++j)
    s.divisor[j] = traits_.gain_divisors[b.gain(entry0 ? 0 : first + j)];
  begin_in_scan(b, std::move(s));
}

void FirmwareModel::start_multiscan(const Block& b) {
  // The block's count is the board's; lundra's firmware adds two positions
  // of its own to the end of the list.
  const uint16_t first = b.word(wire::at::kFirstChannel), field = b.word(wire::at::kChannelCount);
  const bool lundra_rule = traits_.multiscan_extra > 0;
  const uint16_t st = [&] {
    if (field == 0 || first + field > traits_.multiscan_max_end) return status::kCount;
    if (lundra_rule && check_gains(b, true) != status::kOk) return status::kGain;
    return check_clock(b, field);
  }();
  if (st != status::kOk) return fail(Shape::BareStatus, st);

  InScan s;
  s.positions = static_cast<uint16_t>(field + traits_.multiscan_extra);
  for (uint16_t j = 0; j < s.positions; ++j) {
    const int ch = first + j;
    // Gain word bits above the low five select other things on this board;
    // positions past the 16 gain words run at gain 1.
    const unsigned g =
        ch < static_cast<int>(wire::kGainWordCount) ? b.gain(static_cast<size_t>(ch)) & 0x1F : 0;
    s.divisor[j] = g == 1 ? 2 : g == 2 ? 4 : g == 3 ? 8 : 1;
  }
  begin_in_scan(b, std::move(s));
}

void FirmwareModel::begin_in_scan(const Block& b, InScan s) {
  s.first = b.word(wire::at::kFirstChannel);
  s.mode = b.mode();
  s.scans = b.dword(wire::at::kScanCount);
  s.freq = b.dword(wire::at::kScanRate);
  s.background = s.mode & mode::kBackground;
  s.t0_us = bus_.now_us();
  last_error_ = 0;
  in_ = std::move(s);
  service_in_scan();
}

// ---------------------------------------------------------------- streaming input scans

namespace {

constexpr uint32_t kBlock = 256;  // scans per block of produce()

// The codes of one position at times t[0..n), little-endian, `stride` bytes
// apart: one kind and one rule for the whole column, all passed by value so
// that the loop keeps them in registers. The codes are made first and stored
// after, so that the loop making them has no strided byte stores in it and
// the compiler can vectorise it (sine excepted: sin() is a library call).
template <Signal::Kind K, class Code>
[[gnu::always_inline]] inline void fill_column(const Signal s, const double loop,
                                               const double shift, const double* t, size_t n,
                                               uint8_t* out, size_t stride, Noise& noise,
                                               const Code code) {
  std::array<uint16_t, kBlock> c;
  auto each = [&](auto rule) {
    for (size_t i = 0; i < n; ++i) c[i] = rule(signal_volts_of<K>(s, t[i], loop, noise) + shift);
  };
  if constexpr (std::is_same_v<Code, CodeRule>) {
    if (code.offset_binary)
      each([code](double v) { return code.straight(v); });
    else
      each([code](double v) { return code.twos_complement(v); });
  } else {
    each(code);
  }
  for (size_t i = 0; i < n; ++i, out += stride) {
    out[0] = static_cast<uint8_t>(c[i] & 0xFF);
    out[1] = static_cast<uint8_t>(c[i] >> 8);
  }
}

template <class Code>
[[gnu::always_inline]] inline void fill_column(const Signal& s, double loop, double shift,
                                               const double* t, size_t n, uint8_t* out,
                                               size_t stride, Noise& noise, const Code& code) {
  using Kind = Signal::Kind;
  switch (s.kind) {
    case Kind::Sine:
      return fill_column<Kind::Sine>(s, loop, shift, t, n, out, stride, noise, code);
    case Kind::Square:
      return fill_column<Kind::Square>(s, loop, shift, t, n, out, stride, noise, code);
    case Kind::Ramp:
      return fill_column<Kind::Ramp>(s, loop, shift, t, n, out, stride, noise, code);
    case Kind::Constant:
    case Kind::Loopback:
    case Kind::Noise:
      break;  // not by column: see produce()
  }
}

struct PeriodCode {
  uint16_t operator()(double hertz) const { return hertz_to_period_code(hertz); }
};

// What each position of a scan needs, looked up once per produce() call:
// the analog outputs and potentiometers do not change while it runs, so a
// constant or looped-back input has one code for the whole call.
struct Position {
  const Signal* signal = nullptr;
  double loop = 0, shift = 0;
  CodeRule rule;
  bool period = false;
  uint16_t code(double volts) const { return period ? hertz_to_period_code(volts) : rule(volts); }
};

struct Plan {
  std::array<Position, kMaxPositions> pos;
  std::array<uint16_t, kMaxPositions> noisy{}, timed{}, fixed_at{}, fixed_code{};
  size_t n_noisy = 0, n_timed = 0, n_fixed = 0;
  size_t stride = 0;
  double t0 = 0, freq = 1;
};

// Scans [from, upto) into `block`, `stride` bytes each. Sine, square and
// ramp inputs are filled a column at a time over blocks of scans; noise
// inputs scan by scan, so that they draw from the generator in the same
// order as ever.
[[gnu::always_inline]] inline void fill_blocks(const Plan& p, uint32_t from, uint32_t upto,
                                               uint8_t* block, Noise& noise) {
  std::array<double, kBlock> t;
  const size_t stride = p.stride;
  while (from < upto) {
    const uint32_t n = std::min(kBlock, upto - from);
    // from + i, exact in a double either way; this form vectorises.
    const double first = from;
    for (uint32_t i = 0; i < n; ++i) t[i] = p.t0 + (first + static_cast<double>(i)) / p.freq;
    for (size_t k = 0; k < p.n_timed; ++k) {
      const Position& q = p.pos[p.timed[k]];
      uint8_t* o = block + 2 * p.timed[k];
      if (q.period)
        fill_column(*q.signal, q.loop, q.shift, t.data(), n, o, stride, noise, PeriodCode{});
      else
        fill_column(*q.signal, q.loop, q.shift, t.data(), n, o, stride, noise, q.rule);
    }
    for (size_t k = 0; k < p.n_fixed; ++k) {
      uint8_t* o = block + 2 * p.fixed_at[k];
      for (uint32_t i = 0; i < n; ++i, o += stride) {
        o[0] = static_cast<uint8_t>(p.fixed_code[k] & 0xFF);
        o[1] = static_cast<uint8_t>(p.fixed_code[k] >> 8);
      }
    }
    for (uint32_t i = 0; i < n && p.n_noisy > 0; ++i)
      for (size_t k = 0; k < p.n_noisy; ++k) {
        const Position& q = p.pos[p.noisy[k]];
        const uint16_t c =
            q.code(signal_volts_of<Signal::Kind::Noise>(*q.signal, t[i], q.loop, noise) + q.shift);
        uint8_t* o = block + i * stride + 2 * p.noisy[k];
        o[0] = static_cast<uint8_t>(c & 0xFF);
        o[1] = static_cast<uint8_t>(c >> 8);
      }
    block += n * stride;
    from += n;
  }
}

// The loop twice: for any x86-64, and for one with AVX2, whose wider
// vectors make twice the samples per instruction. Both make the same codes:
// the operations are IEEE additions, products, quotients and conversions
// either way, none fused (the file is built without contraction) and none
// reordered.
void fill_blocks_any(const Plan& p, uint32_t from, uint32_t upto, uint8_t* block, Noise& noise) {
  fill_blocks(p, from, upto, block, noise);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void fill_blocks_avx2(const Plan& p, uint32_t from, uint32_t upto,
                                                      uint8_t* block, Noise& noise) {
  fill_blocks(p, from, upto, block, noise);
}
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
constexpr auto fill_blocks_avx2 = fill_blocks_any;
bool cpu_has_avx2() { return false; }
#endif

std::atomic<bool> g_wide_allowed{true};

}  // namespace

void FirmwareModel::allow_wide_vectors(bool on) { g_wide_allowed = on; }

void FirmwareModel::produce(InScan& s, uint32_t upto, std::vector<uint8_t>& out) {
  if (upto <= s.produced) return;
  const bool differential = s.mode & mode::kDifferential;
  Plan p;
  p.t0 = static_cast<double>(s.t0_us) / 1e6;
  p.freq = s.freq;
  p.stride = size_t{s.positions} * 2;
  for (uint16_t j = 0; j < s.positions; ++j) {
    const int ch = s.first + j;
    Position& q = p.pos[j];
    q = {&signals_[ch], loop_volts(ch), pot_shift(ch),
         CodeRule(traits_, s.divisor[j], differential), s.period_last && j + 1 == s.positions};
    switch (q.signal->kind) {
      case Signal::Kind::Constant:
      case Signal::Kind::Loopback:
        p.fixed_code[p.n_fixed] = q.code(signal_volts(*q.signal, p.t0, q.loop, noise_) + q.shift);
        p.fixed_at[p.n_fixed++] = j;
        break;
      case Signal::Kind::Noise:
        p.noisy[p.n_noisy++] = j;
        break;
      default:
        p.timed[p.n_timed++] = j;
    }
  }
  const size_t at = out.size();
  out.resize(at + size_t{upto - s.produced} * p.stride);
  static const bool avx2 = cpu_has_avx2();
  const auto fill =
      avx2 && g_wide_allowed.load(std::memory_order_relaxed) ? fill_blocks_avx2 : fill_blocks_any;
  fill(p, s.produced, upto, out.data() + at, noise_);
  s.produced = upto;
}

void FirmwareModel::service_in_scan() {
  if (!in_) return;
  InScan& s = *in_;
  if (s.state == InScan::State::Draining) {
    if (bus_.in_backlog() == 0) in_.reset();
    return;
  }

  const size_t scan_bytes = size_t{s.positions} * 2;
  uint32_t target = s.produced;
  if (unpaced_) {
    // As fast as the host takes it: fill what its pending reads ask for.
    const size_t demand = bus_.in_demand(), backlog = bus_.in_backlog() + s.held.size();
    const size_t want = std::min(demand > backlog ? demand - backlog : 0, kInFifoBytes);
    const uint64_t more = (want + scan_bytes - 1) / scan_bytes;
    target = static_cast<uint32_t>(std::min<uint64_t>(s.scans, s.produced + more));
  } else {
    const uint64_t elapsed = bus_.now_us() - s.t0_us;
    target = static_cast<uint32_t>(std::min<uint64_t>(s.scans, elapsed * s.freq / 1000000));
  }
  if (target <= s.produced) return;

  // A background scan produces straight into what it holds back; a blocking
  // one into a buffer kept from call to call.
  std::vector<uint8_t>& out = s.background ? s.held : scratch_;
  if (!s.background) out.clear();
  produce(s, target, out);
  if (!unpaced_ &&
      bus_.in_backlog() + s.held.size() + (s.background ? 0 : out.size()) > kInFifoBytes) {
    // The host stopped reading and the FIFO is full: the scan ends in error
    // and a zero-length packet tells any waiting read.
    in_.reset();
    last_error_ = status::kDataLost;
    bus_.in_write(nullptr, 0, true, false);
    return;
  }
  const bool done = s.produced == s.scans;
  if (s.background) {
    const size_t whole = s.held.size() / kTransferBytes * kTransferBytes;
    if (whole > 0) {
      bus_.in_write(s.held.data(), whole, false, false);
      s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(whole));
    }
    if (done) {
      if (!s.held.empty()) bus_.in_write(s.held.data(), s.held.size(), true, false);
      s.held.clear();
      s.state = InScan::State::Draining;
    }
    return;
  }
  bus_.in_write(out.data(), out.size(), false, false);
  if (done) {
    send(Reply{}.w16(status::kOk));  // the trailing status word closes the transfer
    s.state = InScan::State::Draining;
  }
}

// ---------------------------------------------------------------- abort request

void FirmwareModel::abort_request() {
  if (out_) {
    // The host stops writing and reads no end-of-scan report.
    out_.reset();
    return;
  }
  if (!in_) return;
  InScan s = std::move(*in_);
  in_.reset();
  bus_.in_flush();
  switch (abort_reaction_) {
    case AbortReaction::ZeroLength:
      bus_.in_write(nullptr, 0, true, false);
      break;
    case AbortReaction::ShortTransfer: {
      std::vector<uint8_t> tail = std::move(s.held);
      if (tail.empty()) {
        // Nothing pending: the board commits one more scan, so the transfer
        // is short but never empty (at most 36 bytes).
        s.scans = s.produced + 1;
        produce(s, s.scans, tail);
      }
      bus_.in_write(tail.data(), tail.size(), true, false);
      break;
    }
    case AbortReaction::Silence:
      break;
  }
}

// ---------------------------------------------------------------- output scans

void FirmwareModel::start_output_scan(const Block& b) {
  OutScan o;
  o.first = b.word(wire::at::kFirstChannel);
  o.count = b.word(wire::at::kChannelCount);
  o.points = b.dword(wire::at::kScanCount);
  o.rate = b.dword(wire::at::kScanRate);
  const uint16_t m = b.mode();
  if (o.first >= 2)
    o.refused = status::kChannel;
  else if ((o.count != 1 && o.count != 2) || o.first + o.count > 2)
    o.refused = status::kCount;
  else if (o.rate < traits_.out_min_hz || o.rate > traits_.out_max_hz)
    o.refused = status::kFrequency;
  else if (o.points == 0)
    o.refused = status::kParameter;
  else if (!(m & mode::kScan))
    o.refused = status::kMode;
  // A refused scan still takes the data the host is about to send (and
  // drops it), so the host gets the status instead of a stalled write.
  o.total = uint64_t{o.points} * o.count * 2;
  o.base_us = bus_.now_us();
  last_error_ = 0;
  out_ = std::move(o);
  service_out_scan();
}

size_t FirmwareModel::bulk_out(const uint8_t* data, size_t n) {
  if (!out_ || data == nullptr || n == 0) return 0;  // nothing expected: NAK
  OutScan& o = *out_;
  uint64_t room = o.total - o.received;
  const size_t buffered = o.fifo.size() - o.head;
  if (o.refused == 0 && !unpaced_)
    room = std::min<uint64_t>(room, kOutFifoBytes - std::min(buffered, kOutFifoBytes));
  const size_t take = static_cast<size_t>(std::min<uint64_t>(room, n));
  if (o.refused == 0) o.fifo.insert(o.fifo.end(), data, data + take);
  o.received += take;
  service_out_scan();
  return take;
}

void FirmwareModel::service_out_scan() {
  if (!out_) return;
  OutScan& o = *out_;
  if (o.refused != 0) {
    if (o.received == o.total) finish_out_scan(o.refused);
    return;
  }
  const uint64_t now = bus_.now_us();
  const size_t point_bytes = size_t{o.count} * 2;
  auto due = [&](uint32_t i) { return o.base_us + uint64_t{i - o.base_index} * 1000000 / o.rate; };
  while (o.played < o.points) {
    const uint64_t at = due(o.played);
    if (!unpaced_ && now < at) break;
    if (o.fifo.size() - o.head < point_bytes) {
      // Underrun: the schedule restarts when the data arrive.
      if (!unpaced_) {
        o.base_us = now;
        o.base_index = o.played;
      }
      break;
    }
    for (uint16_t j = 0; j < o.count; ++j) {
      const uint8_t* p = o.fifo.data() + o.head + 2 * j;
      analog_out_[o.first + j] = static_cast<uint16_t>(p[0] << 8 | p[1]);  // big-endian samples
    }
    o.head += point_bytes;
    ++o.played;
  }
  if (o.head > kOutFifoBytes) {
    o.fifo.erase(o.fifo.begin(), o.fifo.begin() + static_cast<std::ptrdiff_t>(o.head));
    o.head = 0;
  }
  if (o.played == o.points && (unpaced_ || now >= due(o.points))) finish_out_scan(status::kOk);
}

void FirmwareModel::finish_out_scan(uint16_t st) {
  out_.reset();
  note(st);
  send(Reply{}.w16(st));  // end-of-scan report
}

}  // namespace vsim::fw
