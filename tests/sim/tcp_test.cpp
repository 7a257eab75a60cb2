// The loopback TCP mode for Windows programs: port files, and the token a
// client must send before anything is served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vantrel/sim.h>
#include <vantrel/usbkit_wire.h>

#include "test_env.h"

namespace {

namespace fs = std::filesystem;

// Runs a simulator with one board inside the test process and talks to it over loopback TCP, at
// the port its file names. One test sends the token whole, split, wrong, cut short or not at all,
// then a request, and checks whether a completion comes back. The other follows the port and token
// files through unplug, replug and the end of the simulator. Setup fixes the namespace first,
// since the TCP directory is derived from the runtime directory.
class Tcp : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::fresh_namespace("tcp");
    vsim::Options o;
    tcp_dir = usbkit::wire::runtime_dir() + "/wine";
    o.tcp_dir = tcp_dir;
    sim = vsim::Simulator::start(o);
    ASSERT_NE(sim, nullptr);
    vsim::BoardSpec spec;
    spec.profile = vsim::Profile::Tavix;
    board = sim->add_board(spec);
    ASSERT_GE(board, 0);
  }

  // With an error code the iterator yields nothing for a missing directory instead of throwing, so
  // the checks made after the simulator is gone get an empty list.
  std::vector<fs::path> port_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tcp_dir + "/usb", ec))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  static std::string first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
  }
  // Connects only if there is exactly one port file, so it is clear which board answers; otherwise
  // it returns -1. The caller closes the descriptor.
  int connect_board() {
    auto files = port_files();
    if (files.size() != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(first_line(files[0]))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Bytes that come back within `ms`, until the peer closes or goes quiet.
  static std::vector<uint8_t> answer(int fd, int ms) {
    std::vector<uint8_t> got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return got;
      uint8_t b[256];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return got;
      got.insert(got.end(), b, b + n);
      // The full wait applies only to the first bytes. With 1000, the first may take a second, and
      // after that 100 ms of silence ends the answer.
      ms = 100;
    }
  }

  std::string tcp_dir;
  std::unique_ptr<vsim::Simulator> sim;
  int board = -1;
};

TEST_F(Tcp, BoardsAreServedOnlyAfterTheToken) {
  const std::string token = first_line(tcp_dir + "/" + usbkit::wire::kTokenFile);
  ASSERT_EQ(token.size(), usbkit::wire::kTokenSize);
  std::string wrong = token;
  // Changes one character and keeps the length, so only the content can be the reason for a
  // refusal.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // sent one after the other
    bool served;
  };
  const Case cases[] = {
      {"the token, then the request", {token}, true},
      {"the token in two pieces", {token.substr(0, 7), token.substr(7)}, true},
      {"one character wrong", {wrong}, false},
      {"a request without a token", {}, false},
      {"the start of the token only", {token.substr(0, 20)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_board();
    ASSERT_GE(fd, 0);
    for (const std::string& p : c.pieces) {
      ASSERT_EQ(::send(fd, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
      ::usleep(20000);
    }
    // The request goes out as the raw bytes of the struct. Its send is not checked, because after
    // a wrong token the peer may have closed already.
    usbkit::wire::Request r;
    r.tag = 77;
    r.op = static_cast<uint8_t>(usbkit::wire::Op::Info);
    r.length = 256;
    ::send(fd, &r, sizeof r, MSG_NOSIGNAL);
    std::vector<uint8_t> got = answer(fd, 1000);
    if (c.served) {
      ASSERT_GE(got.size(), sizeof(usbkit::wire::Completion));
      usbkit::wire::Completion done;
      // Copied out rather than cast, since a byte buffer promises no alignment for the struct.
      std::memcpy(&done, got.data(), sizeof done);
      EXPECT_EQ(done.tag, 77u);
      EXPECT_GE(done.size, 1u + 18u + 7u) << "address, device and endpoint descriptors";
      // The completion header is followed by exactly the number of bytes it announces, with
      // nothing after them.
      EXPECT_EQ(got.size(), sizeof done + done.size);
    } else {
      EXPECT_TRUE(got.empty()) << got.size() << " bytes came back";
    }
    ::close(fd);
  }
}

TEST_F(Tcp, PortFilesAreTheUsersAndGoWithTheBoard) {
  auto files = port_files();
  ASSERT_EQ(files.size(), 1u);
  for (const fs::path& p : {files[0], fs::path(tcp_dir) / usbkit::wire::kTokenFile}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  ASSERT_TRUE(sim->unplug(board));
  // Checked without waiting, so the file must be gone by the time unplug returns.
  EXPECT_TRUE(port_files().empty()) << "an unplugged board has no port";
  ASSERT_TRUE(sim->replug(board));
  EXPECT_EQ(port_files().size(), 1u);
  // Destroying the simulator must remove the token file too, not just the ports of its boards.
  sim.reset();
  EXPECT_TRUE(port_files().empty());
  EXPECT_FALSE(fs::exists(fs::path(tcp_dir) / usbkit::wire::kTokenFile));
}

}  // namespace
