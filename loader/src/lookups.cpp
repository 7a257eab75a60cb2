// Constant texts: status messages, board names, library file names, events.
#include <vantrel/common/boards.h>
#include <vantrel/common/events.h>
#include <vantrel/common/status_messages.h>
#include <vantrel/vantrel.h>

extern "C" {

// boardType goes to the lookup unchecked, and no board needs to be bound first, unlike the calls
// that start with ensure_ready.
VANTREL_API const char* Vtl_GetCarte_Dll(int boardType) {
  return vtl::board_library_name(boardType);
}
VANTREL_API const char* Vtl_GetCarte_Nom(int boardType) {
  return vtl::board_display_name(boardType);
}
VANTREL_API const char* Vtl_GetErrorString(int code) { return vtl::status_message(code); }
VANTREL_API const char* Vtl_GetEventString(int code) { return vtl::event_text(code); }
// Same lookup as Vtl_GetErrorString, so both exports give the same text for a code.
VANTREL_API const char* vtl_get_Error_String(int code) { return vtl::status_message(code); }

}  // extern "C"
