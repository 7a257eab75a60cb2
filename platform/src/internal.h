// Helpers shared by the platform's source files; never part of the API.
// This header is the same on every operating system; each has its own
// beside it for what only it has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/platform/platform.h"

namespace vplat_impl {

// Names of kernel objects may only carry [A-Za-z0-9_.-]; every other byte is
// written as %XX, so outside input can never add a folder level.
std::string encode_component(std::string_view raw);
// Names longer than 200 bytes, shortened with a hash of the whole name.
std::string shorten(const std::string& name);

// The calling thread's answer to vplat::last_error().
void set_error(std::string why);
void clear_error();
// Gives `no` (empty: no objection) to *why and to last_error(); true when empty.
bool answer(const std::string& no, std::string* why);

// Nanoseconds of the system's monotonic clock.
int64_t monotonic_ns();

// Takes back an unread press of `k` fed by the host (true when there was one).
bool take_press(vplat::Key k);

// Gives the calling thread its message queue (once) and returns its id.
uint64_t register_current_thread();

// What the operating system adds to the portable parts.
// The calling thread's id in the system's numbering.
uint64_t os_thread_id();
// Sets the priority of thread `os_tid` (os_thread_id() of it).
bool os_set_thread_priority(uint64_t os_tid, vplat::Priority p);
// Whether the system's own keyboard reports `k` down or pressed since the
// last question (false where there is no such state).
bool os_key_query(vplat::Key k);
// Removes, translates and dispatches one message of the system's own queue
// of the calling thread; false when there is none (or no such queue).
bool os_pump_one();

}  // namespace vplat_impl
