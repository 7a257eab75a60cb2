// A second process for the platform tests: reads one command per line on
// stdin and answers one line on stdout, until EOF, "exit [code]" (without
// the process's exit handlers) or a kill.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "handles.h"
#include "test_env.h"
#include "vantrel/platform/platform.h"

namespace {

std::unique_ptr<vplat::Semaphore> g_sem;
std::unique_ptr<vplat::SharedSection> g_section;
std::vector<std::string> g_args;

std::string run(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "sem") {
    std::string name;
    int32_t initial = 0, maximum = 1;
    in >> name >> initial >> maximum;
    bool existed = false;
    g_sem = vplat::create_named_semaphore(name, initial, maximum, &existed);
    return g_sem ? "existed=" + std::to_string(existed) : "fail";
  }
  if (cmd == "wait") {
    uint32_t ms = 0;
    in >> ms;
    if (!g_sem) return "fail";
    switch (g_sem->wait(ms)) {
      case vplat::WaitResult::Signaled:
        return "signaled";
      case vplat::WaitResult::Timeout:
        return "timeout";
      case vplat::WaitResult::Failed:
        break;
    }
    return "failed";
  }
  if (cmd == "release") {
    int32_t n = 1, prev = -1;
    in >> n;
    if (!g_sem) return "fail";
    return g_sem->release(n, &prev) ? "prev=" + std::to_string(prev) : "refused";
  }
  if (cmd == "section") {
    std::string name;
    size_t size = 0;
    in >> name >> size;
    g_section = vplat::attach_shared_section(name, size);
    return g_section ? "fresh=" + std::to_string(g_section->fresh()) : "fail";
  }
  if (cmd == "fill") {
    int byte = 0;
    in >> byte;
    if (!g_section) return "fail";
    std::memset(g_section->data(), byte, g_section->size());
    return "ok";
  }
  if (cmd == "peek") {
    if (!g_section) return "fail";
    const auto* p = static_cast<const unsigned char*>(g_section->data());
    return "first=" + std::to_string(p[0]) + " last=" + std::to_string(p[g_section->size() - 1]);
  }
  if (cmd == "pipe") {
    std::string text;
    in >> text;
    const vplat::Handle h = plattest::pipe_holding(text);
    return h != vplat::kInvalidHandle ? "fd=" + std::to_string(h) : "fail";
  }
  if (cmd == "fresh_namespace") {
    vtest::own_namespace("ph");
    return vplat::runtime_dir();
  }
  if (cmd == "key") return "key=" + std::to_string(vplat::current_process_key());
  if (cmd == "tick") return "tick=" + std::to_string(vplat::tick_ms());
  if (cmd == "argv") {
    std::string all;
    for (const std::string& a : g_args) all += "[" + a + "]";
    return all;
  }
  if (cmd == "env") {
    std::string name;
    in >> name;
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? "=" + std::string(v) : "unset";
  }
  if (cmd == "exit") {
    int code = 0;
    in >> code;
    std::_Exit(code);
  }
  return "unknown";
}

void serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "main_exits") {
      // The commands go on in a thread of their own; the first thread ends.
      std::thread([] {
        std::cout << "ok" << std::endl;
        serve();
        std::_Exit(0);
      }).detach();
#ifdef _WIN32
      ExitThread(0);
#else
      pthread_exit(nullptr);
#endif
    }
    std::cout << run(line) << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_args.assign(argv + 1, argv + argc);
  serve();
  return 0;
}
