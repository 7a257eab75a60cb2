#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "vantrel/platform/platform.h"

namespace vplat_impl {
namespace {

constexpr off_t kInitByte = 0;
constexpr off_t kUserByte = 1;

bool ofd_lock(int fd, short type, off_t at, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// /dev/shm keeps the objects in memory; the private runtime folder serves
// where it is missing.
std::string shm_dir() {
  struct stat st {};
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return vplat::runtime_dir();
}

bool is_ours(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0 || fchmod(fd, 0600) == 0;
}

bool unlinked(int fd) {
  struct stat st {};
  return fstat(fd, &st) != 0 || st.st_nlink == 0;
}

}  // namespace

NamedFile::~NamedFile() { detach(); }

bool NamedFile::attach(std::string_view name, std::string_view suffix, Mode mode, bool* alone) {
  detach();
  std::string dir = shm_dir();
  if (dir.empty()) return false;
  path_ = dir + "/" + vplat::object_name(name) + std::string(suffix);
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::CreateOrOpen ? O_CREAT : 0);
  // A file can be unlinked by its last user between our open and our lock;
  // then we hold a dead inode and start again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd;
    do {
      fd = open(path_.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    if (!is_ours(fd) || !ofd_lock(fd, F_WRLCK, kInitByte, true)) {
      close(fd);
      return false;
    }
    if (unlinked(fd)) {
      close(fd);
      continue;
    }
    bool first = ofd_lock(fd, F_WRLCK, kUserByte, false);
    if (first && mode == Mode::OpenExisting) {
      // Left behind by users that were all killed: it does not exist any more.
      unlink(path_.c_str());
      close(fd);
      return false;
    }
    // Downgrade, or join the other users; writers of this byte only exist
    // under the init lock, which we hold.
    if (!ofd_lock(fd, F_RDLCK, kUserByte, false)) {
      close(fd);
      return false;
    }
    fd_ = fd;
    init_held_ = true;
    if (alone) *alone = first;
    return true;
  }
  return false;
}

void NamedFile::done_init() {
  if (fd_ >= 0 && init_held_) ofd_lock(fd_, F_UNLCK, kInitByte, false);
  init_held_ = false;
}

void NamedFile::detach() {
  if (fd_ < 0) return;
  if (!init_held_) init_held_ = ofd_lock(fd_, F_WRLCK, kInitByte, true);
  // The last user removes the name, as the object dies with its last handle.
  if (init_held_ && ofd_lock(fd_, F_WRLCK, kUserByte, false)) unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  init_held_ = false;
}

}  // namespace vplat_impl
