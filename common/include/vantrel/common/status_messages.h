// The status code space shared by the driver libraries and the loader:
// 0 success, positive errors, negative warnings. Drivers return codes as
// int16_t; everything that hands one on widens it by sign extension.
#pragma once

#include <cstdint>
#include <span>

#include <vantrel/status.h>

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

// Names of the codes the libraries of this system raise themselves, from
// the table of the C header.
namespace status {
#define VTL_STATUS_X_CONSTANT_(name, cxx_name, code) inline constexpr int16_t cxx_name = code;
VTL_STATUS_CODES(VTL_STATUS_X_CONSTANT_)
#undef VTL_STATUS_X_CONSTANT_
}  // namespace status

}  // namespace vtl
