// In-process simulator: boards on background threads. One I/O thread
// serves every board's socket and ticks every firmware; control calls from
// other threads take the same lock.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <vantrel/usbkit_wire.h>

#include "transport.h"

namespace vsim {
namespace {

bool make_dir(const std::string& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& p) {
  for (size_t i = 1; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/')
      if (!make_dir(p.substr(0, i))) return false;
  return true;
}

class SimulatorImpl final : public Simulator {
 public:
  explicit SimulatorImpl(const Options& o) {
    runtime_dir_ = o.runtime_dir.empty() ? usbkit::wire::runtime_dir() : o.runtime_dir;
    state_dir_ = o.state_dir.empty() ? runtime_dir_ + "/state" : o.state_dir;
    root_ = runtime_dir_ + "/usb";
    factory_ = o.firmware ? o.firmware : FirmwareFactory(make_firmware);
  }

  bool begin() {
    // A refused runtime folder is empty: never serve from "/" instead.
    if (runtime_dir_.empty()) return false;
    if (!make_dirs(runtime_dir_) || !make_dirs(root_) || !make_dirs(state_dir_)) return false;
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return false;
    io_ = std::thread([this] { loop(); });
    return true;
  }

  ~SimulatorImpl() override {
    stop_ = true;
    wake();
    if (io_.joinable()) io_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& b : boards_) b->unplug();
    for (auto& b : boards_) ::rmdir(guid_dir(b->spec().profile).c_str());
    ::rmdir(root_.c_str());
    boards_.clear();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  int add_board(const BoardSpec& spec_in) override {
    std::lock_guard<std::mutex> lock(mu_);
    BoardSpec spec = spec_in;
    int id = next_id_++;
    if (spec.serial.empty()) {
      // Deterministic, so that a restarted simulator with the same boards
      // finds their memory again.
      int n = 0;
      for (auto& b : boards_) n += b->spec().profile == spec.profile;
      spec.serial = std::string(profile_name(spec.profile)) + "-" + std::to_string(n);
    }
    if (spec.serial.find_first_of("/\\") != std::string::npos || spec.serial[0] == '.') return -1;
    std::string dir = guid_dir(spec.profile);
    if (!make_dir(dir)) return -1;
    char name[32];
    std::snprintf(name, sizeof name, "/dev%04d", id);
    auto port = std::make_unique<BoardPort>(id, spec, dir + name, clock_);
    std::unique_ptr<Firmware> fw = factory_(spec, state_dir_ + "/" + spec.serial + ".nvm", *port);
    if (!fw) return -1;
    port->attach_firmware(std::move(fw));
    if (!port->plug()) return -1;
    boards_.push_back(std::move(port));
    wake();
    return id;
  }

  bool unplug(int board) override {
    return with(board, [](BoardPort& b) {
      b.unplug();
      return true;
    });
  }
  bool replug(int board) override {
    return with(board, [](BoardPort& b) { return b.plug(); });
  }

  std::vector<BoardInfo> list() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<BoardInfo> out;
    for (auto& b : boards_) out.push_back(BoardInfo{b->id(), b->spec(), b->path(), b->present()});
    std::sort(out.begin(), out.end(),
              [](const BoardInfo& a, const BoardInfo& b) { return a.path < b.path; });
    return out;
  }

  bool set_signal(int board, int channel, const Signal& s) override {
    return with(board, [&](BoardPort& b) {
      if (channel < 0 || channel >= signal_channels_of(b.spec().profile)) return false;
      b.firmware().set_signal(channel, s);
      return true;
    });
  }
  bool set_digital_inputs(int board, int port, uint16_t value) override {
    return with(board, [&](BoardPort& b) {
      b.firmware().set_digital_inputs(port, value);
      return true;
    });
  }
  bool set_trigger_line(int board, bool high) override {
    return with(board, [&](BoardPort& b) {
      b.firmware().set_trigger_line(high);
      return true;
    });
  }
  bool set_firmware_revision(int board, uint8_t rev) override {
    return with(board, [&](BoardPort& b) {
      b.firmware().set_firmware_revision(rev);
      return true;
    });
  }
  bool set_abort_reaction(int board, AbortReaction r) override {
    return with(board, [&](BoardPort& b) {
      b.firmware().set_abort_reaction(r);
      return true;
    });
  }
  bool inject_fault(int board, const FaultSpec& f) override {
    return with(board, [&](BoardPort& b) {
      b.inject(f);
      return true;
    });
  }
  bool clear_faults(int board) override {
    return with(board, [](BoardPort& b) {
      b.clear_faults();
      return true;
    });
  }
  bool set_unpaced(int board, bool unpaced) override {
    return with(board, [&](BoardPort& b) {
      b.firmware().set_unpaced(unpaced);
      return true;
    });
  }
  bool set_raw_stream(int board, bool on) override {
    return with(board, [&](BoardPort& b) {
      b.set_raw_stream(on);
      return true;
    });
  }
  std::vector<LogEntry> log(int board) override {
    std::vector<LogEntry> out;
    with(board, [&](BoardPort& b) {
      out = b.log();
      return true;
    });
    return out;
  }
  bool clear_log(int board) override {
    return with(board, [](BoardPort& b) {
      b.clear_log();
      return true;
    });
  }
  std::optional<uint16_t> analog_output(int board, int channel) override {
    std::optional<uint16_t> v;
    if (channel < 0 || channel > 1) return v;
    with(board, [&](BoardPort& b) {
      v = b.firmware().analog_output(channel);
      return true;
    });
    return v;
  }
  std::optional<uint16_t> digital_output(int board, int port) override {
    std::optional<uint16_t> v;
    if (port < 0) return v;
    with(board, [&](BoardPort& b) {
      v = b.firmware().digital_output(port);
      return true;
    });
    return v;
  }

  const std::string& runtime_dir() const override { return runtime_dir_; }

 private:
  std::string guid_dir(Profile p) const { return root_ + "/" + interface_guid_of(p); }

  template <class F>
  bool with(int board, F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& b : boards_)
      if (b->id() == board) {
        bool ok = f(*b);
        b->poke();
        wake();
        return ok;
      }
    return false;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<BoardPort*, Conn*>> who;
    while (!stop_) {
      fds.clear();
      who.clear();
      fds.push_back(pollfd{wake_fd_, POLLIN, 0});
      who.emplace_back(nullptr, nullptr);
      uint64_t due = Firmware::kNever;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& b : boards_) {
          due = std::min(due, b->next_due_us());
          if (b->listen_fd() >= 0) {
            fds.push_back(pollfd{b->listen_fd(), POLLIN, 0});
            who.emplace_back(b.get(), nullptr);
          }
          for (Conn& c : b->conns()) {
            short ev = POLLIN;
            if (c.out_off < c.out.size()) ev |= POLLOUT;
            fds.push_back(pollfd{c.fd, ev, 0});
            who.emplace_back(b.get(), &c);
          }
        }
      }
      // Sleeps until a socket or the control interface wakes it, or until a
      // board has work by time (a paced scan's next transfer, a held reply):
      // an idle board costs nothing.
      int timeout_ms = -1;
      if (due != Firmware::kNever) {
        const uint64_t now = clock_.now_us();
        timeout_ms =
            due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, 60000));
      }
      ::poll(fds.data(), fds.size(), timeout_ms);
      std::lock_guard<std::mutex> lock(mu_);
      if (fds[0].revents != 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
      }
      // Connections and boards only change under the lock, and this thread
      // holds it from the poll set until here, except for control calls;
      // those never drop a connection, so the pointers stay valid.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto [b, c] = who[i];
        if (!alive(b)) continue;
        if (c == nullptr) {
          if (b->listen_fd() == fds[i].fd) b->accept_all();
        } else if (!c->dead && c->fd == fds[i].fd) {
          if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) b->read_from(*c);
        }
      }
      for (auto& b : boards_) {
        b->service();
        for (Conn& c : b->conns()) b->write_to(c);
        b->reap_dead();
      }
    }
  }

  bool alive(BoardPort* p) {
    for (auto& b : boards_)
      if (b.get() == p) return true;
    return false;
  }

  std::string runtime_dir_, state_dir_, root_;
  FirmwareFactory factory_;
  Clock clock_;
  std::mutex mu_;
  std::vector<std::unique_ptr<BoardPort>> boards_;
  int next_id_ = 0;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread io_;
};

}  // namespace

std::unique_ptr<Simulator> Simulator::start(const Options& o) {
  auto s = std::make_unique<SimulatorImpl>(o);
  if (!s->begin()) return nullptr;
  return s;
}

}  // namespace vsim
