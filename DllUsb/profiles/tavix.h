// Board profile: Tavix-M1 (board type 300). Every constant that sets this
// model apart from the others of the family; all profile headers define the
// same names so that the driver reads a value instead of testing the model.
#pragma once

#include <array>
#include <cstdint>

namespace profile {

// ---------------------------------------------------------------- identity
inline constexpr const char* kName = "tavix";
inline constexpr uint16_t kBoardType = 300;
inline constexpr const char* kLibraryBaseName = "tavix";       // file name without extension
inline constexpr const char* kLibraryTableName = "tavix.dll";  // as in the identity table
inline constexpr const char* kDeviceGuid = "{E2FA216A-9186-4110-83ED-E4EB506C108C}";
inline constexpr const char* kLibraryLockName = "SEM_tavix";
inline constexpr int16_t kLibraryRevision = 101;  // Vtltool_rev
inline constexpr const char* kDisplayName = "Tavix-M1";
inline constexpr uint16_t kEventBoardType = 300;  // handed to event callbacks

// ---------------------------------------------------------------- configuration defaults
inline constexpr int16_t kAdResolution = 16;
inline constexpr int16_t kAdChannels = 16;
inline constexpr float kAdFullScale = 10.0f;
inline constexpr int16_t kAdRangeDefault = 1;
inline constexpr int16_t kGainCodeCount = 4;
// Gain divisor by gain code (Ain, Ainf, scans).
inline constexpr std::array<float, kGainCodeCount> kGainDivisors = {1.0f, 2.0f, 4.0f, 8.0f};
inline constexpr int16_t kDaChannels = 2;
inline constexpr float kDaFullScale = 5.0f;
inline constexpr int16_t kDaRangeDefault = 1;
inline constexpr int16_t kDaResolution = 16;
inline constexpr int16_t kPortCount = 1;
// 0 input only, 1 output only, 3 both.
inline constexpr std::array<int16_t, kPortCount> kPortDirections = {3};
inline constexpr int16_t kComponentCount = 1;

// ---------------------------------------------------------------- analog input
// Channel count L of single conversions and Ainscan/Ainfscan checks:
// channels 0..L-1; the second value applies with mode bit 0x4000.
inline constexpr uint16_t kSingleChannels = 16;
inline constexpr uint16_t kSingleChannelsDiff = 8;
// Ainscan: firstChannel + channelCount may not pass this.
inline constexpr uint16_t kScanChannelSpan = 16;
// Without mode bit 0x4000 the inputs are single-ended: own rule, no gain division.
inline constexpr bool kSingleEndedConversion = false;
// Mode bit 0x1000 in float scans: last channel is a period input (10000 / code).
inline constexpr bool kPeriodChannel = false;

// ---------------------------------------------------------------- scans
inline constexpr uint32_t kScanMinFrequency = 1;
inline constexpr uint32_t kScanMaxAggregate = 250000;  // frequency x channels
// Scan checks: gain entries 0..n-1 must be below kGainCodeCount.
inline constexpr uint16_t kScanGainEntriesChecked = 16;
// Above this aggregate rate Ainfscan and Ainfscan_buff convert every channel
// with gain entry 0 when kFastScanGainEntry0 is set.
inline constexpr uint32_t kFastScanGainThreshold = 18000;
inline constexpr bool kFastScanGainEntry0 = true;

// Multiscan channel rule.
inline constexpr bool kMultiscanChecksChannels =
    false;  // false: only first + count <= kMultiscanMaxEnd
inline constexpr uint16_t kMultiscanChannelLimit = 17;      // firstChannel < limit, count <= limit
inline constexpr uint16_t kMultiscanChannelLimitDiff = 17;  // the same with mode bit 0x4000
inline constexpr uint16_t kMultiscanMinCount = 1;
inline constexpr uint16_t kMultiscanMaxEnd = 17;      // firstChannel + channelCount
inline constexpr bool kMultiscanChecksGains = false;  // low byte of each gain entry <= 3
// Subtracted from the channel count for the rate check and the command block.
inline constexpr uint16_t kMultiscanExtraChannels = 0;

// ---------------------------------------------------------------- acquisition engine
// After StopScan's stop request a short bulk transfer is delivered and a
// zero-length one ends the scan with 0; otherwise a short transfer ends it with 46.
inline constexpr bool kShortTransferEndsOnStop = true;
inline constexpr bool kStopScanSetsStopRequest = true;

// ---------------------------------------------------------------- triggers, full scales
inline constexpr uint16_t kTriggerPort = 0;
inline constexpr uint16_t kTriggerBit = 9;
inline constexpr uint16_t kTriggerMask = uint16_t(1u << kTriggerBit);
inline constexpr uint16_t kAdFullScaleIndexLimit = 16;  // index < limit
inline constexpr uint16_t kDaFullScaleIndexLimit = 2;

// ---------------------------------------------------------------- analog output
inline constexpr unsigned kAoutCodeShift = 0;  // logical right shift of the 16-bit code
inline constexpr uint32_t kAoutScanMinRate = 1;
inline constexpr uint32_t kAoutScanMaxRate = 900;
inline constexpr uint32_t kAoutfscanOffset = 32768;  // added after truncation, low 16 bits kept
inline constexpr unsigned kAoutfscanShift = 0;       // then shifted right
// The acknowledgement is read when the firmware revision is above this (-1: always).
inline constexpr int kAckFirmwareAbove = -1;

// ---------------------------------------------------------------- export set
inline constexpr bool kHasCaptEep = true;      // Capt_ReadEep, Capt_WriteEep
inline constexpr bool kHasCalibration = true;  // Calibrage_An, Read_Pot, Write_Pot
inline constexpr bool kHasGenerators = true;   // Ginit, Gs_init, Gs_stop
inline constexpr bool kHasMultifscan = true;   // Multifscan, Multifscan_buff
inline constexpr bool kHasMultiscan = true;    // Multiscan, Multiscan_buff
inline constexpr int kExportCount = 70;

}  // namespace profile
