// Every code the libraries name has the system's own text and an English
// summary: a status row added without them would reach users as "not
// listed" and as the generic "error reported by the board".
#include <gtest/gtest.h>

#include <string>
#include <vantrel/client.h>
#include <vantrel/common/status_messages.h>

namespace {

struct Named {
  const char* name;
  int16_t code;
};

#define VTL_STATUS_X_ROW_(name, cxx_name, code) Named{#name, code},
constexpr Named kNamed[] = {VTL_STATUS_CODES(VTL_STATUS_X_ROW_)};
#undef VTL_STATUS_X_ROW_

TEST(StatusTexts, EveryNamedCodeHasBothTexts) {
  const std::string generic_error = vclient::status_summary(9999);
  const std::string generic_warning = vclient::status_summary(-9999);
  for (const Named& n : kNamed) {
    SCOPED_TRACE(std::string(n.name) + " " + std::to_string(n.code));
    EXPECT_STRNE(vtl::status_message(n.code), vtl::kUnlistedStatusMessage);
    const std::string summary = vclient::status_summary(n.code);
    EXPECT_NE(summary, generic_error);
    EXPECT_NE(summary, generic_warning);
  }
}

}  // namespace
