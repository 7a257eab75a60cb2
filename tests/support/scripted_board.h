// A board socket that answers whatever it is asked with bytes given in
// advance: each connection made to it (the kit's device and endpoint
// objects open one each, a listing probes one) gets the next reply stream
// whole, then the end of it; what the host sends is read and dropped, so
// that its requests never fail. What a broken or hostile board can send,
// which the simulator never does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_socket.h"

namespace vtest {

class ScriptedBoard {
 public:
  // `board`: the board's path; `marker`: a socket of its own that is not a
  // board (outside the boards' folders).
  ScriptedBoard(std::string board, std::string marker)
      : board_path_(std::move(board)),
        marker_path_(std::move(marker)),
        board_(board_socket::listen(board_path_)),
        marker_(board_socket::listen(marker_path_)) {
    if (ok()) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBoard() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (board_socket::Fd fd : {board_, marker_})
      if (fd != board_socket::kNone) board_socket::close(fd);
    board_socket::remove(board_path_);
    board_socket::remove(marker_path_);
  }
  ScriptedBoard(const ScriptedBoard&) = delete;
  ScriptedBoard& operator=(const ScriptedBoard&) = delete;
  bool ok() const { return board_ != board_socket::kNone && marker_ != board_socket::kNone; }

  // The reply streams of the next connections, in the order they are made.
  void set_replies(std::vector<std::vector<uint8_t>> r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_ = std::move(r);
    next_ = 0;
  }

  // Returns once every connection made before the call has had its reply,
  // so that none made for one script is answered from the next.
  bool drain() {
    const board_socket::Fd m = board_socket::connect(marker_path_);
    if (m == board_socket::kNone) return false;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return drained_; });
    drained_ = false;
    board_socket::close(m);
    return true;
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<board_socket::PollFd> p = {{board_, POLLIN, 0}, {marker_, POLLIN, 0}};
      for (board_socket::Fd c : open_) p.push_back({c, POLLIN, 0});
      if (board_socket::poll(p, 100) <= 0) continue;
      for (size_t i = 2; i < p.size(); ++i)
        if (p[i].revents != 0) take_requests(p[i].fd);
      answer_waiting();
      if ((p[1].revents & POLLIN) == 0) continue;
      const board_socket::Fd m = board_socket::accept(marker_, false);
      if (m == board_socket::kNone) continue;
      board_socket::close(m);
      // Every connection made before the marker's waits in the board's
      // queue by now: answered first, and then the script is over.
      answer_waiting();
      for (board_socket::Fd c : open_) board_socket::close(c);
      open_.clear();
      std::lock_guard<std::mutex> lock(mu_);
      drained_ = true;
      cv_.notify_all();
    }
    for (board_socket::Fd c : open_) board_socket::close(c);
  }

  void answer_waiting() {
    for (;;) {
      const board_socket::Fd c = board_socket::accept(board_, true);
      if (c == board_socket::kNone) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (next_ < replies_.size()) {
          const std::vector<uint8_t>& r = replies_[next_++];
          if (!r.empty()) (void)board_socket::send_all(c, r.data(), r.size());
        }
      }
      board_socket::shutdown_send(c);
      open_.push_back(c);
    }
  }

  // Drops what the host sent; a connection it closed goes.
  void take_requests(board_socket::Fd c) {
    uint8_t sink[65536];
    long n;
    while ((n = board_socket::recv_some(c, sink, sizeof sink)) > 0) {
    }
    if (n != -1) {
      board_socket::close(c);
      std::erase(open_, c);
    }
  }

  std::string board_path_, marker_path_;
  board_socket::Fd board_, marker_;     // listening, non-blocking
  std::vector<board_socket::Fd> open_;  // answered connections, the serving thread's
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> replies_;
  size_t next_ = 0;
  bool drained_ = false;
  std::thread thread_;
};

}  // namespace vtest
