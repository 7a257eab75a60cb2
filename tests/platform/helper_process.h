// Starts plat_helper as a child process and talks to it line by line.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_io.h"

extern char** environ;

namespace plattest {

class Helper {
 public:
  // `extra_env` entries ("NAME=value") come before the inherited ones.
  explicit Helper(const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(PLAT_HELPER_PATH), nullptr};
    if (posix_spawn(&pid_, PLAT_HELPER_PATH, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    // EOF on stdin ends the helper normally, so that it detaches its objects.
    if (to_ >= 0) close(to_);
    if (pid_ > 0 && !reaped_) {
      for (int i = 0; i < 200 && !reaped_; ++i) {
        reaped_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped_) usleep(10000);
      }
      if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }

  pid_t pid() const { return pid_; }

  // Sends a command without waiting for its answer.
  bool send(const std::string& line) {
    std::string l = line + "\n";
    return write(to_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // One command, one answer line; "<no answer>" after 10 s or a dead helper.
  std::string call(const std::string& line) { return send(line) ? answer() : "<no answer>"; }
  // The next answer line.
  std::string answer() {
    std::string answer;
    return vtest::read_line(from_, 10000, answer) ? answer : "<no answer>";
  }

  // SIGKILL and reap: the pid is then free for reuse.
  void kill_and_reap() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // SIGKILL without reaping: the helper stays a zombie until destruction.
  void kill_leave_zombie() {
    kill(pid_, SIGKILL);
    siginfo_t si{};
    waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool reaped_ = false;
};

}  // namespace plattest
