// The status code space shared by the driver libraries and the loader:
// 0 success, positive errors, negative warnings. Drivers return codes as
// int16_t; everything that hands one on widens it by sign extension.
#pragma once

#include <cstdint>
#include <span>

namespace vtl {

struct StatusEntry {
  int32_t code;
  const char* message;
};

inline constexpr const char* kUnlistedStatusMessage = "ERREUR Non Listee dans Vtltool.h";

// French message of `code`, compared as signed (65501 is not -35). Never null;
// the text is constant and lives as long as the program.
const char* status_message(int32_t code);
// Every listed code, sorted by code.
std::span<const StatusEntry> status_table();

// Names of the codes the libraries of this system raise themselves.
namespace status {
inline constexpr int16_t kOk = 0;
inline constexpr int16_t kTimeout = -35;              // transfer did not complete in time
inline constexpr int16_t kNotImplemented = -31;       // export kept for the common interface
inline constexpr int16_t kF10Break = -3;
inline constexpr int16_t kEscape = -1;
inline constexpr int16_t kNotInitialised = 1;
inline constexpr int16_t kWrongBoardType = 2;
inline constexpr int16_t kIoProblem = 4;
inline constexpr int16_t kBadChannel = 5;
inline constexpr int16_t kBadChannelCount = 6;
inline constexpr int16_t kBadGain = 9;
inline constexpr int16_t kBadFrequency = 12;
inline constexpr int16_t kUnknownMode = 15;
inline constexpr int16_t kMemoryRange = 19;
inline constexpr int16_t kDataLost = 24;
inline constexpr int16_t kAllocFailed = 27;
inline constexpr int16_t kTimerUnavailable = 29;
inline constexpr int16_t kNoDevice = 30;
inline constexpr int16_t kIoctlFailed = 43;
inline constexpr int16_t kVendorRequestIo = 45;
inline constexpr int16_t kBulkReadIo = 46;
inline constexpr int16_t kBulkWriteIo = 47;
inline constexpr int16_t kBadBoardNumber = 50;
inline constexpr int16_t kBadParameter = 51;
inline constexpr int16_t kBadAddress = 52;             // device not open
inline constexpr int16_t kBadLine = 55;
inline constexpr int16_t kBadPort = 60;
inline constexpr int16_t kBadComponent = 62;
inline constexpr int16_t kThreadCreateFailed = 81;
inline constexpr int16_t kBadBufferSize = 90;
inline constexpr int16_t kCalibrationFailed = 95;
inline constexpr int16_t kDllInitFailed = 101;
inline constexpr int16_t kInternalBug = 200;
inline constexpr int16_t kHandleProblem = 201;
inline constexpr int16_t kStationLocked = 202;
inline constexpr int16_t kSemaphoreCreateFailed = 204;
inline constexpr int16_t kSemaphoreWaitFailed = 206;
inline constexpr int16_t kInvalidSemaphore = 208;
inline constexpr int16_t kThreadDied = 210;
inline constexpr int16_t kWrongCallOrder = 212;
inline constexpr int16_t kFunctionMissing = 213;      // bound library lacks the export
}  // namespace status

}  // namespace vtl
