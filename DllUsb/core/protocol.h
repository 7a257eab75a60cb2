// The board protocol as the driver speaks it: the vendor requests, the
// command block, the bulk endpoints and the length of every reply. Every
// number the driver puts on the wire or expects from it is named here.
//
// The simulator's firmware model keeps a table of its own
// (sim/src/fw_protocol.h), written apart on purpose: tests/protocol compares
// the two entry by entry, so a value changed on one side alone fails there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vantrel/driver.h>  // the mode word's bits
#include <vantrel/usbkit_endpoints.h>

namespace drv::protocol {

// ------------------------------------------------------------ requests
// Vendor request whose data stage is one command block.
inline constexpr uint8_t kRequestCommand = 0xB0;
// Vendor request without data stage: ends a running scan.
inline constexpr uint8_t kRequestAbort = 0xB1;
// The standard request of the halt query (recipient endpoint, 2 bytes back).
inline constexpr uint8_t kRequestGetStatus = 0;
inline constexpr uint32_t kGetStatusBytes = 2;

// ------------------------------------------------------------ endpoints
// The kit finds a board by these two addresses, so they are the kit's.
inline constexpr uint8_t kBulkIn = usbkit::boards::kBulkInAddress;    // replies, samples
inline constexpr uint8_t kBulkOut = usbkit::boards::kBulkOutAddress;  // output scan samples

// ------------------------------------------------------------ command block
// Thirty big-endian words; word 0 is the command number, bytes a command
// does not name are zero.
inline constexpr size_t kBlockBytes = 60;
inline constexpr size_t kCommandNumber = 0;
// The caller's mode word, passed through unchanged by the commands that take one.
inline constexpr size_t kModeWord = 52;
// Gain codes of the range and scan commands: one word per channel from byte 12.
inline constexpr size_t kGainWords = 12;
inline constexpr size_t kGainEntries = 16;

// The command acknowledgement a write-type command is answered with (when
// the board sends one): one little-endian status word.
inline constexpr uint32_t kAckBytes = 2;
// The status word that ends a range reply, a blocking scan's data and an
// output scan (the end-of-scan report).
inline constexpr uint32_t kStatusWordBytes = 2;
// The reply of the commands that read one word: the word, a status word.
inline constexpr uint32_t kValueReply = 4;

// ------------------------------------------------------------ commands
// Each: its number, the byte offset of each parameter word, and kReply, the
// bytes it answers with on bulk IN (write-type commands answer with the
// acknowledgement instead; kReply is then absent).
struct ReadId {
  static constexpr uint16_t kNumber = 0;
  static constexpr uint32_t kReply = 2;  // the identifier
};
struct WriteId {
  static constexpr uint16_t kNumber = 1;
  static constexpr size_t kId = 2;
};
struct SingleConversion {
  static constexpr uint16_t kNumber = 3;
  static constexpr size_t kChannel = 8, kGain = 12;
  static constexpr uint32_t kReply = kValueReply;  // the code
};
struct AnalogOutput {
  static constexpr uint16_t kNumber = 4;
  static constexpr size_t kCode = 2, kChannel = 8;
};
struct ReadPort {
  static constexpr uint16_t kNumber = 10;
  static constexpr size_t kPort = 4, kComponent = 6;
  static constexpr uint32_t kReply = kValueReply;
};
struct WritePort {
  static constexpr uint16_t kNumber = 11;
  static constexpr size_t kValue = 2, kPort = 4, kComponent = 6;
};
// The two scan commands share their layout: 32-bit scan count and rate as
// two words, high first. A blocking scan's data ends with a status word.
struct ScanLayout {
  static constexpr size_t kFirst = 8, kCount = 10, kScansHigh = 44, kScansLow = 46, kRateHigh = 48,
                          kRateLow = 50;
};
struct Scan : ScanLayout {
  static constexpr uint16_t kNumber = 12;
};
struct OutputScan {
  static constexpr uint16_t kNumber = 15;
  static constexpr size_t kFirst = 8, kCount = 10, kPointsHigh = 44, kPointsLow = 46,
                          kRateHigh = 48, kRateLow = 50;
};
struct CounterInit {
  static constexpr uint16_t kNumber = 16;
  static constexpr size_t kConfig = 2, kCounter = 6;
};
struct CounterRead {
  static constexpr uint16_t kNumber = 17;
  static constexpr size_t kCounter = 6;
  static constexpr uint32_t kReply = 6;  // 32-bit count, status word
};
struct CounterStop {
  static constexpr uint16_t kNumber = 18;
  static constexpr size_t kCounter = 6;
};
// No reply and no acknowledgement.
struct IoReset {
  static constexpr uint16_t kNumber = 20;
  static constexpr size_t kParam = 2;
};
struct UserWrite {
  static constexpr uint16_t kNumber = 21;
  static constexpr size_t kValue = 2, kAddress = 4;
};
struct UserRead {
  static constexpr uint16_t kNumber = 22;
  static constexpr size_t kAddress = 4;
  static constexpr uint32_t kReply = kValueReply;
};
// Sensor memory: word index in byte kIndex, sensor number doubled in kSensor.
struct SensorRead {
  static constexpr uint16_t kNumber = 23;
  static constexpr size_t kIndex = 4, kSensor = 5;
  static constexpr uint32_t kReply = kValueReply;
};
struct SensorWrite {
  static constexpr uint16_t kNumber = 24;
  static constexpr size_t kValue = 2, kIndex = 4, kSensor = 5;
};
struct FirmwareRevision {
  static constexpr uint16_t kNumber = 30;
  static constexpr uint32_t kReply = 2;  // revision byte, unused byte
};
struct StopWatchdog {
  static constexpr uint16_t kNumber = 32;
};
// The multi-position scan of the boards that have one.
struct Multiscan : ScanLayout {
  static constexpr uint16_t kNumber = 33;
};
// Synthesised generator: frequency word as two words, high first.
struct SynthStart {
  static constexpr uint16_t kNumber = 34;
  static constexpr size_t kAux = 2, kChannel = 8, kWordHigh = 48, kWordLow = 50;
};
struct SynthStop {
  static constexpr uint16_t kNumber = 35;
  static constexpr size_t kChannel = 6;
};
// Reply: one code per channel, then a status word.
struct RangeConversion {
  static constexpr uint16_t kNumber = 36;
  static constexpr size_t kFirst = 8, kCount = 10;
  static constexpr uint32_t kReplyPerChannel = 2;
};
struct LastError {
  static constexpr uint16_t kNumber = 37;
  static constexpr size_t kSelector = 2;
  static constexpr uint32_t kReply = kValueReply;  // the board's last error
};
struct DividerStart {
  static constexpr uint16_t kNumber = 38;
  static constexpr size_t kGenerator = 6, kDivider = 48, kPrescaler = 50;
};
struct PotWrite {
  static constexpr uint16_t kNumber = 39;
  static constexpr size_t kData = 2, kInstruction = 4;
};
struct PotRead {
  static constexpr uint16_t kNumber = 40;
  static constexpr size_t kInstruction = 4;
  static constexpr uint32_t kReply = kValueReply;
};

// ------------------------------------------------------------ the table
// Every value above under a stable name, for the comparison with the
// simulator's table. A new constant gets its row here.
struct Entry {
  std::string_view name;
  uint32_t value;
};

// clang-format off
inline constexpr Entry kTable[] = {
    {"request.command", kRequestCommand},
    {"request.abort", kRequestAbort},
    {"request.get_status", kRequestGetStatus},
    {"request.get_status.reply", kGetStatusBytes},
    {"endpoint.bulk_in", kBulkIn},
    {"endpoint.bulk_out", kBulkOut},
    {"block.bytes", kBlockBytes},
    {"block.command", kCommandNumber},
    {"block.mode", kModeWord},
    {"block.gains", kGainWords},
    {"block.gain_entries", kGainEntries},
    {"reply.ack", kAckBytes},
    {"reply.status_word", kStatusWordBytes},
    {"reply.value", kValueReply},
    // The mode word's bits the board acts on (the callers' names).
    {"mode.scan", vtl::mode::kModeScan},
    {"mode.period_input", vtl::mode::kModePeriod},
    {"mode.background", vtl::mode::kModeBackground},
    {"mode.differential", vtl::mode::kModeDifferential},

    {"read_id", ReadId::kNumber},
    {"read_id.reply", ReadId::kReply},
    {"write_id", WriteId::kNumber},
    {"write_id.id", WriteId::kId},
    {"single_conversion", SingleConversion::kNumber},
    {"single_conversion.channel", SingleConversion::kChannel},
    {"single_conversion.gain", SingleConversion::kGain},
    {"single_conversion.reply", SingleConversion::kReply},
    {"analog_output", AnalogOutput::kNumber},
    {"analog_output.code", AnalogOutput::kCode},
    {"analog_output.channel", AnalogOutput::kChannel},
    {"read_port", ReadPort::kNumber},
    {"read_port.port", ReadPort::kPort},
    {"read_port.component", ReadPort::kComponent},
    {"read_port.reply", ReadPort::kReply},
    {"write_port", WritePort::kNumber},
    {"write_port.value", WritePort::kValue},
    {"write_port.port", WritePort::kPort},
    {"write_port.component", WritePort::kComponent},
    {"scan", Scan::kNumber},
    {"scan.first", Scan::kFirst},
    {"scan.count", Scan::kCount},
    {"scan.scans_high", Scan::kScansHigh},
    {"scan.scans_low", Scan::kScansLow},
    {"scan.rate_high", Scan::kRateHigh},
    {"scan.rate_low", Scan::kRateLow},
    {"output_scan", OutputScan::kNumber},
    {"output_scan.first", OutputScan::kFirst},
    {"output_scan.count", OutputScan::kCount},
    {"output_scan.points_high", OutputScan::kPointsHigh},
    {"output_scan.points_low", OutputScan::kPointsLow},
    {"output_scan.rate_high", OutputScan::kRateHigh},
    {"output_scan.rate_low", OutputScan::kRateLow},
    {"counter_init", CounterInit::kNumber},
    {"counter_init.config", CounterInit::kConfig},
    {"counter_init.counter", CounterInit::kCounter},
    {"counter_read", CounterRead::kNumber},
    {"counter_read.counter", CounterRead::kCounter},
    {"counter_read.reply", CounterRead::kReply},
    {"counter_stop", CounterStop::kNumber},
    {"counter_stop.counter", CounterStop::kCounter},
    {"io_reset", IoReset::kNumber},
    {"io_reset.param", IoReset::kParam},
    {"user_write", UserWrite::kNumber},
    {"user_write.value", UserWrite::kValue},
    {"user_write.address", UserWrite::kAddress},
    {"user_read", UserRead::kNumber},
    {"user_read.address", UserRead::kAddress},
    {"user_read.reply", UserRead::kReply},
    {"sensor_read", SensorRead::kNumber},
    {"sensor_read.index", SensorRead::kIndex},
    {"sensor_read.sensor", SensorRead::kSensor},
    {"sensor_read.reply", SensorRead::kReply},
    {"sensor_write", SensorWrite::kNumber},
    {"sensor_write.value", SensorWrite::kValue},
    {"sensor_write.index", SensorWrite::kIndex},
    {"sensor_write.sensor", SensorWrite::kSensor},
    {"firmware_revision", FirmwareRevision::kNumber},
    {"firmware_revision.reply", FirmwareRevision::kReply},
    {"stop_watchdog", StopWatchdog::kNumber},
    {"multiscan", Multiscan::kNumber},
    {"multiscan.first", Multiscan::kFirst},
    {"multiscan.count", Multiscan::kCount},
    {"multiscan.scans_high", Multiscan::kScansHigh},
    {"multiscan.scans_low", Multiscan::kScansLow},
    {"multiscan.rate_high", Multiscan::kRateHigh},
    {"multiscan.rate_low", Multiscan::kRateLow},
    {"synth_start", SynthStart::kNumber},
    {"synth_start.aux", SynthStart::kAux},
    {"synth_start.channel", SynthStart::kChannel},
    {"synth_start.word_high", SynthStart::kWordHigh},
    {"synth_start.word_low", SynthStart::kWordLow},
    {"synth_stop", SynthStop::kNumber},
    {"synth_stop.channel", SynthStop::kChannel},
    {"range_conversion", RangeConversion::kNumber},
    {"range_conversion.first", RangeConversion::kFirst},
    {"range_conversion.count", RangeConversion::kCount},
    {"range_conversion.reply_per_channel", RangeConversion::kReplyPerChannel},
    {"last_error", LastError::kNumber},
    {"last_error.selector", LastError::kSelector},
    {"last_error.reply", LastError::kReply},
    {"divider_start", DividerStart::kNumber},
    {"divider_start.generator", DividerStart::kGenerator},
    {"divider_start.divider", DividerStart::kDivider},
    {"divider_start.prescaler", DividerStart::kPrescaler},
    {"pot_write", PotWrite::kNumber},
    {"pot_write.data", PotWrite::kData},
    {"pot_write.instruction", PotWrite::kInstruction},
    {"pot_read", PotRead::kNumber},
    {"pot_read.instruction", PotRead::kInstruction},
    {"pot_read.reply", PotRead::kReply},
};
// clang-format on

}  // namespace drv::protocol
