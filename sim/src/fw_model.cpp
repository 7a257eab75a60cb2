// Command dispatcher and the single-shot commands of the firmware model.
// Scans live in fw_scan.cpp.
#include "fw_model.h"

#include <algorithm>
#include <functional>

namespace vsim {

std::unique_ptr<Firmware> make_firmware(const BoardSpec& spec, const std::string& state_file,
                                        Bus& bus) {
  return std::make_unique<fw::FirmwareModel>(spec, state_file, bus);
}

namespace fw {
namespace {

using namespace wire;

struct CommandInfo {
  uint16_t number;
  Shape refusal;
};

uint64_t seed_of(const BoardSpec& spec) {
  return std::hash<std::string>{}(spec.serial) ^ (uint64_t{spec.board_id} << 32) ^
         static_cast<uint64_t>(spec.profile);
}

}  // namespace

FirmwareModel::FirmwareModel(const BoardSpec& spec, std::string state_file, Bus& bus)
    : spec_(spec),
      traits_(traits_of(spec.profile)),
      state_file_(std::move(state_file)),
      bus_(bus),
      noise_(seed_of(spec)),
      revision_(spec.firmware_revision) {
  nvm_.id = spec.board_id;
  if (!state_file_.empty()) load_nvm(state_file_, nvm_);
  pot_ = nvm_.pot;
  analog_out_.fill(traits_.da_zero_code);
}

// ---------------------------------------------------------------- entry points

bool FirmwareModel::control_out(uint8_t request, uint16_t /*value*/, uint16_t /*index*/,
                                const uint8_t* data, size_t n) {
  if (request == kAbortRequest) {
    abort_request();
    return true;
  }
  if (request != kCommandRequest) return false;
  command_block(data, n);
  return true;
}

void FirmwareModel::tick() {
  service_in_scan();
  service_out_scan();
}

uint64_t FirmwareModel::next_due_us() const {
  if (out_) return 0;  // output scans play by the millisecond
  if (!in_ || in_->state != InScan::State::Running || unpaced_) return kNever;
  // The scan that lets the next data go out: any scan of a blocking scan,
  // the one that completes a whole transfer of a background scan.
  const InScan& s = *in_;
  uint64_t next = uint64_t{s.produced} + 1;
  if (s.background) {
    const size_t scan_bytes = size_t{s.positions} * 2;
    const size_t missing = kTransferBytes - std::min(s.held.size(), kTransferBytes - 1);
    next = s.produced + (missing + scan_bytes - 1) / scan_bytes;
  }
  next = std::min<uint64_t>(next, s.scans);
  // Scan k is out once (now - t0) * freq / 1e6 reaches k.
  return s.t0_us + (next * 1000000 + s.freq - 1) / s.freq;
}

void FirmwareModel::port_reset() {
  in_.reset();
  out_.reset();
}

// ---------------------------------------------------------------- control interface

void FirmwareModel::set_signal(int channel, const Signal& s) {
  if (channel >= 0 && channel < kMaxPositions) signals_[channel] = s;
}

void FirmwareModel::set_digital_inputs(int port, uint16_t value) {
  if (port < 0 || port >= traits_.ports) return;
  const bool was = inputs_[traits_.trigger_port] & traits_.trigger_mask;
  inputs_[port] = value;
  const bool now = inputs_[traits_.trigger_port] & traits_.trigger_mask;
  if (now && !was && timers_.counter_running) ++timers_.counter_value;
}

void FirmwareModel::set_trigger_line(bool high) {
  uint16_t v = inputs_[traits_.trigger_port] & static_cast<uint16_t>(~traits_.trigger_mask);
  if (high) v |= traits_.trigger_mask;
  set_digital_inputs(traits_.trigger_port, v);
}

uint16_t FirmwareModel::analog_output(int channel) const {
  return channel == 0 || channel == 1 ? analog_out_[channel] : 0;
}

uint16_t FirmwareModel::digital_output(int port) const {
  return port >= 0 && port < traits_.ports ? outputs_[port] : 0;
}

// ---------------------------------------------------------------- replies

bool FirmwareModel::acknowledges() const {
  return traits_.ack_always || revision_ > traits_.ack_above_revision;
}

void FirmwareModel::send(const Reply& r, bool end_transfer, bool is_reply) {
  bus_.in_write(r.bytes.data(), r.bytes.size(), end_transfer, is_reply);
}

void FirmwareModel::ack(uint16_t st) {
  note(st);
  // Boards that do not acknowledge must stay silent: the host reads nothing,
  // and a stray word would be taken for the next command's reply.
  if (acknowledges()) send(Reply{}.w16(st));
}

void FirmwareModel::value_status(uint16_t value, uint16_t st) {
  note(st);
  send(Reply{}.w16(value).w16(st));
}

void FirmwareModel::fail(Shape shape, uint16_t st) {
  switch (shape) {
    case Shape::None:
      note(st);
      break;
    case Shape::Ack:
      ack(st);
      break;
    case Shape::ValueStatus:
      value_status(0, st);
      break;
    case Shape::CounterStatus:
      note(st);
      send(Reply{}.w32(0).w16(st));
      break;
    case Shape::BareStatus:
      note(st);
      send(Reply{}.w16(st));
      break;
  }
}

// ---------------------------------------------------------------- dispatcher

void FirmwareModel::leave_scans() {
  // A command while a scan still streams (or its data wait unread) means the
  // host gave up on it: the scan ends, and the board remembers why.
  const bool unread = in_ && in_->state == InScan::State::Draining && bus_.in_backlog() > 0;
  const bool unfinished = (in_ && in_->state == InScan::State::Running) || unread || out_;
  if (unfinished && last_error_ == 0) last_error_ = status::kScanStopped;
  in_.reset();
  out_.reset();
}

void FirmwareModel::command_block(const uint8_t* data, size_t n) {
  leave_scans();
  // Whatever the host left unread belongs to an earlier exchange; dropping
  // it keeps this command's reply first in line. A zero-length packet holds
  // no bytes but is unread all the same.
  bus_.in_flush();

  static constexpr CommandInfo kCommands[] = {
      {kReadId, Shape::None},
      {kWriteId, Shape::Ack},
      {kSingleConversion, Shape::ValueStatus},
      {kAnalogOutput, Shape::Ack},
      {kReadPort, Shape::ValueStatus},
      {kWritePort, Shape::Ack},
      {kScan, Shape::BareStatus},
      {kOutputScan, Shape::BareStatus},
      {kCounterInit, Shape::Ack},
      {kCounterRead, Shape::CounterStatus},
      {kCounterStop, Shape::Ack},
      {kIoReset, Shape::None},
      {kUserWrite, Shape::Ack},
      {kUserRead, Shape::ValueStatus},
      {kSensorRead, Shape::ValueStatus},
      {kSensorWrite, Shape::Ack},
      {kFirmwareRevision, Shape::None},
      {kStopWatchdog, Shape::Ack},
      {kMultiscan, Shape::BareStatus},
      {kSynthStart, Shape::Ack},
      {kSynthStop, Shape::Ack},
      {kRangeConversion, Shape::BareStatus},
      {kLastError, Shape::ValueStatus},
      {kDividerStart, Shape::Ack},
      {kPotWrite, Shape::Ack},
      {kPotRead, Shape::ValueStatus},
  };
  const uint16_t cmd = data != nullptr && n >= kNumberAt + 2
                           ? static_cast<uint16_t>(data[kNumberAt] << 8 | data[kNumberAt + 1])
                           : 0xFFFF;
  const CommandInfo* info = nullptr;
  for (const auto& c : kCommands)
    if (c.number == cmd) info = &c;
  if (info == nullptr || (cmd == kMultiscan && !traits_.multiscan)) {
    // Unknown: answered like a write-type command.
    fail(Shape::Ack, status::kInvalidCommand);
    return;
  }
  if (n != kBlockSize) {
    fail(info->refusal, status::kInvalidCommand);
    return;
  }
  execute(cmd, Block{data});
}

template <class Change>
uint16_t FirmwareModel::store(Change&& change) {
  Nvm next = nvm_;
  change(next);
  if (!state_file_.empty() && next != nvm_ && !save_nvm(state_file_, next)) return status::kMemory;
  nvm_ = next;
  return status::kOk;
}

void FirmwareModel::execute(uint16_t cmd, const Block& b) {
  switch (cmd) {
    case kReadId:
      send(Reply{}.w16(nvm_.id));
      return;
    case kWriteId: {
      const uint16_t id = b.word(at::kIdWord);
      ack(store([id](Nvm& n) { n.id = id; }));
      return;
    }
    case kSingleConversion: {
      const uint16_t channel = b.word(at::kConversionChannel), gain = b.word(at::kConversionGain);
      if (channel >= channel_limit(b.mode())) return value_status(0, status::kChannel);
      if (gain >= traits_.gain_codes) return value_status(0, status::kGain);
      return value_status(convert(channel, traits_.gain_divisors[gain], b.mode(), now_s()),
                          status::kOk);
    }
    case kAnalogOutput: {
      const uint16_t channel = b.word(at::kOutputChannel);
      if (channel >= 2) return ack(status::kChannel);
      analog_out_[channel] = b.word(at::kOutputCode);
      return ack(status::kOk);
    }
    case kReadPort: {
      const uint16_t port = b.word(at::kPortNumber), component = b.word(at::kPortComponent);
      if (port >= traits_.ports) return value_status(0, status::kPort);
      if (component != 0) return value_status(0, status::kComponent);
      if (traits_.port_dir[port] == 1) return value_status(0, status::kPort);
      return value_status(inputs_[port], status::kOk);
    }
    case kWritePort: {
      const uint16_t port = b.word(at::kPortNumber), component = b.word(at::kPortComponent);
      if (port >= traits_.ports) return ack(status::kPort);
      if (component != 0) return ack(status::kComponent);
      if (traits_.port_dir[port] == 0) return ack(status::kPort);
      outputs_[port] = b.word(at::kPortValue);
      return ack(status::kOk);
    }
    case kScan:
      return start_scan(b);
    case kOutputScan:
      return start_output_scan(b);
    case kCounterInit:  // counts rising edges of the trigger line from 0
      if (b.word(at::kCounterNumber) != 0) return ack(status::kComponent);
      timers_.counter_config = b.word(at::kCounterConfig);
      timers_.counter_running = true;
      timers_.counter_value = 0;
      return ack(status::kOk);
    case kCounterRead:
      if (b.word(at::kCounterNumber) != 0) return fail(Shape::CounterStatus, status::kComponent);
      send(Reply{}.w32(timers_.counter_value).w16(status::kOk));
      return;
    case kCounterStop:  // the count stays readable
      if (b.word(at::kCounterNumber) != 0) return ack(status::kComponent);
      timers_.counter_running = false;
      return ack(status::kOk);
    case kIoReset:  // no reply; outputs low, timers stopped (the driver clears its image)
      outputs_.fill(0);
      timers_.counter_running = false;
      for (auto& s : timers_.synth) s.running = false;
      timers_.divider.running = false;
      last_error_ = 0;
      return;
    case kUserWrite: {
      const uint16_t address = b.word(at::kUserAddress), value = b.word(at::kUserValue);
      if (address > 63) return ack(status::kMemory);
      return ack(store([=](Nvm& n) { n.user[address] = value; }));
    }
    case kUserRead: {
      const uint16_t address = b.word(at::kUserAddress);
      if (address > 63) return value_status(0, status::kMemory);
      return value_status(nvm_.user[address], status::kOk);
    }
    case kSensorRead:
    case kSensorWrite: {  // sensor word: an index byte, the sensor number doubled
      const uint8_t index = b.byte(at::kSensorIndexByte), doubled = b.byte(at::kSensorDoubledByte);
      const bool bad = index > 7 || (doubled & 1) != 0;
      const unsigned sensor = doubled >> 1;
      if (cmd == kSensorRead) {
        if (bad) return value_status(0, status::kMemory);
        return value_status(nvm_.sensor[sensor][index], status::kOk);
      }
      if (bad) return ack(status::kMemory);
      const uint16_t value = b.word(at::kSensorValue);
      return ack(store([=](Nvm& n) { n.sensor[sensor][index] = value; }));
    }
    case kFirmwareRevision:  // byte 0, byte 1 unused
      send(Reply{.bytes = {revision_, 0}});
      return;
    case kStopWatchdog:
      timers_.watchdog_stopped = true;
      return ack(status::kOk);
    case kMultiscan:
      return start_multiscan(b);
    case kSynthStart: {
      const uint16_t channel = b.word(at::kSynthChannel);
      if (channel >= 2) return ack(status::kChannel);
      timers_.synth[channel] =
          TimerSettings::Synth{b.word(at::kSynthAux), b.mode(), b.dword(at::kSynthFrequency), true};
      return ack(status::kOk);
    }
    case kSynthStop: {
      const uint16_t channel = b.word(at::kSynthStopChannel);
      if (channel >= 2) return ack(status::kChannel);
      timers_.synth[channel].running = false;
      return ack(status::kOk);
    }
    case kRangeConversion:
      return single_range(b);
    case kLastError:  // selector 0 is the only register
      if (b.word(at::kErrorSelector) != 0) return value_status(0, status::kInvalidCommand);
      return value_status(last_error_, status::kOk);
    case kDividerStart: {
      // A zero divider or prescaler stands for no frequency the clock can make.
      const uint16_t divider = b.word(at::kDividerCount), prescaler = b.word(at::kDividerPrescaler);
      const bool usable = divider != 0 && prescaler != 0;
      timers_.divider = TimerSettings::Divider{b.word(at::kDividerGenerator), divider, prescaler,
                                               b.mode(), usable};
      return ack(usable ? status::kOk : status::kFrequency);
    }
    case kPotWrite:
      return pot_write(static_cast<uint8_t>(b.word(at::kPotInstruction) & 0xFF),
                       b.word(at::kPotData));
    case kPotRead: {
      uint16_t value = 0;
      const uint16_t st = pot_read(static_cast<uint8_t>(b.word(at::kPotInstruction) & 0xFF), value);
      return value_status(value, st);
    }
    default:
      return fail(Shape::Ack, status::kInvalidCommand);
  }
}

// ---------------------------------------------------------------- analog input

uint16_t FirmwareModel::channel_limit(uint16_t mode_word) const {
  return (mode_word & mode::kDifferential) ? traits_.channels / 2 : traits_.channels;
}

uint16_t FirmwareModel::check_gains(const Block& b, bool low_byte_only) const {
  // pimsa carries 16 gain words but has 8 channels: only those are read.
  const size_t entries = std::min<size_t>(kGainWordCount, traits_.channels);
  for (size_t i = 0; i < entries; ++i) {
    const uint16_t g = low_byte_only ? b.gain(i) & 0xFF : b.gain(i);
    if (g >= traits_.gain_codes) return status::kGain;
  }
  return status::kOk;
}

double FirmwareModel::loop_volts(int channel) const {
  const Signal& s = signals_[channel];
  return s.kind == Signal::Kind::Loopback
             ? output_code_to_volts(traits_, analog_out_[s.loop_output & 1])
             : 0.0;
}

double FirmwareModel::pot_shift(int channel) const {
  // The trimming potentiometers shift the inputs the calibration measures:
  // pot 0 channel 1, pot 1 channel 0 (wired the other way round, so that
  // 0xE0 and 0x61 both raise the reading).
  if (channel == 1) return (pot_[0] - kPotMiddle) * kPotStepVolts;
  if (channel == 0) return -((pot_[1] - kPotMiddle) * kPotStepVolts);
  return 0.0;
}

double FirmwareModel::input_volts(int channel, double t) {
  return signal_volts(signals_[channel], t, loop_volts(channel), noise_) + pot_shift(channel);
}

uint16_t FirmwareModel::convert(int channel, double divisor, uint16_t mode_word, double t) {
  return volts_to_code(traits_, input_volts(channel, t), divisor, mode_word & mode::kDifferential);
}

void FirmwareModel::single_range(const Block& b) {
  const uint16_t first = b.word(at::kFirstChannel), count = b.word(at::kChannelCount),
                 limit = channel_limit(b.mode());
  uint16_t st = status::kOk;
  if (first >= limit)
    st = status::kChannel;
  else if (count == 0 || count > limit || first + count > traits_.scan_channel_span)
    st = status::kCount;
  else
    st = check_gains(b, false);
  Reply r;
  // A refused range still answers with the length asked when that length
  // is a sane one, so the host reads the status instead of timing out.
  const bool sized = count >= 1 && count <= traits_.channels;
  if (st == status::kOk || sized) {
    const double t = now_s();
    for (uint16_t i = 0; i < count; ++i) {
      const uint16_t ch = static_cast<uint16_t>(first + i);
      r.w16(st == status::kOk ? convert(ch, traits_.gain_divisors[b.gain(ch)], b.mode(), t) : 0);
    }
  }
  note(st);
  send(r.w16(st));
}

// ---------------------------------------------------------------- potentiometers

void FirmwareModel::pot_write(uint8_t instruction, uint16_t data) {
  const unsigned op = instruction >> 4, arg = instruction & 0xF;
  const bool pot_arg = arg <= 1;
  const bool set_arg = arg >= 2 && arg <= 5;  // 2/3 saved set 0, 4/5 saved set 2
  uint16_t st = status::kOk;
  if (instruction == 0x00 || instruction == 0x80) {
    // Start and end of a procedure: nothing to do in the model.
  } else if ((op == 0xE || op == 0x6) && pot_arg) {
    const int next = pot_[arg] + (op == 0xE ? 1 : -1);
    pot_[arg] = static_cast<uint8_t>(std::clamp(next, 0, 255));
  } else if (op == 0x2 && pot_arg) {
    // Setting reached: the wiper is stored and comes back at power-up.
    st = store([&](Nvm& n) { n.pot[arg] = pot_[arg]; });
  } else if (op == 0xA && pot_arg) {
    pot_latch_ = pot_[arg];
  } else if (op == 0x3 && set_arg) {
    if (data > 255)
      st = status::kParameter;
    else
      st = store(
          [&](Nvm& n) { n.saved[(arg - 2) / 2][(arg - 2) % 2] = static_cast<uint8_t>(data); });
  } else if (op == 0x9 && set_arg) {
    pot_latch_ = nvm_.saved[(arg - 2) / 2][(arg - 2) % 2];
  } else if (op == 0xB && pot_arg) {
    if (data > 255)
      st = status::kParameter;
    else
      pot_[arg] = static_cast<uint8_t>(data);
  } else {
    st = status::kInvalidCommand;
  }
  ack(st);
}

uint16_t FirmwareModel::pot_read(uint8_t instruction, uint16_t& value) {
  const unsigned op = instruction >> 4, arg = instruction & 0xF;
  if (instruction == 0x00) {
    value = pot_latch_;
    return status::kOk;
  }
  if ((op == 0xA && arg <= 1) || (op == 0x9 && arg >= 2 && arg <= 5)) {
    // A read that names its source answers at once.
    value = op == 0xA ? pot_[arg] : nvm_.saved[(arg - 2) / 2][(arg - 2) % 2];
    pot_latch_ = value;
    return status::kOk;
  }
  return status::kInvalidCommand;
}

}  // namespace fw
}  // namespace vsim
