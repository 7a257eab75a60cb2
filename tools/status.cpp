// vantrel status: who holds which board, read from each driver library's
// shared tables. Loading a driver would register the tool as a user and
// enumerate; mapping the tables only reads them.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <vantrel/client.h>
#include <vantrel/driver/shared_tables.h>

#include "tool_util.h"

namespace tool {

namespace {

// --json prints this object as it stands, and the text path of cmd_status reads pid, command and
// alive back by name, so a renamed field must change there too.
nlohmann::json process_json(uint64_t key) {
  int32_t pid = vplat::pid_of_key(key);
  nlohmann::json p = {
      {"pid", pid}, {"command", vplat::process_name(pid)}, {"alive", vplat::process_alive(key)}};
  return p;
}

// Returns one of three shapes that cmd_status tells apart: an error entry without arrays, a
// profile with both arrays empty, or the full set read from the tables.
nlohmann::json profile_status(const vclient::ProfileInfo& prof) {
  nlohmann::json j = {{"profile", prof.name}};
  auto section = vplat::attach_shared_section(prof.name, sizeof(vtl::shared::SharedState));
  if (!section) {
    std::string why = vplat::last_error();
    j["error"] = "cannot map the shared tables" + (why.empty() ? "" : ": " + why);
    return j;
  }
  const auto* s = static_cast<const vtl::shared::SharedState*>(section->data());
  if (section->fresh() || s->initialised == 0) {
    j["processes"] = nlohmann::json::array();
    j["boards"] = nlohmann::json::array();
    return j;  // no process has the library loaded
  }
  j["attached_processes"] = s->attach_count;
  if (s->lock_holder != 0) j["library_lock_holder"] = process_json(s->lock_holder);
  nlohmann::json procs = nlohmann::json::array();
  // The count comes from memory other processes write, so it is capped before it indexes slots; 0
  // or less skips both the key scan and the board loop.
  const int count = std::min<int32_t>(s->board_count, vtl::shared::kMaxBoards);
  if (count > 0)
    for (uint64_t key : s->slots[0].entry_key)
      if (key != 0) procs.push_back(process_json(key));
  j["processes"] = procs;
  nlohmann::json boards = nlohmann::json::array();
  for (int b = 0; b < count; ++b) {
    const vtl::shared::BoardSlot& slot = s->slots[b];
    // strnlen stops at the first zero or after 260 bytes, so a path that fills them needs no
    // terminator.
    nlohmann::json bj = {{"board", b},
                         {"path", std::string(slot.path, strnlen(slot.path, 260))},
                         {"firmware_revision", slot.firmware_revision}};
    if (slot.owner != 0) {
      bj["owner"] = process_json(slot.owner);
      // Only bit 0 picks the word: 1 and 3 read "per-call", 0 and 2 read "held".
      bj["lock_type"] = (slot.owner_lock_type & 1) ? "per-call" : "held";
    } else {
      // A free board gets an explicit null, because the text path looks the key up in a const
      // object, where an absent key may not be read with [].
      bj["owner"] = nullptr;
    }
    boards.push_back(bj);
  }
  j["boards"] = boards;
  return j;
}

}  // namespace

// A profile whose tables cannot be mapped makes the exit status 1, yet the remaining profiles are
// still reported.
int cmd_status(bool json) {
  nlohmann::json all = nlohmann::json::array();
  int exit_status = 0;
  for (const auto& p : vclient::profiles()) {
    all.push_back(profile_status(p));
    if (all.back().contains("error")) exit_status = 1;
  }
  if (json) {
    std::cout << all.dump(2) << "\n";
    return exit_status;
  }
  for (const auto& j : all) {
    // An entry with an error has nothing else to read.
    if (j.contains("error")) {
      std::fprintf(stderr, "vantrel: %s: %s\n", j["profile"].get<std::string>().c_str(),
                   j["error"].get<std::string>().c_str());
      continue;
    }
    const auto& procs = j["processes"];
    if (procs.empty() && j["boards"].empty()) {
      std::printf("%s: not loaded by any process\n", j["profile"].get<std::string>().c_str());
      continue;
    }
    std::printf("%s: %d process(es) attached", j["profile"].get<std::string>().c_str(),
                j.value("attached_processes", 0));
    // The first process follows a colon and later ones a comma, so an empty list leaves the line
    // without a dangling separator.
    const char* sep = ":";
    for (const auto& p : procs) {
      std::printf("%s %d (%s)%s", sep, p["pid"].get<int>(), p["command"].get<std::string>().c_str(),
                  p["alive"].get<bool>() ? "" : " dead");
      sep = ",";
    }
    std::printf("\n");
    if (j.contains("library_lock_holder"))
      std::printf("  library lock held by %d\n", j["library_lock_holder"]["pid"].get<int>());
    for (const auto& b : j["boards"]) {
      std::printf("  board %d  ", b["board"].get<int>());
      if (b["owner"].is_null()) {
        std::printf("free");
      } else {
        const auto& o = b["owner"];
        std::printf("owned by %d (%s), %s lock%s", o["pid"].get<int>(),
                    o["command"].get<std::string>().c_str(),
                    b["lock_type"].get<std::string>().c_str(),
                    o["alive"].get<bool>() ? "" : ", owner dead: the next caller takes it over");
      }
      std::printf("  %s\n", b["path"].get<std::string>().c_str());
    }
  }
  return exit_status;
}

}  // namespace tool
