// What only the Windows platform has: kernel objects that outlive a killed
// process only as long as someone holds them, liveness by creation time,
// the thread's window message queue and the PE export table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vantrel/platform/platform.h>

#include "child.h"

namespace {

// Roles of the helper: what it holds while the test looks on.
int child_main(const std::string& role, const std::string& name) {
  std::unique_ptr<vplat::Semaphore> sem;
  std::unique_ptr<vplat::SharedSection> section;
  int code = 0;
  if (role == "hold-semaphore") {
    sem = vplat::create_named_semaphore(name, 1, 1);
    if (!sem || sem->wait(2000) != vplat::WaitResult::Signaled) return 1;
  } else if (role == "hold-section") {
    section = vplat::attach_shared_section(name, 4096);
    if (!section) return 1;
    static_cast<unsigned char*>(section->data())[0] = 42;
  } else if (role == "exit") {
    code = std::stoi(name);
  } else {
    return 2;
  }
  vtest::tell_ready();
  vtest::wait_for_line();
  return code;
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

TEST(WinSemaphore, AKilledHoldersCountComesBackOnlyOnceItIsDead) {
  const std::string name = unique("held");
  vtest::Child c;
  ASSERT_TRUE(c.start(vtest::own_program(), {"child", "hold-semaphore", name}));
  ASSERT_EQ(c.read_line(), "ready");
  auto s = vplat::open_named_semaphore(name);
  ASSERT_NE(s, nullptr);
  const uint64_t holder = s->holder();
  EXPECT_EQ(vplat::pid_of_key(holder), static_cast<int32_t>(c.pid()));
  EXPECT_FALSE(s->release_if_holder_dead()) << "the holder lives";
  EXPECT_EQ(s->wait(50), vplat::WaitResult::Timeout);
  c.kill();
  EXPECT_TRUE(s->release_if_holder_dead());
  EXPECT_FALSE(s->release_if_holder_dead()) << "given back once";
  ASSERT_EQ(s->wait(0), vplat::WaitResult::Signaled);
  EXPECT_EQ(s->holder(), vplat::current_process_key());
  EXPECT_FALSE(s->release_if_holder_dead()) << "taken by a live process";
  EXPECT_TRUE(s->release());
  EXPECT_FALSE(s->release()) << "past the maximum";
}

TEST(WinSection, FreshAfterTheLastUserEvenAKilledOne) {
  const std::string name = unique("section");
  vtest::Child c;
  ASSERT_TRUE(c.start(vtest::own_program(), {"child", "hold-section", name}));
  ASSERT_EQ(c.read_line(), "ready");
  {
    auto s = vplat::attach_shared_section(name, 4096);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->fresh());
    EXPECT_EQ(static_cast<unsigned char*>(s->data())[0], 42);
    c.kill();
    auto again = vplat::attach_shared_section(name, 4096);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->fresh()) << "this process still holds it";
  }
  auto s = vplat::attach_shared_section(name, 4096);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->fresh());
  EXPECT_EQ(static_cast<unsigned char*>(s->data())[0], 0);
}

TEST(WinMemory, CommittedPagesHoldDataAndComeBackZeroed) {
  const size_t page = vplat::page_size();
  auto r = vplat::reserve_memory(8 * page + 100);
  ASSERT_NE(r, nullptr);
  MEMORY_BASIC_INFORMATION mi{};
  ASSERT_NE(VirtualQuery(r->data(), &mi, sizeof mi), 0u);
  EXPECT_EQ(mi.State, static_cast<DWORD>(MEM_RESERVE)) << "nothing committed yet";
  ASSERT_TRUE(r->commit(page + 10, 2 * page));  // touches pages 1 to 3
  std::memset(r->data() + page, 0x5A, 3 * page);
  ASSERT_NE(VirtualQuery(r->data() + 3 * page, &mi, sizeof mi), 0u);
  EXPECT_EQ(mi.State, static_cast<DWORD>(MEM_COMMIT));
  r->decommit(page / 2, 2 * page);  // only page 1 lies wholly inside
  ASSERT_NE(VirtualQuery(r->data() + page, &mi, sizeof mi), 0u);
  EXPECT_EQ(mi.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_EQ(r->data()[2 * page], 0x5A) << "a page partly inside is kept";
  ASSERT_TRUE(r->commit(page, 1));
  EXPECT_EQ(r->data()[page], 0) << "given back, then committed again: zeros";
  EXPECT_FALSE(r->commit(8 * page, 200)) << "past the end";
  ASSERT_TRUE(r->commit(8 * page, 100));
  ASSERT_NE(VirtualQuery(r->data() + 8 * page, &mi, sizeof mi), 0u);
  EXPECT_EQ(mi.State, static_cast<DWORD>(MEM_COMMIT));
  r->decommit(3 * page, r->size() - 3 * page);  // reaches the end: the partial last page too
  ASSERT_NE(VirtualQuery(r->data() + 8 * page, &mi, sizeof mi), 0u);
  EXPECT_EQ(mi.State, static_cast<DWORD>(MEM_RESERVE));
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

TEST(WinKeys, AHostsKeyPressIsSeenOnceBesideTheSystemsKeyboard) {
  vplat::key_reset();
  EXPECT_FALSE(vplat::key_query(vplat::Key::F10));
  vplat::key_press(vplat::Key::F10);
  EXPECT_TRUE(vplat::key_query(vplat::Key::F10));
  EXPECT_FALSE(vplat::key_query(vplat::Key::F10));
  EXPECT_FALSE(vplat::key_query(vplat::Key::Escape));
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
