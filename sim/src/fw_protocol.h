// The board protocol as the firmware model reads it. Kept apart from the
// driver's own header on purpose: the model is the independent reading that
// catches a driver misplacing a value, so this file never includes the
// driver's. tests/protocol compares the two tables entry by entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fw_board.h"  // the mode word's bits

namespace vsim::fw::wire {

// Control requests.
enum Request : uint8_t {
  kCommandRequest = 0xB0,  // data stage: one command block
  kAbortRequest = 0xB1,    // no data stage: a running scan ends
  kGetStatusRequest = 0,   // standard; an endpoint's halt bit, 2 bytes
};
constexpr size_t kGetStatusReply = 2;

// Endpoint addresses the transport serves.
constexpr uint8_t kEndpointIn = 0x86;   // replies and samples
constexpr uint8_t kEndpointOut = 0x02;  // output scan samples

// Command block: big-endian words at byte offsets.
constexpr size_t kBlockSize = 60;
constexpr size_t kNumberAt = 0;
constexpr size_t kModeAt = 52;
constexpr size_t kGainsAt = 12;  // one word per channel
constexpr size_t kGainWordCount = 16;

// Reply lengths shared by many commands.
constexpr size_t kAckReply = 2;       // status word of a write-type command
constexpr size_t kStatusReply = 2;    // status word ending a range, scan or output scan
constexpr size_t kValueStatus = 4;    // a word and a status word
constexpr size_t kCounterReply = 6;   // 32-bit count and a status word
constexpr size_t kIdReply = 2;        // the identifier alone
constexpr size_t kRevisionReply = 2;  // revision byte, unused byte
constexpr size_t kCodeBytes = 2;      // one code of a range reply

// Command numbers.
enum Command : uint16_t {
  kReadId = 0,
  kWriteId = 1,
  kSingleConversion = 3,
  kAnalogOutput = 4,
  kReadPort = 10,
  kWritePort = 11,
  kScan = 12,
  kOutputScan = 15,
  kCounterInit = 16,
  kCounterRead = 17,
  kCounterStop = 18,
  kIoReset = 20,
  kUserWrite = 21,
  kUserRead = 22,
  kSensorRead = 23,
  kSensorWrite = 24,
  kFirmwareRevision = 30,
  kStopWatchdog = 32,
  kMultiscan = 33,
  kSynthStart = 34,
  kSynthStop = 35,
  kRangeConversion = 36,
  kLastError = 37,
  kDividerStart = 38,
  kPotWrite = 39,
  kPotRead = 40,
};

// Where each command's parameters sit (byte offsets of big-endian words,
// or of single bytes where noted).
namespace at {
// Identifier, analog output, ports, user and sensor memory.
constexpr size_t kIdWord = 2;
constexpr size_t kOutputCode = 2, kOutputChannel = 8;
constexpr size_t kConversionChannel = 8, kConversionGain = 12;
constexpr size_t kPortValue = 2, kPortNumber = 4, kPortComponent = 6;
constexpr size_t kUserValue = 2, kUserAddress = 4;
constexpr size_t kSensorValue = 2, kSensorIndexByte = 4, kSensorDoubledByte = 5;
// Range conversion and every scan: first channel and count.
constexpr size_t kFirstChannel = 8, kChannelCount = 10;
// Scans: 32-bit scan (or point) count and rate, high word first.
constexpr size_t kScanCount = 44, kScanRate = 48;
// Counter, generators.
constexpr size_t kCounterConfig = 2, kCounterNumber = 6;
constexpr size_t kSynthAux = 2, kSynthChannel = 8, kSynthFrequency = 48, kSynthStopChannel = 6;
constexpr size_t kDividerGenerator = 6, kDividerCount = 48, kDividerPrescaler = 50;
// Potentiometers and the last-error selector.
constexpr size_t kPotData = 2, kPotInstruction = 4;
constexpr size_t kErrorSelector = 2;
constexpr size_t kIoResetParam = 2;
}  // namespace at

// The same values under the names the comparison test uses.
struct Entry {
  std::string_view name;
  uint32_t value;
};

// clang-format off
inline constexpr Entry kTable[] = {
    {"request.command", kCommandRequest},
    {"request.abort", kAbortRequest},
    {"request.get_status", kGetStatusRequest},
    {"request.get_status.reply", kGetStatusReply},
    {"endpoint.bulk_in", kEndpointIn},
    {"endpoint.bulk_out", kEndpointOut},
    {"block.bytes", kBlockSize},
    {"block.command", kNumberAt},
    {"block.mode", kModeAt},
    {"block.gains", kGainsAt},
    {"block.gain_entries", kGainWordCount},
    {"reply.ack", kAckReply},
    {"reply.status_word", kStatusReply},
    {"reply.value", kValueStatus},
    {"mode.scan", mode::kScan},
    {"mode.period_input", mode::kPeriodInput},
    {"mode.background", mode::kBackground},
    {"mode.differential", mode::kDifferential},

    {"read_id", kReadId},
    {"read_id.reply", kIdReply},
    {"write_id", kWriteId},
    {"write_id.id", at::kIdWord},
    {"single_conversion", kSingleConversion},
    {"single_conversion.channel", at::kConversionChannel},
    {"single_conversion.gain", at::kConversionGain},
    {"single_conversion.reply", kValueStatus},
    {"analog_output", kAnalogOutput},
    {"analog_output.code", at::kOutputCode},
    {"analog_output.channel", at::kOutputChannel},
    {"read_port", kReadPort},
    {"read_port.port", at::kPortNumber},
    {"read_port.component", at::kPortComponent},
    {"read_port.reply", kValueStatus},
    {"write_port", kWritePort},
    {"write_port.value", at::kPortValue},
    {"write_port.port", at::kPortNumber},
    {"write_port.component", at::kPortComponent},
    {"scan", kScan},
    {"scan.first", at::kFirstChannel},
    {"scan.count", at::kChannelCount},
    {"scan.scans_high", at::kScanCount},
    {"scan.scans_low", at::kScanCount + 2},
    {"scan.rate_high", at::kScanRate},
    {"scan.rate_low", at::kScanRate + 2},
    {"output_scan", kOutputScan},
    {"output_scan.first", at::kFirstChannel},
    {"output_scan.count", at::kChannelCount},
    {"output_scan.points_high", at::kScanCount},
    {"output_scan.points_low", at::kScanCount + 2},
    {"output_scan.rate_high", at::kScanRate},
    {"output_scan.rate_low", at::kScanRate + 2},
    {"counter_init", kCounterInit},
    {"counter_init.config", at::kCounterConfig},
    {"counter_init.counter", at::kCounterNumber},
    {"counter_read", kCounterRead},
    {"counter_read.counter", at::kCounterNumber},
    {"counter_read.reply", kCounterReply},
    {"counter_stop", kCounterStop},
    {"counter_stop.counter", at::kCounterNumber},
    {"io_reset", kIoReset},
    {"io_reset.param", at::kIoResetParam},
    {"user_write", kUserWrite},
    {"user_write.value", at::kUserValue},
    {"user_write.address", at::kUserAddress},
    {"user_read", kUserRead},
    {"user_read.address", at::kUserAddress},
    {"user_read.reply", kValueStatus},
    {"sensor_read", kSensorRead},
    {"sensor_read.index", at::kSensorIndexByte},
    {"sensor_read.sensor", at::kSensorDoubledByte},
    {"sensor_read.reply", kValueStatus},
    {"sensor_write", kSensorWrite},
    {"sensor_write.value", at::kSensorValue},
    {"sensor_write.index", at::kSensorIndexByte},
    {"sensor_write.sensor", at::kSensorDoubledByte},
    {"firmware_revision", kFirmwareRevision},
    {"firmware_revision.reply", kRevisionReply},
    {"stop_watchdog", kStopWatchdog},
    {"multiscan", kMultiscan},
    {"multiscan.first", at::kFirstChannel},
    {"multiscan.count", at::kChannelCount},
    {"multiscan.scans_high", at::kScanCount},
    {"multiscan.scans_low", at::kScanCount + 2},
    {"multiscan.rate_high", at::kScanRate},
    {"multiscan.rate_low", at::kScanRate + 2},
    {"synth_start", kSynthStart},
    {"synth_start.aux", at::kSynthAux},
    {"synth_start.channel", at::kSynthChannel},
    {"synth_start.word_high", at::kSynthFrequency},
    {"synth_start.word_low", at::kSynthFrequency + 2},
    {"synth_stop", kSynthStop},
    {"synth_stop.channel", at::kSynthStopChannel},
    {"range_conversion", kRangeConversion},
    {"range_conversion.first", at::kFirstChannel},
    {"range_conversion.count", at::kChannelCount},
    {"range_conversion.reply_per_channel", kCodeBytes},
    {"last_error", kLastError},
    {"last_error.selector", at::kErrorSelector},
    {"last_error.reply", kValueStatus},
    {"divider_start", kDividerStart},
    {"divider_start.generator", at::kDividerGenerator},
    {"divider_start.divider", at::kDividerCount},
    {"divider_start.prescaler", at::kDividerPrescaler},
    {"pot_write", kPotWrite},
    {"pot_write.data", at::kPotData},
    {"pot_write.instruction", at::kPotInstruction},
    {"pot_read", kPotRead},
    {"pot_read.instruction", at::kPotInstruction},
    {"pot_read.reply", kValueStatus},
};
// clang-format on

}  // namespace vsim::fw::wire
