#include "outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tool {

namespace {

// Works on the text alone: "out.csv" gives ".", "/out.csv" gives "/", "a/b.csv" gives "a".
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Sticky and writable by all: other users can create names there.
bool shared_folder(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

std::string cannot(const std::string& path, int err) {
  if (err == ELOOP) return "refusing to write " + path + ": it is a symbolic link";
  return "cannot write " + path + ": " + std::strerror(err);
}

}  // namespace

// One write may take only part of the data: if 4 of 10 bytes go out, data moves on by 4 and the
// loop tries the other 6.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {
// In a folder others can write, a name another user made is theirs: what
// we write there would be theirs to read (a file, a FIFO they read), or a
// file of ours they linked there. Empty when `st` may be written.
std::string planted(const std::string& path, const struct stat& st) {
  if (!shared_folder(folder_of(path))) return {};
  if (st.st_uid != ::geteuid())
    return "refusing to write " + path +
           ": it belongs to another user, in a folder others can write";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return "refusing to write " + path + ": it has other hard links, in a folder others can write";
  return {};
}
}  // namespace

int open_output(const std::string& path, std::string* why, bool exclusive) {
  // No O_TRUNC yet: a file refused below keeps its contents. O_NONBLOCK: a
  // FIFO opens at once, or fails when nobody reads it.
  int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (exclusive ? O_EXCL : 0), 0666);
  if (fd < 0 && exclusive && errno == EEXIST) {
    *why = path + " exists (--no-clobber keeps it)";
    return -1;
  }
  if (fd < 0 && errno == ENXIO) {
    // A FIFO nobody reads yet: only one that may be written is waited for.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      if (std::string no = planted(path, st); !no.empty()) {
        *why = no;
        return -1;
      }
      fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    *why = cannot(path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = cannot(path, errno);
    ::close(fd);
    return -1;
  }
  if (std::string no = planted(path, st); !no.empty()) {
    *why = no;
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if ((S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = cannot(path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

AtomicOutput::~AtomicOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool AtomicOutput::open(const std::string& path, std::string* why) {
  path_ = path;
  std::string dir = folder_of(path);
  // The rename at the end replaces what stands at the name: a file another
  // user put there is refused now, not after the work.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (std::string no = planted(path, st); !no.empty()) {
      *why = no;
      return false;
    }
  }
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (base.empty()) {
    *why = "cannot write " + path + ": not a file name";
    return false;
  }
  std::string templ = dir + "/." + base + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) {
    *why = cannot(path, errno);
    return false;
  }
  temp_ = buf.data();
  // As a plain create would make it: 0666 less the umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  return true;
}

bool AtomicOutput::commit(std::string* why) {
  if (fd_ < 0) return false;
  int err = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  // Replaces an existing file in one step also where rename() would refuse.
  if (err == 0) {
    std::error_code ec;
    std::filesystem::rename(temp_, path_, ec);
    if (ec) err = ec.value();
  }
  if (err != 0) {
    *why = cannot(path_, err);
    return false;
  }
  temp_.clear();
  return true;
}

}  // namespace tool
