#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_wire.h>

#include "control_text.h"
#include "transport.h"

namespace vsim::daemon {
namespace {

constexpr size_t kMaxRequest = 64 * 1024;
constexpr int kIoTimeoutMs = 5000;
std::atomic<bool> g_stop{false};

// The control loop sleeps until something happens; a signal tells it
// through this pipe, whichever thread took the signal.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  g_stop = true;
  const char one = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &one, 1);
}

// Reads until a newline (requests) or end of stream (replies), bounded.
bool read_text(int fd, std::string* out, bool until_newline) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kIoTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !until_newline;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (until_newline ? kMaxRequest : size_t{64} << 20)) return false;
    if (until_newline && out->find('\n') != std::string::npos) return true;
  }
}

bool write_text(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void tell(int fd, const std::string& line) {
  if (fd < 0) return;
  [[maybe_unused]] ssize_t r = ::write(fd, line.data(), line.size());
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// One control connection: a request line in, one reply out, then closed.
struct Client {
  int fd = -1;
  // A loopback TCP client is heard once it has sent the token.
  bool needs_token = false;
  std::string in, out;
  size_t sent = 0;
  bool replying = false;
  std::chrono::steady_clock::time_point deadline;
};

std::string answer(Simulator& sim, const std::vector<std::string>& args, bool* shutdown) {
  std::string out;
  int status;
  if (!args.empty() && (args[0] == "shutdown" || args[0] == "ping")) {
    status = 0;
    out = std::to_string(::getpid()) + "\n";
    *shutdown = args[0] == "shutdown";
  } else {
    status = ctl::execute(sim, args, out);
  }
  return std::to_string(status) + "\n" + out;
}

// Reads what has arrived without blocking; false when the client is done
// for (closed, oversized request, error).
bool take_input(Client& c, const std::string& token) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c.in.append(buf, static_cast<size_t>(n));
    if (c.in.size() > kMaxRequest) return false;
    if (c.needs_token) {
      // All of it compared, however early it differs; a wrong one ends the client.
      const size_t k = std::min(c.in.size(), token.size());
      unsigned diff = 0;
      for (size_t i = 0; i < k; ++i) diff |= static_cast<unsigned>(c.in[i] ^ token[i]);
      if (diff != 0) return false;
      if (k < token.size()) continue;
      c.in.erase(0, token.size());
      c.needs_token = false;
    }
    if (c.in.find('\n') != std::string::npos) return true;
  }
}

// Sends what the socket takes now; false on error.
bool give_output(Client& c) {
  while (c.sent < c.out.size()) {
    ssize_t n =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

// Serves every control client from one poll loop: a client that says
// nothing, sends half a request or does not read its reply only ever costs
// its own time-out, never another client's turn. Requests run one at a
// time, so the simulator sees them in order of arrival. `tcp_fd` (or -1)
// listens on loopback for clients that send `token` first.
void serve_control(int ctl_fd, int tcp_fd, const std::string& token, Simulator& sim) {
  constexpr size_t kMaxClients = 64;
  constexpr size_t kFirstClient = 3;  // after the two listeners and the signal pipe
  std::vector<Client> clients;
  bool shutdown = false;
  while (!g_stop) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = clients.begin(); it != clients.end();) {
      bool done = it->replying && it->sent == it->out.size();
      if (done || now >= it->deadline) {
        ::close(it->fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
    // Woken by a request, a signal or the next client's deadline, nothing
    // else: an idle daemon does not poll.
    std::vector<pollfd> p;
    p.push_back({ctl_fd, POLLIN, 0});
    p.push_back({g_signal_pipe[0], POLLIN, 0});
    p.push_back({tcp_fd, POLLIN, 0});  // ignored while -1
    for (const Client& c : clients)
      p.push_back({c.fd, static_cast<short>(c.replying ? POLLOUT : POLLIN), 0});
    int timeout_ms = -1;
    for (const Client& c : clients) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, kIoTimeoutMs));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    int r = ::poll(p.data(), p.size(), timeout_ms);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;

    for (size_t i = kFirstClient; i < p.size(); ++i) {
      Client& c = clients[i - kFirstClient];
      if (p[i].revents == 0) continue;
      bool ok;
      if (c.replying) {
        const size_t before = c.sent;
        ok = give_output(c);
        // A long reply read slowly keeps its time as long as it moves.
        if (c.sent > before)
          c.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
      } else {
        ok = take_input(c, token);
        if (ok && c.in.find('\n') != std::string::npos) {
          c.out = answer(sim, ctl::decode_request(c.in), &shutdown);
          c.replying = true;
          if (shutdown) {
            write_text(c.fd, c.out);
            break;
          }
          c.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
          ok = give_output(c);
        }
      }
      if (!ok) c.deadline = {};  // closed at the top of the loop
    }
    if (shutdown) break;

    for (size_t l = 0; l < kFirstClient; l += 2) {
      if (!(p[l].revents & POLLIN)) continue;
      const bool tcp = l == 2;
      int fd = ::accept4(p[l].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!tcp && !same_user(fd)) {
        ::close(fd);
        continue;
      }
      if (clients.size() >= kMaxClients) {
        // Full: the oldest client still silent makes room.
        auto oldest = clients.end();
        for (auto it = clients.begin(); it != clients.end(); ++it)
          if (!it->replying && (oldest == clients.end() || it->deadline < oldest->deadline))
            oldest = it;
        if (oldest == clients.end()) {
          ::close(fd);
          continue;
        }
        ::close(oldest->fd);
        clients.erase(oldest);
      }
      Client c;
      c.fd = fd;
      c.needs_token = tcp;
      c.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
      clients.push_back(std::move(c));
    }
  }
  for (Client& c : clients) ::close(c.fd);
}

}  // namespace

std::string runtime_dir_of(const Options& o, std::string* why) {
  if (!o.runtime_dir.empty()) return o.runtime_dir;
  std::string rt = usbkit::wire::runtime_dir();
  if (rt.empty() && why) *why = vplat::last_error();
  return rt;
}

int run(const Options& o, const std::vector<BoardSpec>& boards, int ready_fd) {
  std::string why;
  std::string rt = runtime_dir_of(o, &why);
  if (rt.empty()) {
    tell(ready_fd, why + "\n");
    return 1;
  }
  int lock = ::open(ctl::lock_path(rt).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    tell(ready_fd, "cannot create " + ctl::lock_path(rt) + ": " + std::strerror(errno) + "\n");
    return 1;
  }
  // The lock is held for the daemon's life; the kernel drops it when the
  // process dies, so a killed daemon never blocks the next start.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    [[maybe_unused]] ssize_t n = ::pread(lock, pid, sizeof pid - 1, 0);
    tell(ready_fd, std::string("already running (pid ") + std::to_string(std::atoi(pid)) + ") in " +
                       rt + "\n");
    ::close(lock);
    return 1;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) < 0) {
    tell(ready_fd, "cannot write " + ctl::lock_path(rt) + "\n");
    ::close(lock);
    return 1;
  }

  if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    tell(ready_fd, std::string("cannot create a pipe: ") + std::strerror(errno) + "\n");
    ::close(lock);
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  Options so = o;
  so.runtime_dir = rt;
  auto sim = Simulator::start(so);
  if (!sim) {
    std::string e = vplat::last_error();
    tell(ready_fd, "cannot serve boards from " + rt + (e.empty() ? "" : ": " + e) + "\n");
    ::close(lock);
    return 1;
  }
  for (const BoardSpec& b : boards) {
    if (sim->add_board(b) < 0) {
      // Why, where the platform said it (a refused folder for the sockets: whose, the fix).
      const std::string e = vplat::last_error();
      tell(ready_fd, std::string("cannot add a ") + profile_name(b.profile) + " board" +
                         (e.empty() ? "" : ": " + e) + "\n");
      ::close(lock);
      return 1;
    }
  }
  std::string ctl_path = ctl::control_socket_path(rt);
  int ctl_fd = usbkit::wire::listen_unix(ctl_path);
  if (ctl_fd < 0) {
    tell(ready_fd, "cannot listen on " + ctl_path + "\n");
    ::close(lock);
    return 1;
  }
  // Windows programs (under Wine) have no Unix sockets: the same control on loopback.
  int tcp_fd = -1;
  const std::string tcp_port_file = so.tcp_dir.empty() ? "" : so.tcp_dir + "/" + kControlPortFile;
  if (!tcp_port_file.empty() && (tcp_fd = listen_loopback(tcp_port_file)) < 0) {
    tell(ready_fd, "cannot listen on 127.0.0.1 for " + tcp_port_file + "\n");
    ::close(ctl_fd);
    usbkit::wire::unlink_unix(ctl_path);
    ::close(lock);
    return 1;
  }
  tell(ready_fd, "ok\n");

  serve_control(ctl_fd, tcp_fd, sim->tcp_token(), *sim);
  ::close(ctl_fd);
  usbkit::wire::unlink_unix(ctl_path);
  if (tcp_fd >= 0) {
    ::close(tcp_fd);
    ::unlink(tcp_port_file.c_str());
  }
  sim.reset();
  ::close(lock);
  return 0;
}

int request(const std::string& runtime_dir, const std::vector<std::string>& args,
            std::string* out) {
  if (runtime_dir.empty()) return -1;
  int fd = usbkit::wire::connect_unix(ctl::control_socket_path(runtime_dir));
  if (fd < 0) return -1;
  std::string reply;
  bool ok = write_text(fd, ctl::encode_request(args)) && read_text(fd, &reply, false);
  ::close(fd);
  size_t nl = reply.find('\n');
  if (!ok || nl == std::string::npos) return -1;
  int status = std::atoi(reply.substr(0, nl).c_str());
  *out = reply.substr(nl + 1);
  return status;
}

}  // namespace vsim::daemon

namespace vsim {

std::unique_ptr<Control> connect_daemon(const Options& o) {
  std::string rt = daemon::runtime_dir_of(o);
  if (rt.empty()) return nullptr;
  return connect_text([rt](const std::vector<std::string>& a, std::string* out) {
    return daemon::request(rt, a, out);
  });
}

}  // namespace vsim
