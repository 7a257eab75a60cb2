// In-process simulator: boards on background threads. Each board has its
// own I/O thread and lock: the thread serves the board's sockets and ticks
// its firmware, control calls from other threads take the board's lock, so
// boards streaming at once never wait for each other.
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_wire.h>

#include "fw_quirks.h"
#include "transport.h"

namespace vsim {
namespace {

// A folder that exists already is a success and keeps its mode; 0700 applies only to one made
// here. Parents must exist, see make_dirs().
bool make_dir(const std::string& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `text` to a file only the user may read, replacing it in one step.
bool write_private(const std::string& path, const std::string& text) {
  // In the same folder as the target, because rename() replaces a file in one step only within a
  // file system. A reader finds the old text or the new, not a part.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL makes the call fail if the name has reappeared since the unlink, so the file is a new
  // one and the 0600 applies to it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, and the target is then left as it was.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a" and "/a/b".
// Starting at 1 skips the empty name before a leading slash. An empty path makes nothing and
// returns true.
bool make_dirs(const std::string& p) {
  for (size_t i = 1; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/')
      if (!make_dir(p.substr(0, i))) return false;
  return true;
}

// One board and what serves it. Lock order: the simulator's list lock
// before a board's lock; the I/O thread takes only its board's.
struct BoardHost {
  // The id and spec are read from `p` before it is moved from, because they are declared ahead of
  // `port`. Keep that order of the members.
  explicit BoardHost(std::unique_ptr<BoardPort> p)
      : id(p->id()), spec(p->spec()), port(std::move(p)) {}
  // stop() must have joined the thread by now: destroying a joinable std::thread ends the program,
  // and the loop still uses wake_fd.
  ~BoardHost() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Makes the board's poll() return. The eventfd adds up writes, so several wake-ups before the
  // thread runs are taken by one read.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
  }

  // The flag is set before the wake-up; the other way round, the thread could wake, see it unset
  // and sleep again, on an idle board without a timeout. Call this without the board's lock, which
  // the loop needs to finish its pass, and not from the I/O thread, which cannot join itself.
  void stop() {
    stopping = true;
    wake();
    if (io.joinable()) io.join();
  }

  // The thread keeps a reference to the clock, which must therefore outlive it.
  bool start(const Clock& clock) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) return false;
    io = std::thread([this, &clock] { loop(clock); });
    return true;
  }

  // Each pass collects the descriptors under the lock, sleeps without it so that control calls can
  // get in, then handles what came under the lock again. who[i] belongs to fds[i]; null marks the
  // wake-up descriptor and the listeners.
  void loop(const Clock& clock) {
    std::vector<pollfd> fds;
    std::vector<Conn*> who, deferred;
    while (!stopping) {
      fds.clear();
      who.clear();
      fds.push_back(pollfd{wake_fd, POLLIN, 0});
      who.push_back(nullptr);
      uint64_t due;
      {
        vplat::MutexLock lock(mu);
        // Only good until a control call changes the board, which is why with() wakes this thread
        // after each one.
        due = port->next_due_us();
        for (int fd : {port->listen_fd(), port->tcp_listen_fd()}) {
          if (fd < 0) continue;
          fds.push_back(pollfd{fd, POLLIN, 0});
          who.push_back(nullptr);
        }
        const uint64_t now = clock.now_us();
        deferred.clear();
        for (Conn& c : port->conns()) {
          // Asked for even when input is deferred, so that a client hanging up is still noticed.
          short ev = POLLRDHUP;
          if (port->may_defer_input(c, now))
            deferred.push_back(&c);
          else
            ev |= POLLIN;
          // Only while bytes are waiting: a socket with room is writable at once, and poll() would
          // return over and over.
          if (c.out_off < c.out.size()) ev |= POLLOUT;
          fds.push_back(pollfd{c.fd, ev, 0});
          who.push_back(&c);
        }
      }
      // Sleeps until a socket or the control interface wakes it, or until
      // the board has work by time (a paced scan's next transfer, a held
      // reply): an idle board costs nothing.
      int timeout_ms = -1;
      if (due != Firmware::kNever) {
        // Rounded up to whole milliseconds, so that the thread does not wake early and spin: 2500
        // us gives (2500 + 999) / 1000 = 3 ms. The cap of 60 s keeps the value within an int; a
        // longer wait just takes another pass.
        const uint64_t now = clock.now_us();
        timeout_ms =
            due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, 60000));
      }
      ::poll(fds.data(), fds.size(), timeout_ms);
      vplat::MutexLock lock(mu);
      // Reading sets the counter back to zero; otherwise the next poll() would return at once.
      if (fds[0].revents != 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
      }
      // Connections only go in reap_dead() below, on this thread; control
      // calls may drop one (unplug) but leave it listed, so the pointers
      // stay valid.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn* c = who[i];
        if (c == nullptr) {
          // The descriptors are compared again because a control call may have changed the
          // listeners while the thread slept without the lock.
          if (port->listen_fd() == fds[i].fd) port->accept_all();
          if (port->tcp_listen_fd() == fds[i].fd) port->accept_tcp();
        } else if (!c->dead && c->fd == fds[i].fd) {
          const short ev = fds[i].revents;
          if (ev & (POLLIN | POLLHUP | POLLERR | POLLRDHUP))
            port->read_from(*c, ev & (POLLHUP | POLLERR | POLLRDHUP));
        }
      }
      // The wake-up the deferred requests waited for.
      if (!deferred.empty() && clock.now_us() >= due)
        for (Conn* c : deferred)
          if (!c->dead) port->read_from(*c, false);
      // Comes after the reads, so that replies to requests just read can go out in this same pass.
      // reap_dead() is last because `who` and `deferred` point at the connections it removes.
      port->service();
      for (Conn& c : port->conns()) port->write_to(c);
      port->reap_dead();
    }
  }

  // The port's, fixed when it is made: read without the board's lock.
  const int id;
  const BoardSpec spec;
  vplat::Mutex mu;
  std::unique_ptr<BoardPort> port VTL_PT_GUARDED_BY(mu);  // its connections and firmware
  // -1 until start() has made it.
  int wake_fd = -1;
  // Atomic because the loop tests it without the board's lock.
  std::atomic<bool> stopping{false};
  std::thread io;
};

// Owns the boards and carries each control call to one board's port through with(). Boards are
// added but not removed before the destructor, so an id stays valid even while its board is
// unplugged.
class SimulatorImpl final : public Simulator {
 public:
  // Only works out the paths; what can fail is left to begin(), which can report it.
  explicit SimulatorImpl(const Options& o) {
    runtime_dir_ = o.runtime_dir.empty() ? usbkit::wire::runtime_dir() : o.runtime_dir;
    state_dir_ = o.state_dir.empty() ? runtime_dir_ + "/state" : o.state_dir;
    root_ = runtime_dir_ + "/usb";
    factory_ = o.firmware ? o.firmware : FirmwareFactory(make_firmware);
    tcp_dir_ = o.tcp_dir;
  }

  bool begin() {
    // A refused runtime folder is empty: never serve from "/" instead.
    if (runtime_dir_.empty()) return false;
    if (!make_dirs(runtime_dir_) || !make_dirs(root_) || !make_dirs(state_dir_)) return false;
    if (tcp_dir_.empty()) return true;
    // The token proves a client is this user's: loopback ports are open to all.
    token_ = usbkit::wire::random_hex(usbkit::wire::kTokenSize);
    // The token is written last, after the folders it goes with have been made. An empty token
    // means none could be generated.
    return !token_.empty() && vplat::make_private_folder(tcp_dir_) && make_dir(tcp_dir_ + "/usb") &&
           write_private(tcp_dir_ + "/" + usbkit::wire::kTokenFile, token_ + "\n");
  }

  // Joins every I/O thread before any port is unplugged. Holding the list lock meanwhile cannot
  // deadlock, as those threads do not take it.
  ~SimulatorImpl() override {
    vplat::MutexLock lock(mu_);
    for (auto& h : boards_) h->stop();
    for (auto& h : boards_) {
      vplat::MutexLock board_lock(h->mu);
      h->port->unplug();
    }
    // rmdir() removes only empty folders, so one that still holds something stays. Boards of one
    // profile share a folder; the repeated calls simply fail.
    for (auto& h : boards_) ::rmdir(guid_dir(h->spec.profile).c_str());
    ::rmdir(root_.c_str());
    if (!tcp_dir_.empty()) {
      for (auto& h : boards_)
        ::rmdir((tcp_dir_ + "/usb/" + interface_guid_of(h->spec.profile)).c_str());
      ::rmdir((tcp_dir_ + "/usb").c_str());
      ::unlink((tcp_dir_ + "/" + usbkit::wire::kTokenFile).c_str());
    }
    boards_.clear();
  }

  int add_board(const BoardSpec& spec_in) override {
    vplat::MutexLock lock(mu_);
    BoardSpec spec = spec_in;
    // Taken before the checks, so a refused board uses up its id: if 2 is refused, the next board
    // gets 3.
    int id = next_id_++;
    if (spec.serial.empty()) {
      // Deterministic, so that a restarted simulator with the same boards
      // finds their memory again.
      int n = 0;
      // Counts the boards of this profile, unplugged ones included, so the first gets the suffix
      // -0 and the second -1.
      for (auto& h : boards_) n += h->spec.profile == spec.profile;
      spec.serial = std::string(profile_name(spec.profile)) + "-" + std::to_string(n);
    }
    // The serial becomes the name of the state file below, so it must not be able to lead out of
    // the state folder.
    if (spec.serial.find_first_of("/\\") != std::string::npos || spec.serial[0] == '.') return -1;
    std::string dir = guid_dir(spec.profile);
    if (!make_dir(dir)) return -1;
    char name[32];
    // The zero padding makes the order of paths the order of ids within a folder, up to 9999;
    // list() sorts by path.
    std::snprintf(name, sizeof name, "/dev%04d", id);
    auto port = std::make_unique<BoardPort>(id, spec, dir + name, clock_);
    if (!tcp_dir_.empty()) {
      const std::string tcp_guid = tcp_dir_ + "/usb/" + interface_guid_of(spec.profile);
      if (!make_dir(tcp_guid)) return -1;
      port->listen_tcp(tcp_guid + name, token_);
    }
    const std::string state = state_dir_ + "/" + spec.serial + ".nvm";
    // The wrapper gets the port as its bus, and the factory's firmware gets the bus that the
    // wrapper hands to the lambda.
    auto fw = std::make_unique<QuirkFirmware>(*port,
                                              [&](Bus& bus) { return factory_(spec, state, bus); });
    if (!fw->ok()) return -1;
    port->attach_firmware(std::move(fw));
    // The firmware is attached before the board is plugged in, and the thread starts after both.
    // Until then no other thread knows the port, so its lock is not needed.
    if (!port->plug()) return -1;
    auto host = std::make_unique<BoardHost>(std::move(port));
    if (!host->start(clock_)) return -1;
    // Listed only once everything has succeeded. The host is held by pointer, so it keeps its
    // address when the vector grows; its thread and with() rely on that.
    boards_.push_back(std::move(host));
    return id;
  }

  // False means an unknown id. The board stays in the list and can be plugged back with replug().
  bool unplug(int board) override {
    return with(board, [](BoardPort& b) {
      b.unplug();
      return true;
    });
  }
  bool replug(int board) override {
    return with(board, [](BoardPort& b) { return b.plug(); });
  }

  // Locks one board at a time, so each entry is consistent in itself but the list is not a single
  // moment across boards.
  std::vector<BoardInfo> list() override {
    vplat::MutexLock lock(mu_);
    std::vector<BoardInfo> out;
    for (auto& h : boards_) {
      vplat::MutexLock board_lock(h->mu);
      const BoardPort& b = *h->port;
      out.push_back(BoardInfo{b.id(), b.spec(), b.path(), b.present()});
    }
    std::sort(out.begin(), out.end(),
              [](const BoardInfo& a, const BoardInfo& b) { return a.path < b.path; });
    return out;
  }

  bool set_signal(int board, int channel, const Signal& s) override {
    return with(board, [&](BoardPort& b) {
      // Checked inside the call because the number of channels depends on the board's profile.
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
  bool set_quirks(int board, const Quirks& q) override {
    // Refused before the board is looked up, so its present quirks stay as they are.
    if (q.scans_times < 1 || q.scans_times > kMaxScansTimes) return false;
    return with(board, [&](BoardPort& b) {
      // add_board wraps every board's firmware so.
      static_cast<QuirkFirmware&>(b.firmware()).set_quirks(q);
      return true;
    });
  }
  bool set_raw_stream(int board, bool on) override {
    return with(board, [&](BoardPort& b) {
      b.set_raw_stream(on);
      return true;
    });
  }
  // Copied out under the board's lock. An unknown board gives an empty log, just like a board that
  // has logged nothing.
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
  // Empty for an unknown board or a channel other than 0 and 1.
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
    // Only negative ports are turned away here; the answer for the others comes from the firmware.
    if (port < 0) return v;
    with(board, [&](BoardPort& b) {
      v = b.firmware().digital_output(port);
      return true;
    });
    return v;
  }

  const std::string& runtime_dir() const override { return runtime_dir_; }
  const std::string& tcp_token() const override { return token_; }

 private:
  std::string guid_dir(Profile p) const { return root_ + "/" + interface_guid_of(p); }

  // Runs f on one board under its lock and returns its result, or false for an unknown id. The
  // list lock is released before the board's is taken, so waiting for a busy board does not hold
  // up calls to the others. f must not call back into with() for the same board.
  template <class F>
  bool with(int board, F&& f) {
    BoardHost* host = nullptr;
    {
      vplat::MutexLock lock(mu_);
      for (auto& h : boards_)
        if (h->id == board) host = h.get();
    }
    // Boards stay until the simulator goes, so the host outlives the call.
    if (host == nullptr) return false;
    vplat::MutexLock lock(host->mu);
    bool ok = f(*host->port);
    // Done after every call, whatever f returned: the thread may be asleep on a due time and
    // descriptors that the call has made out of date.
    host->port->poke();
    host->wake();
    return ok;
  }

  // Set by the constructor and begin(), before start() hands the object out, and unchanged after
  // that, so they are read without a lock.
  std::string runtime_dir_, state_dir_, root_;
  std::string tcp_dir_, token_;
  FirmwareFactory factory_;
  // Shared by reference with every I/O thread. Declared before boards_, it is destroyed after
  // them.
  Clock clock_;
  vplat::Mutex mu_;
  std::vector<std::unique_ptr<BoardHost>> boards_ VTL_GUARDED_BY(mu_);
  int next_id_ VTL_GUARDED_BY(mu_) = 0;
};

}  // namespace

// Returns null when the folders or the token file could not be made; the destructor then clears
// away what begin() had set up.
std::unique_ptr<Simulator> Simulator::start(const Options& o) {
  auto s = std::make_unique<SimulatorImpl>(o);
  if (!s->begin()) return nullptr;
  return s;
}

}  // namespace vsim
