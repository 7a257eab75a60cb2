// A board socket that answers whatever it is asked with bytes given in
// advance: each connection made to it (the kit's device and endpoint
// objects open one each, a listing probes one) gets the next reply stream
// whole, then the end of it; what the host sends is read and dropped, so
// that its requests never fail. What a broken or hostile board can send,
// which the simulator never does.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/usbkit_wire.h>

namespace vtest {

class ScriptedBoard {
 public:
  // `board`: the board's socket path; `marker`: a socket of its own that is
  // not a board (outside the boards' folders).
  ScriptedBoard(std::string board, std::string marker)
      : board_path_(std::move(board)),
        marker_path_(std::move(marker)),
        board_(usbkit::wire::listen_unix(board_path_)),
        marker_(usbkit::wire::listen_unix(marker_path_)) {
    if (ok()) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBoard() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {board_, marker_})
      if (fd >= 0) ::close(fd);
    usbkit::wire::unlink_unix(board_path_);
    usbkit::wire::unlink_unix(marker_path_);
  }
  ScriptedBoard(const ScriptedBoard&) = delete;
  ScriptedBoard& operator=(const ScriptedBoard&) = delete;
  bool ok() const { return board_ >= 0 && marker_ >= 0; }

  // The reply streams of the next connections, in the order they are made.
  void set_replies(std::vector<std::vector<uint8_t>> r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_ = std::move(r);
    next_ = 0;
  }

  // Returns once every connection made before the call has had its reply,
  // so that none made for one script is answered from the next.
  bool drain() {
    const int m = usbkit::wire::connect_unix(marker_path_);
    if (m < 0) return false;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return drained_; });
    drained_ = false;
    ::close(m);
    return true;
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> p = {{board_, POLLIN, 0}, {marker_, POLLIN, 0}};
      for (int c : open_) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 2; i < p.size(); ++i)
        if (p[i].revents != 0) take_requests(p[i].fd);
      answer_waiting();
      if ((p[1].revents & POLLIN) == 0) continue;
      const int m = ::accept4(marker_, nullptr, nullptr, SOCK_CLOEXEC);
      if (m < 0) continue;
      ::close(m);
      // Every connection made before the marker's waits in the board's
      // queue by now: answered first, and then the script is over.
      answer_waiting();
      for (int c : open_) ::close(c);
      open_.clear();
      std::lock_guard<std::mutex> lock(mu_);
      drained_ = true;
      cv_.notify_all();
    }
    for (int c : open_) ::close(c);
  }

  void answer_waiting() {
    for (;;) {
      const int c = ::accept4(board_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (next_ < replies_.size()) {
          const std::vector<uint8_t>& r = replies_[next_++];
          if (!r.empty()) (void)!::send(c, r.data(), r.size(), MSG_NOSIGNAL);
        }
      }
      ::shutdown(c, SHUT_WR);
      open_.push_back(c);
    }
  }

  // Drops what the host sent; a connection it closed goes.
  void take_requests(int c) {
    uint8_t sink[65536];
    ssize_t n;
    while ((n = ::recv(c, sink, sizeof sink, 0)) > 0) {
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ::close(c);
      std::erase(open_, c);
    }
  }

  std::string board_path_, marker_path_;
  int board_, marker_;     // listening, non-blocking
  std::vector<int> open_;  // answered connections, the serving thread's
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> replies_;
  size_t next_ = 0;
  bool drained_ = false;
  std::thread thread_;
};

}  // namespace vtest
