// Status texts for the tool's messages: the system's French text, trailing
// spaces trimmed for a terminal, and a short English reading of each code
// the libraries raise.
#pragma once
#include <cstdint>
#include <string>

#include <vantrel/common/status.h>

namespace tool {
inline std::string status_text(int16_t status) {
  std::string s = vtl::status_message(status);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline const char* status_english(int16_t status) {
  switch (status) {
    case -35:
      return "USB transfer timed out";
    case -31:
      return "function not available on this board family";
    case -3:
      return "stopped by F10";
    case -1:
      return "stopped by Escape";
    case 0:
      return "no error";
    case 1:
      return "board not initialised";
    case 2:
      return "board type not served by this library";
    case 4:
      return "board did not answer the reset";
    case 5:
      return "channel number out of range";
    case 6:
      return "channel count out of range";
    case 9:
      return "gain code out of range";
    case 12:
      return "frequency out of range";
    case 15:
      return "unknown mode";
    case 19:
      return "memory address or length out of range";
    case 24:
      return "data lost: the sample ring was full";
    case 27:
      return "out of memory";
    case 29:
      return "no high-resolution timer";
    case 30:
      return "the board has no open device";
    case 31:
      return "the board refused the command";
    case 43:
      return "USB request failed";
    case 45:
      return "vendor request failed";
    case 46:
      return "bulk read failed";
    case 47:
      return "bulk write failed";
    case 50:
      return "board number out of range";
    case 51:
      return "invalid argument";
    case 52:
      return "board not open";
    case 54:
      return "the scan was stopped";
    case 55:
      return "digital line out of range";
    case 60:
      return "digital port out of range, or not of that direction";
    case 62:
      return "component or counter number out of range";
    case 81:
      return "acquisition thread not created";
    case 90:
      return "buffer too small for a background scan";
    case 95:
      return "calibration failed";
    case 101:
      return "driver library not initialised";
    case 200:
      return "internal driver error";
    case 201:
      return "handle not obtained";
    case 202:
      return "board locked by another process";
    case 204:
      return "semaphore not created";
    case 206:
      return "semaphore wait failed or timed out";
    case 208:
      return "invalid semaphore";
    case 210:
      return "the acquisition thread has ended";
    case 212:
      return "calls made in the wrong order";
    case 213:
      return "function not exported by the library";
    default:
      return status > 0 ? "board error" : "board warning";
  }
}
}  // namespace tool
