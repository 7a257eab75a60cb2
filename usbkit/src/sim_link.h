// The connection to a simulated board, per system: a Unix-domain socket on
// Linux, loopback TCP with the simulator's token under Windows. The frames
// and the completion reading on top are shared (backend_sim.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

namespace usbkit::backend::sim_link {

// Paths of the present boards of `guid`, sorted.
std::vector<std::string> list(const Guid& guid);
Handle open(std::string_view path);
std::string path_of(Handle conn);
void close(Handle conn);
// Whether `conn` is a connection of this backend in this process.
bool owns(Handle conn);
Handle duplicate(Handle own);
// Another process's connection; kInvalidHandle when it cannot be had (the
// caller then opens the board by its path).
Handle duplicate_from(uint64_t process_key, Handle conn);

// Sends all of it (senders are serialised by the caller).
bool send_all(Handle conn, const void* data, size_t n);

// Wait for receive(): none, or no bound.
constexpr int64_t kNoWait = 0;
constexpr int64_t kForever = -1;
enum : int64_t { kNothing = -1, kBroken = -2 };
// Reads what has arrived, waiting up to `wait_ms` for the first byte.
// Bytes read (>0), 0 when the peer hung up, kNothing when nothing came in
// time, kBroken. `timeout_ms` is the connection's remembered wait setting
// (Reaped::rx_timeout_ms), for systems that keep it on the socket.
int64_t receive(Handle conn, uint8_t* buf, size_t n, int64_t wait_ms, int64_t* timeout_ms);

// Counts a system call made for a transfer (sim_transfer_calls()).
void count_call();

}  // namespace usbkit::backend::sim_link
