#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_internal.h"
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
    if (vplat::fault_now(vplat::FaultCall::Fcntl)) return false;
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Only the user can make names in the runtime folder, so no one else can
// plant an object there; a file that is not ours all the same (root's
// doing) is refused, never taken over.
std::string not_ours(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "cannot examine " + path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a plain file; remove it";
  if (st.st_uid != geteuid())
    return path + " belongs to " + user_text(st.st_uid) +
           ", not to you; remove it (as its owner or root)";
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
    return "cannot close " + path + " to others: " + std::strerror(errno);
  return {};
}

bool unlinked(int fd) {
  struct stat st {};
  return fstat(fd, &st) != 0 || st.st_nlink == 0;
}

}  // namespace

NamedFile::~NamedFile() { detach(); }

bool NamedFile::attach(std::string_view name, std::string_view suffix, Mode mode, bool* alone) {
  detach();
  std::string dir = vplat::runtime_dir();
  if (dir.empty()) return false;  // the error says why
  path_ = dir + "/" + vplat::object_name(name) + std::string(suffix);
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::CreateOrOpen ? O_CREAT : 0);
  // A file can be unlinked by its last user between our open and our lock;
  // then we hold a dead inode and start again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd;
    {
      vplat::ForkHold hold;
      do {
        fd = vplat::fault_now(vplat::FaultCall::Open) ? -1 : open(path_.c_str(), flags, 0600);
      } while (fd < 0 && errno == EINTR);
      hold.keep(fd);
    }
    if (fd < 0) {
      if (errno == ENOENT && mode == Mode::OpenExisting) {
        clear_error();
      } else {
        set_error("cannot open " + path_ + ": " + std::strerror(errno) +
                  (errno == ELOOP ? " (a link; remove it)" : ""));
      }
      return false;
    }
    if (std::string no = not_ours(fd, path_); !no.empty()) {
      set_error(no);
      vplat::close_kept(fd);
      return false;
    }
    if (!ofd_lock(fd, F_WRLCK, kInitByte, true)) {
      set_error("cannot lock " + path_ + ": " + std::strerror(errno));
      vplat::close_kept(fd);
      return false;
    }
    if (unlinked(fd)) {
      vplat::close_kept(fd);
      continue;
    }
    bool first = ofd_lock(fd, F_WRLCK, kUserByte, false);
    if (first && mode == Mode::OpenExisting) {
      // Left behind by users that were all killed: it does not exist any more.
      unlink(path_.c_str());
      vplat::close_kept(fd);
      clear_error();
      return false;
    }
    // Downgrade, or join the other users; writers of this byte only exist
    // under the init lock, which we hold.
    if (!ofd_lock(fd, F_RDLCK, kUserByte, false)) {
      set_error("cannot lock " + path_ + ": " + std::strerror(errno));
      vplat::close_kept(fd);
      return false;
    }
    clear_error();
    fd_ = fd;
    init_held_ = true;
    generation_ = vplat::fork_generation();
    if (alone) *alone = first;
    return true;
  }
  set_error(path_ + " kept vanishing under its other users");
  return false;
}

void NamedFile::done_init() {
  if (fd_ >= 0 && init_held_) ofd_lock(fd_, F_UNLCK, kInitByte, false);
  init_held_ = false;
}

void NamedFile::detach() {
  if (fd_ < 0) return;
  // Inherited across a fork: the child closed the descriptor as it started,
  // and the locks on the file are the parent's.
  if (generation_ != vplat::fork_generation()) {
    fd_ = -1;
    return;
  }
  if (!init_held_) init_held_ = ofd_lock(fd_, F_WRLCK, kInitByte, true);
  // The last user removes the name, as the object dies with its last handle.
  if (init_held_ && ofd_lock(fd_, F_WRLCK, kUserByte, false)) unlink(path_.c_str());
  vplat::close_kept(fd_);
  fd_ = -1;
  init_held_ = false;
}

}  // namespace vplat_impl
