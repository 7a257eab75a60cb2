// What only the Windows platform has: liveness whatever the exit code (259
// included), the thread's window message queue, the PE export table and the
// runtime folder under %LOCALAPPDATA%. The rest of the platform runs under
// Wine as the ported tests/platform suite (platform_win_tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vantrel/platform/platform.h>

#include "child.h"

namespace {

// The helper's one role: ends with the exit code it was given once told to.
int child_main(const std::string& role, const std::string& code) {
  if (role != "exit") return 2;
  vtest::tell_ready();
  vtest::wait_for_line();
  return std::stoi(code);
}

std::string unique(const char* what) {
  return std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

TEST(WinProcess, AnEndedProcessIsDeadWhateverItsExitCode) {
  for (int code : {0, 259}) {
    SCOPED_TRACE(code);
    vtest::Child c;
    ASSERT_TRUE(c.start(vtest::own_program(), {"child", "exit", std::to_string(code)}));
    ASSERT_EQ(c.read_line(), "ready");
    const uint64_t key = vplat::process_key_of(static_cast<int32_t>(c.pid()));
    ASSERT_NE(key, 0u);
    EXPECT_EQ(vplat::pid_of_key(key), static_cast<int32_t>(c.pid()));
    EXPECT_TRUE(vplat::process_alive(key));
    // The same pid with another start time is another process.
    EXPECT_FALSE(vplat::process_alive(key ^ (uint64_t{1} << 40)));
    c.write_line("go");
    ASSERT_EQ(c.wait(10000), std::optional<int>(code));
    EXPECT_FALSE(vplat::process_alive(key)) << "its handle is still open here";
  }
}

LRESULT CALLBACK record_message(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP + 1) *reinterpret_cast<WPARAM*>(GetWindowLongPtrW(w, GWLP_USERDATA)) = wp;
  return DefWindowProcW(w, msg, wp, lp);
}

TEST(WinMessages, TheWaitStepDispatchesOneWindowMessageAtATime) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = record_message;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"vantrel-test-window";
  RegisterClassW(&wc);
  HWND w = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
  ASSERT_NE(w, nullptr);
  WPARAM seen = 0;
  SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&seen));
  ASSERT_TRUE(PostMessageW(w, WM_APP + 1, 7, 0));
  ASSERT_TRUE(PostMessageW(w, WM_APP + 1, 8, 0));
  EXPECT_TRUE(vplat::pump_one_message());
  EXPECT_EQ(seen, 7u);
  EXPECT_TRUE(vplat::pump_one_message());
  EXPECT_EQ(seen, 8u);
  // A message a host posted to the platform's own queue comes after.
  bool handled = false;
  vplat::Message m;
  m.handler = [&](const vplat::Message&) { handled = true; };
  ASSERT_TRUE(vplat::post_thread_message(vplat::current_thread_id(), m));
  EXPECT_TRUE(vplat::pump_one_message());
  EXPECT_TRUE(handled);
  EXPECT_FALSE(vplat::pump_one_message()) << "both queues empty";
  DestroyWindow(w);
}

TEST(WinModules, ExportNamesComeFromThePeTable) {
  auto m = vplat::load_module(VANTREL_WIN_BIN_DIR "/tavix.dll");
  ASSERT_NE(m, nullptr);
  const auto names = m->export_names();
  EXPECT_EQ(names.size(), size_t{VANTREL_TAVIX_EXPORTS});
  EXPECT_NE(std::find(names.begin(), names.end(), "Ainf"), names.end());
  EXPECT_NE(m->symbol("Ainf"), nullptr);
  EXPECT_EQ(m->symbol("NoSuchExport"), nullptr);
  EXPECT_EQ(vplat::load_module("tavix.dll"), nullptr) << "a bare name is never searched for";
  const std::string self = vplat::module_path_of(reinterpret_cast<const void*>(&unique));
  EXPECT_NE(self.find("platform_win_test.exe"), std::string::npos) << self;
  m->release();
}

TEST(WinFolders, TheRuntimeFolderIsUnderLocalAppData) {
  std::string why;
  const std::string dir = vplat::runtime_dir(&why);
  ASSERT_FALSE(dir.empty()) << why;
  wchar_t base[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(dir.rfind(std::string(base, base + n) + "\\vantrel", 0), 0u) << dir;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "child") == 0) return child_main(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
