// Simulated boards seen through the kernel's USB interface: umockdev's test
// bed holds each board's sysfs entry and descriptors, and an ioctl handler
// in the test process answers the usbfs requests libusb makes (submit,
// reap, discard, claim, clear halt, reset) by passing them to the
// simulator's board over its socket. The boards, replies, scan streams,
// faults and logs are the simulator's; only the road to them is the one
// real boards take.
//
// The caller may be another process (a helper started by the test): the
// handler never touches the caller's memory itself. umockdev copies the urb
// and its buffer in at submit time, and writes our copies back when the
// reap that returns the urb completes.
//
// Runs only under umockdev's preload (LD_PRELOAD=libumockdev-preload.so).
#pragma once

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/socket.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

namespace vtest {

class UsbBridge {
 public:
  struct Board {
    int sim_id = -1;
    std::string sim_path;
    std::string sysfs;                   // /sys/devices/...
    std::string node;                    // /dev/bus/usb/001/NNN
    std::vector<std::string> old_nodes;  // of earlier plugs
    int port = 0;                        // 1-<port>
    std::vector<uint8_t> descriptors;    // device and configuration
    bool gone = false;
    bool reset_reenumerates = false;  // a port reset brings it back at a new address
    std::optional<std::chrono::steady_clock::time_point> back_at;
    const void* claimant = nullptr;  // the open file (Client) holding the interface claim
    std::string driver;              // the kernel driver bound to interface 0, or ""
    std::string detached;            // the driver a file detached, to connect again
  };

  UsbBridge() {
    bed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(&UsbBridge::on_ioctl_cb), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&UsbBridge::on_vanished_cb), this);
    pump_ = std::thread([this] { pump(); });
  }
  ~UsbBridge() {
    stop_ = true;
    pump_.join();
    g_clear_object(&handler_);
    g_clear_object(&bed_);
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [k, c] : clients_) close_client(*c);
  }
  UsbBridge(const UsbBridge&) = delete;
  UsbBridge& operator=(const UsbBridge&) = delete;

  // umockdev's own test answers only once a test bed exists.
  static bool available() {
    const char* p = std::getenv("LD_PRELOAD");
    return p != nullptr && std::strstr(p, "libumockdev-preload") != nullptr;
  }

  // Puts simulator board `sim_id` (served at `sim_path`) on the emulated bus
  // at port 1-<n>. Returns the bridge's board index.
  int add(int sim_id, const std::string& sim_path) {
    std::vector<uint8_t> info = sim_info(sim_path);
    if (info.size() < 19) return -1;
    std::lock_guard<std::mutex> g(mu_);
    const int n = static_cast<int>(boards_.size());
    Board b;
    b.sim_id = sim_id;
    b.sim_path = sim_path;
    b.port = n + 1;
    b.sysfs = "/sys/devices/pci0000:00/usb1/1-" + std::to_string(b.port);
    // Device descriptor as the board gives it, one configuration with one
    // vendor interface holding the board's endpoints.
    std::vector<uint8_t> eps(info.begin() + 19, info.end());
    const uint8_t nep = static_cast<uint8_t>(eps.size() / 7);
    const uint16_t total = static_cast<uint16_t>(9 + 9 + eps.size());
    std::vector<uint8_t> d(info.begin() + 1, info.begin() + 19);
    const uint8_t cfg[9] = {
        9,    2, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8), 1, 1, 0,
        0x80, 50};
    const uint8_t itf[9] = {9, 4, 0, 0, nep, 0xFF, 0, 0, 0};
    d.insert(d.end(), cfg, cfg + 9);
    d.insert(d.end(), itf, itf + 9);
    d.insert(d.end(), eps.begin(), eps.end());
    b.descriptors = d;
    if (!plug(b)) return -1;
    boards_.push_back(b);
    return n;
  }

  // The board leaves the bus and comes back at its port with a new address
  // (a new device node), as after a replug: files of the old node fail with
  // "no device".
  bool replug(int i) {
    std::lock_guard<std::mutex> g(mu_);
    Board& b = boards_.at(static_cast<size_t>(i));
    retire(b);
    return come_back(b);
  }

  // The board comes back (as replug) with its bulk endpoints at `in` and
  // `out` instead of 0x86 and 0x02.
  bool readdress(int i, uint8_t in, uint8_t out) {
    std::lock_guard<std::mutex> g(mu_);
    Board& b = boards_.at(static_cast<size_t>(i));
    for (size_t off = 18 + 9 + 9; off + 7 <= b.descriptors.size(); off += 7) {
      uint8_t& a = b.descriptors[off + 2];
      a = a == 0x86 ? in : a == 0x02 ? out : a;
    }
    retire(b);
    return come_back(b);
  }

  // The board leaves the bus for good: every pending request and every
  // later one fails with "no device".
  void unplug(int i) {
    std::lock_guard<std::mutex> g(mu_);
    Board& b = boards_.at(static_cast<size_t>(i));
    b.gone = true;
    for (auto& [k, c] : clients_)
      if (c->board == i) fail_all(*c, -ESHUTDOWN);
  }
  // Whether a port reset makes the board re-enumerate: the reset fails
  // with "no device" and the board is back at a new address 100 ms later.
  void set_reset_reenumerates(int i, bool on) {
    std::lock_guard<std::mutex> g(mu_);
    boards_.at(static_cast<size_t>(i)).reset_reenumerates = on;
  }
  // The requests seen, by usbfs ioctl number.
  int count(unsigned long request) {
    std::lock_guard<std::mutex> g(mu_);
    return seen_[request];
  }
  // Submitted requests the next `n` reaps of IN data are cut to `len` bytes
  // (short and zero-length transfers at the kernel interface).
  void cut_next_in(int n, int len) {
    std::lock_guard<std::mutex> g(mu_);
    cut_n_ = n;
    cut_len_ = len;
  }
  // A kernel driver bound to board `i`'s interface: usbfs refuses claims
  // (busy) until it is detached.
  void bind_driver(int i, const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    boards_.at(static_cast<size_t>(i)).driver = name;
  }
  std::string driver(int i) {
    std::lock_guard<std::mutex> g(mu_);
    return boards_.at(static_cast<size_t>(i)).driver;
  }
  // The link speed in Mbit/s that sysfs gives for board `i` ("480").
  void set_speed(int i, const char* mbits) {
    std::lock_guard<std::mutex> g(mu_);
    umockdev_testbed_set_attribute(bed_, boards_.at(static_cast<size_t>(i)).sysfs.c_str(), "speed",
                                   mbits);
  }
  // The buffer lengths of the bulk IN requests submitted so far.
  std::vector<int> bulk_in_lengths() {
    std::lock_guard<std::mutex> g(mu_);
    return bulk_in_lengths_;
  }
  // Whether an open file holds board `i`'s interface.
  bool claimed(int i) {
    std::lock_guard<std::mutex> g(mu_);
    return boards_.at(static_cast<size_t>(i)).claimant != nullptr;
  }
  UMockdevTestbed* bed() { return bed_; }
  // Board `i`'s device node now, "/dev/bus/usb/001/NNN".
  std::string node(int i) {
    std::lock_guard<std::mutex> g(mu_);
    return boards_.at(static_cast<size_t>(i)).node;
  }
  // The test bed's file behind board `i`'s device node.
  std::string node_file(int i) {
    char* root = umockdev_testbed_get_root_dir(bed_);
    std::string f = std::string(root) + boards_.at(static_cast<size_t>(i)).node;
    g_free(root);
    return f;
  }
  std::string root_dir() {
    char* root = umockdev_testbed_get_root_dir(bed_);
    std::string r(root);
    g_free(root);
    return r;
  }

 private:
  // A submitted urb, as umockdev resolved it from the caller's memory: our
  // copies of the urb and of its buffer, written back to the caller (in
  // whatever process it runs) when the reap that returns it completes.
  struct Urb {
    UMockdevIoctlData* data;  // our reference to the urb
    uint8_t* buffer;          // our copy of its buffer, or null
    size_t buffer_len;
    bool control;
    bool in;
  };
  // A completion waiting for its reap.
  struct Done {
    Urb urb;
    int status;
    std::vector<uint8_t> bytes;  // IN data
    int actual;
  };
  struct Client {
    int board = -1;
    bool gone = false;  // a file of a node the board has left
    int fd = -1;        // connection to the simulator board
    std::vector<uint8_t> rx;
    std::map<uint32_t, Urb> flying;
    std::vector<Done> done;
    uint32_t next_tag = 1;
  };

  // mu_ held. Puts `b` on the bus at a new address.
  bool plug(Board& b) {
    const int addr = next_address_++;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", addr);
    b.node = node;
    std::string hex;
    for (uint8_t x : b.descriptors) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", x);
      hex += h;
    }
    attach(node);
    char rec[1024];
    std::snprintf(rec, sizeof rec,
                  "P: /devices/pci0000:00/usb1/1-%d\n"
                  "N: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                  "E: DEVNAME=/dev/bus/usb/001/%03d\nE: BUSNUM=001\nE: DEVNUM=%03d\n"
                  "A: busnum=1\\n\nA: devnum=%d\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
                  "H: descriptors=%s\n",
                  b.port, addr, addr, addr, addr, hex.c_str());
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(bed_, rec, &err)) {
      if (err) g_error_free(err);
      return false;
    }
    return true;
  }

  // mu_ held. The retired board leaves the bus and comes back at a new
  // address.
  bool come_back(Board& b) {
    umockdev_testbed_uevent(bed_, b.sysfs.c_str(), "remove");
    umockdev_testbed_remove_device(bed_, b.sysfs.c_str());
    if (!plug(b)) return false;
    umockdev_testbed_uevent(bed_, b.sysfs.c_str(), "add");
    return true;
  }

  // mu_ held. The board's node is dead from now on: its files fail with
  // "no device", and new files of it too.
  void retire(Board& b) {
    b.old_nodes.push_back(b.node);
    for (auto& [k, c] : clients_) {
      if (k.second != b.node) continue;
      c->gone = true;
      fail_all(*c, -ESHUTDOWN);
      if (b.claimant == c.get()) b.claimant = nullptr;
    }
  }

  static std::vector<uint8_t> sim_info(const std::string& path) {
    std::vector<uint8_t> out;
    int fd = usbkit::wire::connect_unix(path);
    if (fd < 0) return out;
    usbkit::wire::Request r;
    r.op = static_cast<uint8_t>(usbkit::wire::Op::Info);
    r.tag = 1;
    r.length = 512;
    if (::send(fd, &r, sizeof r, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof r)) {
      usbkit::wire::Completion c;
      if (read_all(fd, &c, sizeof c)) {
        out.resize(c.size);
        if (!read_all(fd, out.data(), c.size)) out.clear();
      }
    }
    ::close(fd);
    return out;
  }
  static bool read_all(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
      ssize_t r = ::recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void attach(const std::string& node) {
    GError* err = nullptr;
    umockdev_testbed_attach_ioctl(bed_, node.c_str(), handler_, &err);
    if (err) g_error_free(err);
  }

  static gboolean on_ioctl_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbBridge*>(self)->on_ioctl(client);
  }
  // umockdev gives a new file the client object of one that closed before
  // that one's "vanished" signal: a file is its client and its node.
  static void on_vanished_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* b = static_cast<UsbBridge*>(self);
    std::lock_guard<std::mutex> g(b->mu_);
    // Late for a client already serving a new file: only the old file goes.
    const bool live = umockdev_ioctl_client_get_connected(client);
    b->drop(client, live ? umockdev_ioctl_client_get_devnode(client) : nullptr);
  }

  // mu_ held. Forgets the files of `client`, but the one at `keep`.
  void drop(UMockdevIoctlClient* client, const char* keep) {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->first.first != client || (keep != nullptr && it->first.second == keep)) {
        ++it;
        continue;
      }
      for (auto& bd : boards_)
        if (bd.claimant == it->second.get()) bd.claimant = nullptr;
      close_client(*it->second);
      it = clients_.erase(it);
    }
  }

  // mu_ held.
  Client* client_of(UMockdevIoctlClient* client) {
    const std::string node = umockdev_ioctl_client_get_devnode(client);
    auto it = clients_.find(Key{client, node});
    if (it != clients_.end()) return it->second.get();
    drop(client, node.c_str());  // a file of this client object that closed
    for (size_t i = 0; i < boards_.size(); ++i) {
      const auto& old = boards_[i].old_nodes;
      const bool dead = std::find(old.begin(), old.end(), node) != old.end();
      if (boards_[i].node != node && !dead) continue;
      auto c = std::make_unique<Client>();
      c->board = static_cast<int>(i);
      c->gone = dead;
      if (!dead) c->fd = usbkit::wire::connect_unix(boards_[i].sim_path);
      Client* raw = c.get();
      clients_[Key{client, node}] = std::move(c);
      return raw;
    }
    return nullptr;
  }

  void close_client(Client& c) {
    for (auto& [t, u] : c.flying) umockdev_ioctl_data_unref(u.data);
    for (auto& d : c.done) umockdev_ioctl_data_unref(d.urb.data);
    c.flying.clear();
    c.done.clear();
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }

  static usbdevfs_urb* urb_of(UMockdevIoctlData* d) {
    return reinterpret_cast<usbdevfs_urb*>(d->data);
  }

  // mu_ held. Completes a flying urb; the reap that returns it fills our
  // copies, which umockdev then writes into the caller's memory.
  void finish(Client& c, uint32_t tag, int status, const uint8_t* data, uint32_t n,
              uint32_t actual) {
    auto it = c.flying.find(tag);
    if (it == c.flying.end()) return;
    Done d{it->second, status, {}, 0};
    c.flying.erase(it);
    if (d.urb.in) {
      if (cut_n_ > 0 && status == 0) {
        --cut_n_;
        n = std::min<uint32_t>(n, static_cast<uint32_t>(cut_len_));
      }
      // As the host controller: data beyond the buffer are an overflow.
      const size_t room = d.urb.buffer_len - (d.urb.control ? 8 : 0);
      if (n > room && d.status == 0) d.status = -EOVERFLOW;
      n = std::min<uint32_t>(n, static_cast<uint32_t>(room));
      d.bytes.assign(data, data + n);
    } else {
      n = actual;
    }
    d.actual = static_cast<int>(n);
    c.done.push_back(std::move(d));
  }

  // mu_ held. What the kernel writes at reap time.
  static void fill(const Done& d) {
    if (!d.bytes.empty())
      std::memcpy(d.urb.buffer + (d.urb.control ? 8 : 0), d.bytes.data(), d.bytes.size());
    usbdevfs_urb* urb = urb_of(d.urb.data);
    urb->status = d.status;
    urb->actual_length = d.actual;
  }

  void fail_all(Client& c, int status) {
    std::vector<uint32_t> tags;
    for (auto& [t, u] : c.flying) tags.push_back(t);
    for (uint32_t t : tags) finish(c, t, status, nullptr, 0, 0);
  }

  static int status_of(const usbkit::wire::Completion& k) {
    if (k.error == usbkit::kErrorSuccess) return 0;
    if (k.error == usbkit::kErrorCancelled) return -ENOENT;
    if (k.error == usbkit::kErrorDeviceGone || k.usbd == usbkit::kUsbdDeviceGone) return -EPROTO;
    if (k.usbd == usbkit::kUsbdBufferOverrun) return -EOVERFLOW;
    if (k.usbd == usbkit::kUsbdStall) return -EPIPE;
    return -EPROTO;
  }

  // Reads the simulator's completions into the urbs.
  void pump() {
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& b : boards_)
          if (b.back_at && std::chrono::steady_clock::now() >= *b.back_at) {
            b.back_at.reset();
            come_back(b);
          }
        for (auto& [k, c] : clients_)
          if (c->fd >= 0) fds.push_back(pollfd{c->fd, POLLIN, 0});
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      for (auto& p : fds) {
        if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
        for (auto& [k, c] : clients_) {
          if (c->fd != p.fd) continue;
          uint8_t buf[65536];
          ssize_t r = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r <= 0) {
            if (r == 0) {
              ::close(c->fd);
              c->fd = -1;
              fail_all(*c, -EPROTO);
            }
            continue;
          }
          c->rx.insert(c->rx.end(), buf, buf + r);
          size_t off = 0;
          while (c->rx.size() - off >= sizeof(usbkit::wire::Completion)) {
            usbkit::wire::Completion k;
            std::memcpy(&k, c->rx.data() + off, sizeof k);
            if (c->rx.size() - off < sizeof k + k.size) break;
            finish(*c, k.tag, status_of(k), c->rx.data() + off + sizeof k,
                   std::min(k.actual, k.size), k.actual);
            off += sizeof k + k.size;
          }
          c->rx.erase(c->rx.begin(), c->rx.begin() + static_cast<long>(off));
        }
      }
    }
  }

  bool send_request(Client& c, usbkit::wire::Op op, uint32_t tag, uint8_t ep, const uint8_t* setup,
                    const uint8_t* out, uint32_t out_n, uint32_t length) {
    if (c.fd < 0) return false;
    usbkit::wire::Request r;
    r.op = static_cast<uint8_t>(op);
    r.tag = tag;
    r.endpoint = ep;
    if (setup) std::memcpy(r.setup, setup, 8);
    r.length = length;
    r.size = out_n;
    std::vector<uint8_t> frame(sizeof r + out_n);
    std::memcpy(frame.data(), &r, sizeof r);
    if (out_n) std::memcpy(frame.data() + sizeof r, out, out_n);
    return ::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }

  // A request of the pipe answered by the simulator before we go on.
  int sync_request(Client& c, usbkit::wire::Op op, uint8_t ep) {
    int fd = usbkit::wire::connect_unix(boards_[static_cast<size_t>(c.board)].sim_path);
    if (fd < 0) return -ENODEV;
    usbkit::wire::Request r;
    r.op = static_cast<uint8_t>(op);
    r.tag = 1;
    r.endpoint = ep;
    int res = -EIO;
    usbkit::wire::Completion k;
    if (::send(fd, &r, sizeof r, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof r) &&
        read_all(fd, &k, sizeof k))
      res = k.error == 0 ? 0 : -EIO;
    ::close(fd);
    return res;
  }

  gboolean on_ioctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> g(mu_);
    ++seen_[request];
    Client* c = client_of(client);
    if (c == nullptr) return FALSE;
    Board& b = boards_[static_cast<size_t>(c->board)];
    auto done = [&](long res, int err) {
      umockdev_ioctl_client_complete(client, res, err);
      return TRUE;
    };
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(d->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_data_unref(d);
        return done(0, 0);
      }
      case USBDEVFS_CLAIMINTERFACE:
        if (b.gone || c->gone) return done(-1, ENODEV);
        if (!b.driver.empty()) return done(-1, EBUSY);
        if (b.claimant != nullptr && b.claimant != c) return done(-1, EBUSY);
        b.claimant = c;
        return done(0, 0);
      case USBDEVFS_RELEASEINTERFACE:
        if (b.claimant == c) b.claimant = nullptr;
        return done(0, 0);
      case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        if (d == nullptr) return done(-1, EFAULT);
        auto* q = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        const bool bound = q->interface == 0 && !b.driver.empty();
        if (bound) std::snprintf(q->driver, sizeof q->driver, "%s", b.driver.c_str());
        umockdev_ioctl_data_unref(d);
        return bound ? done(0, 0) : done(-1, ENODATA);
      }
      case USBDEVFS_IOCTL: {  // a driver's disconnect and connect
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        if (d == nullptr) return done(-1, EFAULT);
        const usbdevfs_ioctl q = *reinterpret_cast<usbdevfs_ioctl*>(d->data);
        umockdev_ioctl_data_unref(d);
        if (b.gone || c->gone) return done(-1, ENODEV);
        if (q.ifno != 0) return done(-1, EINVAL);
        if (q.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
          if (b.driver.empty()) return done(-1, ENODATA);
          b.detached = b.driver;
          b.driver.clear();
          return done(0, 0);
        }
        if (q.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
          if (b.claimant != nullptr) return done(-1, EBUSY);
          if (!b.detached.empty()) b.driver = b.detached;
          return done(0, 0);
        }
        return done(-1, ENOTTY);
      }
      case USBDEVFS_CLEAR_HALT: {
        if (b.gone || c->gone) return done(-1, ENODEV);
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        const auto ep = static_cast<uint8_t>(*reinterpret_cast<unsigned int*>(d->data));
        umockdev_ioctl_data_unref(d);
        const int r = sync_request(*c, usbkit::wire::Op::ResetPipe, ep);
        return r == 0 ? done(0, 0) : done(-1, -r);
      }
      case USBDEVFS_RESET: {
        if (b.gone || c->gone) return done(-1, ENODEV);
        sync_request(*c, usbkit::wire::Op::ResetPort, 0);
        if (!b.reset_reenumerates) return done(0, 0);
        // The device leaves the bus; it is back at a new address a little
        // later, after the caller may have looked for it once.
        retire(b);
        b.back_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        return done(-1, ENODEV);
      }
      case USBDEVFS_SUBMITURB: {
        if (b.gone || c->gone) return done(-1, ENODEV);
        UMockdevIoctlData* ud = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (ud == nullptr) return done(-1, EFAULT);
        usbdevfs_urb* urb = urb_of(ud);
        const uint32_t tag = c->next_tag++;
        const auto len = static_cast<uint32_t>(std::max(urb->buffer_length, 0));
        // The buffer lives in the caller's process: work on umockdev's copy.
        uint8_t* buf = nullptr;
        if (len > 0) {
          UMockdevIoctlData* bd =
              umockdev_ioctl_data_resolve(ud, offsetof(usbdevfs_urb, buffer), len, nullptr);
          if (bd == nullptr) {
            umockdev_ioctl_data_unref(ud);
            return done(-1, EFAULT);
          }
          buf = bd->data;
          umockdev_ioctl_data_unref(bd);  // the urb's copy keeps it
        }
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && len < 8) {
          umockdev_ioctl_data_unref(ud);
          return done(-1, EINVAL);
        }
        // As usbfs: bulk requests and control requests to an endpoint or an
        // interface need the interface, claimed on first use unless another
        // open file holds it.
        const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
        const uint8_t recipient = control ? (buf[0] & 0x1F) : 0;
        if (!control || recipient == 1 || recipient == 2) {
          if (!b.driver.empty() || (b.claimant != nullptr && b.claimant != c)) {
            umockdev_ioctl_data_unref(ud);
            return done(-1, EBUSY);
          }
          b.claimant = c;
        }
        bool ok;
        if (control) {
          const uint32_t wlen = static_cast<uint32_t>(buf[6] | buf[7] << 8);
          const bool in = (buf[0] & 0x80) != 0;
          if (8 + wlen > len) {
            umockdev_ioctl_data_unref(ud);
            return done(-1, EINVAL);
          }
          ok = send_request(*c, usbkit::wire::Op::Control, tag, 0, buf, in ? nullptr : buf + 8,
                            in ? 0 : wlen, wlen);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
          const bool in = (urb->endpoint & 0x80) != 0;
          if (in) bulk_in_lengths_.push_back(urb->buffer_length);
          ok = send_request(*c, in ? usbkit::wire::Op::BulkIn : usbkit::wire::Op::BulkOut, tag,
                            urb->endpoint, nullptr, in ? nullptr : buf, in ? 0 : len, len);
        } else {
          umockdev_ioctl_data_unref(ud);
          return done(-1, EINVAL);
        }
        if (!ok) {
          umockdev_ioctl_data_unref(ud);
          return done(-1, ENODEV);
        }
        c->flying[tag] = Urb{ud, buf, len, control,
                             control ? (buf[0] & 0x80) != 0 : (urb->endpoint & 0x80) != 0};
        return done(0, 0);
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        if (c->done.empty()) {
          if ((b.gone || c->gone) && c->flying.empty()) return done(-1, ENODEV);
          return done(-1, EAGAIN);
        }
        Done d = std::move(c->done.front());
        c->done.erase(c->done.begin());
        fill(d);
        UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        if (p != nullptr) {
          umockdev_ioctl_data_set_ptr(p, 0, d.urb.data);
          umockdev_ioctl_data_unref(p);
        }
        umockdev_ioctl_data_unref(d.urb.data);
        return p != nullptr ? done(0, 0) : done(-1, EFAULT);
      }
      case USBDEVFS_DISCARDURB: {
        const auto addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        for (auto& [t, u] : c->flying) {
          if (u.data->client_addr != addr) continue;
          send_request(*c, usbkit::wire::Op::Cancel, t, 0, nullptr, nullptr, 0, 0);
          return done(0, 0);
        }
        return done(-1, EINVAL);
      }
      default:
        return FALSE;
    }
  }

  UMockdevTestbed* bed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  std::mutex mu_;
  std::vector<Board> boards_;
  using Key = std::pair<const void*, std::string>;  // umockdev's client, the node it opened
  std::map<Key, std::unique_ptr<Client>> clients_;
  std::map<unsigned long, int> seen_;
  std::vector<int> bulk_in_lengths_;
  int cut_n_ = 0, cut_len_ = 0;
  int next_address_ = 2;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace vtest
