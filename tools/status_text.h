// Status texts for the tool's messages: the system's French text, trailing
// spaces trimmed for a terminal, and a short English reading of each code
// the libraries raise.
#pragma once
#include <cstdint>
#include <string>

#include <vantrel/common/status.h>

namespace tool {
// Only trailing spaces go; leading and inner ones stay. The empty test comes first because back()
// must not be called on an empty string, which is what a text made only of spaces becomes.
inline std::string status_text(int16_t status) {
  std::string s = vtl::status_message(status);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Returns string literals, so the pointer stays valid for the whole run and the caller frees
// nothing. status_message in tool_util.cpp falls back on this reading when its caller supplies no
// English of its own.
inline const char* status_english(int16_t status) {
  // The labels must have distinct values, or the switch does not compile. A constant added to the
  // status header without a case here still gets a text, but only the general one from the default
  // branch.
  switch (status) {
    case vtl::status::kTimeout:
      return "USB transfer timed out";
    case vtl::status::kNotImplemented:
      return "function not available on this board family";
    // cmd_wave also meets this code after Ctrl-C or SIGTERM, because an interruption is passed to
    // the driver as F10; it then prints its own message instead of this one.
    case vtl::status::kF10Break:
      return "stopped by F10";
    case vtl::status::kEscape:
      return "stopped by Escape";
    case vtl::status::kOk:
      return "no error";
    case vtl::status::kNotInitialised:
      return "board not initialised";
    case vtl::status::kWrongBoardType:
      return "board type not served by this library";
    case vtl::status::kIoProblem:
      return "board did not answer the reset";
    case vtl::status::kBadChannel:
      return "channel number out of range";
    case vtl::status::kBadChannelCount:
      return "channel count out of range";
    case vtl::status::kBadGain:
      return "gain code out of range";
    case vtl::status::kBadFrequency:
      return "frequency out of range";
    case vtl::status::kUnknownMode:
      return "unknown mode";
    case vtl::status::kMemoryRange:
      return "memory address or length out of range";
    case vtl::status::kDataLost:
      return "data lost: the sample ring was full";
    case vtl::status::kAllocFailed:
      return "out of memory";
    case vtl::status::kTimerUnavailable:
      return "no high-resolution timer";
    case vtl::status::kNoDevice:
      return "the board has no open device";
    case vtl::status::kInvalidCommand:
      return "the board refused the command";
    case vtl::status::kIoctlFailed:
      return "USB request failed";
    case vtl::status::kVendorRequestIo:
      return "vendor request failed";
    case vtl::status::kBulkReadIo:
      return "bulk read failed";
    case vtl::status::kBulkWriteIo:
      return "bulk write failed";
    case vtl::status::kBadBoardNumber:
      return "board number out of range";
    case vtl::status::kBadParameter:
      return "invalid argument";
    case vtl::status::kBadAddress:
      return "board not open";
    case vtl::status::kScanStopped:
      return "the scan was stopped";
    case vtl::status::kBadLine:
      return "digital line out of range";
    // One code covers two mistakes, so the text names both. cmd_dio can tell them apart before
    // calling the driver and passes a more exact sentence to refuse.
    case vtl::status::kBadPort:
      return "digital port out of range, or not of that direction";
    // cmd_counter refuses with this code when the counter number is not 0, again with its own
    // wording.
    case vtl::status::kBadComponent:
      return "component or counter number out of range";
    case vtl::status::kThreadCreateFailed:
      return "acquisition thread not created";
    case vtl::status::kBadBufferSize:
      return "buffer too small for a background scan";
    case vtl::status::kCalibrationFailed:
      return "calibration failed";
    case vtl::status::kDllInitFailed:
      return "driver library not initialised";
    case vtl::status::kInternalBug:
      return "internal driver error";
    case vtl::status::kHandleProblem:
      return "handle not obtained";
    // report_status adds a second line for this code, pointing to the command that names the
    // process holding the board.
    case vtl::status::kStationLocked:
      return "board locked by another process";
    case vtl::status::kSemaphoreCreateFailed:
      return "semaphore not created";
    case vtl::status::kSemaphoreWaitFailed:
      return "semaphore wait failed or timed out";
    case vtl::status::kInvalidSemaphore:
      return "invalid semaphore";
    case vtl::status::kThreadDied:
      return "the acquisition thread has ended";
    case vtl::status::kWrongCallOrder:
      return "calls made in the wrong order";
    case vtl::status::kFunctionMissing:
      return "function not exported by the library";
    // Codes without a case are told apart by sign: a positive one is called an error, any other a
    // warning. The wording has no effect on the outcome, since check ends the command on either
    // sign.
    default:
      return status > 0 ? "board error" : "board warning";
  }
}
}  // namespace tool
