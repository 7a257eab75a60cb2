// Scilab-facing board calls: each fixes the driver export's other arguments,
// passes the bound board type and returns the driver status sign-extended.
#include <cstddef>

#include <vantrel/common/status_messages.h>
#include <vantrel/vantrel.h>

#include "binding.h"

using namespace vtl::loader;
namespace st = vtl::status;

namespace {

// Second argument of Dinit: digital_init gets 0 from the reading calls and 255 from the writing
// ones.
constexpr uint16_t kDirectionIn = 0, kDirectionOut = 255;

// The drivers take 16-bit arguments: a value that does not fit would reach
// the board as another channel, port or board, so it is refused instead.
constexpr bool fits16(int v) { return v >= 0 && v <= 0xFFFF; }
// The cast keeps only the low 16 bits, so 65537 would become 1. Callers run fits16 first.
constexpr uint16_t u16(int v) { return static_cast<uint16_t>(v); }

uint16_t type() { return current_board_type(); }

// Dinit before every digital access, as the driver interface expects.
Status digital_init(int board, int port, uint16_t direction) {
  // The public calls give ensure_ready the slot of their own transfer, not Dinit's, so this
  // pointer is tested separately before it is used.
  auto dinit = VTL_SLOT(Dinit);
  if (dinit == nullptr) return st::kFunctionMissing;
  return dinit(u16(port), direction, 0, type(), u16(board));
}

// Board, port and line checks shared by the digital calls.
Status digital_args(int board, int port, int line) {
  if (!fits16(board)) return st::kBadBoardNumber;
  if (!fits16(port)) return st::kBadPort;
  if (!fits16(line)) return st::kBadLine;
  return st::kOk;
}

}  // namespace

extern "C" {

// The driver gets the caller's pointer itself, so unlike vtl_DIn nothing here holds the result
// back when the status is an error.
VANTREL_API int vtl_AInf(int board, int channel, int gain, float* value) {
  if (Status s = ensure_ready(kAinf)) return s;
  if (!fits16(board)) return st::kBadBoardNumber;
  if (!fits16(channel)) return st::kBadChannel;
  if (!fits16(gain)) return st::kBadGain;
  if (value == nullptr) return st::kBadParameter;
  return VTL_SLOT(Ainf)(value, u16(channel), u16(gain), 0, 0, type(), u16(board));
}

VANTREL_API int vtl_AInf_Scan(int board, int channelCount, const uint16_t* gains, float* buffer,
                              int frequency, int scanCount) {
  if (Status s = ensure_ready(kAinfscan)) return s;
  if (!fits16(board)) return st::kBadBoardNumber;
  if (!fits16(channelCount)) return st::kBadChannelCount;
  // Must come before the cast to unsigned, which would turn -1 into 4294967295.
  if (frequency < 0) return st::kBadFrequency;
  if (scanCount < 0 || gains == nullptr || buffer == nullptr) return st::kBadParameter;
  // The driver may write a frequency back; the caller's is not touched.
  uint32_t freq = static_cast<uint32_t>(frequency);
  // One count fills two neighbouring driver arguments. The lengths of gains and buffer are not
  // passed in, so the caller must size both for the scan it asks for.
  const uint16_t n = u16(channelCount);
  return VTL_SLOT(Ainfscan)(0, 0, n, n, gains, static_cast<uint32_t>(scanCount), &freq,
                            vtl::mode::kModeScan, buffer, 0, type(), u16(board));
}

VANTREL_API int vtl_AOutf(int board, int channel, float value) {
  if (Status s = ensure_ready(kAoutf)) return s;
  if (!fits16(board)) return st::kBadBoardNumber;
  if (!fits16(channel)) return st::kBadChannel;
  return VTL_SLOT(Aoutf)(value, u16(channel), 0, 0, type(), u16(board));
}

VANTREL_API int vtl_AOutf_Scan(int board, int channelCount, const float* values, int pointCount,
                               int frequency) {
  if (Status s = ensure_ready(kAoutfscan)) return s;
  if (!fits16(board)) return st::kBadBoardNumber;
  if (!fits16(channelCount)) return st::kBadChannelCount;
  if (frequency < 0) return st::kBadFrequency;
  if (pointCount < 0 || values == nullptr) return st::kBadParameter;
  // A local copy, as in vtl_AInf_Scan, because the driver takes the frequency by address.
  uint32_t freq = static_cast<uint32_t>(frequency);
  const uint16_t n = u16(channelCount);
  return VTL_SLOT(Aoutfscan)(0, 0, n, n, static_cast<uint32_t>(pointCount), &freq, 0,
                             vtl::mode::kModeScan, 0, values, 0, type(), u16(board));
}

VANTREL_API int vtl_DIn(int board, int port, int* value) {
  if (Status s = ensure_ready(kDin)) return s;
  if (Status s = digital_args(board, port, 0)) return s;
  if (value == nullptr) return st::kBadParameter;
  // Runs after the null test, so a call that cannot deliver a value is refused before Dinit is
  // called for the port.
  if (Status s = digital_init(board, port, kDirectionIn)) return s;
  uint16_t v = 0;
  const Status s = VTL_SLOT(Din)(&v, u16(port), 0, type(), u16(board));
  // *value keeps its old content on failure. On success it is 0 to 65535, never negative, since v
  // is unsigned.
  if (s == 0) *value = v;
  return s;
}

// Same sequence as vtl_DIn, but for one line. The driver takes the line before the port, the
// reverse of this signature.
VANTREL_API int vtl_BIn(int board, int port, int line, int* value) {
  if (Status s = ensure_ready(kBIn)) return s;
  if (Status s = digital_args(board, port, line)) return s;
  if (value == nullptr) return st::kBadParameter;
  if (Status s = digital_init(board, port, kDirectionIn)) return s;
  uint16_t v = 0;
  const Status s = VTL_SLOT(BIn)(&v, u16(line), u16(port), 0, type(), u16(board));
  if (s == 0) *value = v;
  return s;
}

// The complement is cut to 16 bits: 5 goes out as 0xFFFA, 0 as 0xFFFF and -1 as 0. The value is
// checked before the board and port, so its error wins when several are wrong.
VANTREL_API int vtl_DOut(int board, int port, int value) {
  if (Status s = ensure_ready(kDout)) return s;
  // Negative values pass: their low 16 bits are written like any other.
  if (value > 0xFFFF) return st::kBadParameter;
  if (Status s = digital_args(board, port, 0)) return s;
  if (Status s = digital_init(board, port, kDirectionOut)) return s;
  // The board's outputs are active low.
  return VTL_SLOT(Dout)(static_cast<uint16_t>(~value), u16(port), 0, type(), u16(board));
}

VANTREL_API int vtl_BOut(int board, int port, int line, int level) {
  if (Status s = ensure_ready(kBOut)) return s;
  if (Status s = digital_args(board, port, line)) return s;
  if (Status s = digital_init(board, port, kDirectionOut)) return s;
  // Any nonzero level, negative ones included, is sent as 0, and level 0 as 1, the same inversion
  // that vtl_DOut applies to a whole port.
  const uint16_t inverted = level == 0 ? 1 : 0;
  return VTL_SLOT(BOut)(inverted, u16(line), u16(port), 0, type(), u16(board));
}

// Kind 0 returns the status of GetInfo_Reseau, dropping the values it fills in and ignoring
// number. Kinds 1 to 4 compare number with a count read from the driver's configuration block.
VANTREL_API int vtl_TestParam(int board, int number, int kind) {
  if (Status s = ensure_ready(kGetInfo_Reseau)) return s;
  if (!fits16(board)) return st::kBadBoardNumber;
  if (kind == 0) {
    int16_t links = 0, speed = 0;
    float rate = 0;
    return VTL_SLOT(GetInfo_Reseau)(&links, &speed, &rate, 0, type(), u16(board));
  }
  auto get_conf = VTL_SLOT(Get_Conf);
  if (get_conf == nullptr) return st::kFunctionMissing;
  // Zeroed first, so a count the driver leaves unwritten reads as 0 and number 0 is then refused.
  alignas(8) unsigned char conf[vtl::conf::kSize] = {};
  if (Status s = get_conf(conf)) return s;
  // Joins two bytes, low one first, whatever the host's byte order: 0x10 then 0x01 gives 0x0110,
  // or 272.
  const auto le16 = [&conf](size_t off) { return uint16_t(conf[off] | conf[off + 1] << 8); };
  // The channel counts are read as signed, so 0xFFFF becomes -1 and admits no channel from 0 up.
  // The port count below stays unsigned.
  const int ad = int16_t(le16(vtl::conf::kAdChannels));
  const int da = int16_t(le16(vtl::conf::kDaChannels));
  const int ports = le16(vtl::conf::kPortCount);
  int limit = 0;
  switch (kind) {
    case 1:
      limit = ad;
      break;
    case 2:
      limit = da;
      break;
    case 3:
    case 4:
      limit = ports;
      break;
    default:
      return st::kBadParameter;
  }
  // Numbers count from 0: with a limit of 8, 7 passes and 8 gives kBadChannel, also when the kind
  // asks about ports.
  return number < limit ? st::kOk : st::kBadChannel;
}

}  // extern "C"
