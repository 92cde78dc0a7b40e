// The store's files on POSIX: every name opened beneath the store directory
// through directory descriptors, an existing entry found ignoring case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "store_files/store_files.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#if defined(SYS_openat2)
#define DAVRILON_HAVE_OPENAT2 1
#endif
#endif

namespace davrilon {
namespace fs = std::filesystem;

// A directory descriptor, opened beneath the store directory.
struct StoreDirectory {
  explicit StoreDirectory(int descriptor) : fd(descriptor) {}
  ~StoreDirectory() { close(fd); }
  StoreDirectory(const StoreDirectory&) = delete;
  StoreDirectory& operator=(const StoreDirectory&) = delete;
  int fd;
};

void StoreDirectoryCloser::operator()(StoreDirectory* dir) const {
  delete dir;
}

// A directory's names, read once and used again as long as the directory has
// not changed since. A directory changed shortly before it was read is read
// again next time: its time stamp may not move for a change made within the
// same step of the file system's clock (two seconds on the coarsest).
struct Listing {
  timespec changed{};  // the directory's modification time when it was read
  timespec read_at{};
  std::vector<std::string> names;
};
constexpr time_t kUnsettledSeconds = 3;

struct StoreFiles::Cache {
  std::mutex mutex;
  int root = -1;  // the store directory, opened at first use
  std::map<std::string, Listing> listings;
  ~Cache() {
    if (root >= 0)
      close(root);
  }
};

StoreFiles::Cache* StoreFiles::NewCache() {
  return new Cache;
}

void StoreFiles::CacheDeleter::operator()(Cache* cache) const {
  delete cache;
}

namespace {

// A new file gets the usual mode, less the process's umask.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;

// The names of the entries of the open directory `dir`.
std::vector<std::string> EntriesOf(int dir) {
  std::vector<std::string> names;
  const int own = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0)
    return names;
  DIR* listing = fdopendir(own);
  if (listing == nullptr) {
    close(own);
    return names;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  closedir(listing);
  return names;
}

class SystemOps : public FileOps {
 public:
  bool Write(const std::string&, std::FILE* file, std::string_view bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  bool Flush(const std::string&, std::FILE* file) override { return std::fflush(file) == 0; }
  bool Sync(const std::string&, std::FILE* file) override { return fsync(fileno(file)) == 0; }
  bool Rename(const StoreDirectory& dir, const std::string& from,
              const std::string& name) override {
    return renameat(dir.fd, from.c_str(), dir.fd, name.c_str()) == 0;
  }
  bool SyncDirectory(const std::string&, const StoreDirectory& dir) override {
    return fsync(dir.fd) == 0;
  }
};

// Where a chain of symbolic links that starts at `path` ends: the first path
// that is no link (it need not exist). Nothing for a chain that loops.
std::optional<fs::path> LinkTarget(fs::path path) {
  constexpr int kMostLinks = 40;  // as the kernel follows at most
  for (int hop = 0; hop < kMostLinks; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
      return path;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec)
      return std::nullopt;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

bool Same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

struct StoreFilesSystem {
  // The store directory, kept open; -1 when it cannot be opened.
  static int Root(const StoreFiles& files) {
    StoreFiles::Cache& cache = *files.cache_;
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.root < 0)
      cache.root = open(files.root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return cache.root;
  }

  // The entry of `dir` whose name equals `component` ignoring case: the
  // exact spelling when it exists, else the first such entry in name order.
  static std::optional<std::string> FindEntry(const StoreFiles& files, const fs::path& dir,
                                              const std::string& component) {
    struct stat st {};
    if (lstat((dir / component).c_str(), &st) == 0) {
      // The file system may itself ignore case; take the name as given.
      return component;
    }
    if (stat(dir.c_str(), &st) != 0)
      return std::nullopt;
    StoreFiles::Cache& cache = *files.cache_;
    std::lock_guard<std::mutex> lock(cache.mutex);
    Listing& listing = cache.listings[dir.string()];
    const bool settled = listing.changed.tv_sec + kUnsettledSeconds <= listing.read_at.tv_sec;
    if (!settled || !Same(listing.changed, st.st_mtim)) {
      listing.changed = st.st_mtim;
      clock_gettime(CLOCK_REALTIME, &listing.read_at);
      listing.names.clear();
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        listing.names.push_back(it->path().filename().string());
    }
    std::optional<std::string> found;
    for (const std::string& entry : listing.names) {
      if (SameIgnoringCase(entry, component) && (!found || entry < *found))
        found = entry;
    }
    return found;
  }

  // The spelling on disk of `name` below the root, components joined by '/',
  // when every component is there; nothing when one is missing.
  static std::optional<std::string> ExistingSpelling(const StoreFiles& files,
                                                     std::string_view name) {
    fs::path dir = files.root_;
    std::string spelled;
    for (const std::string& component : SplitComponents(name)) {
      if (component == "..")
        return std::nullopt;
      const std::optional<std::string> entry = FindEntry(files, dir, component);
      if (!entry)
        return std::nullopt;
      dir /= *entry;
      spelled += (spelled.empty() ? "" : "/") + *entry;
    }
    return spelled;
  }

  static std::string RelativeSpelling(const StoreFiles& files, std::string_view name) {
    return files.Resolve(name).lexically_relative(files.root_).generic_string();
  }

  // An open descriptor of `relative` (components joined by '/') below the
  // store directory, or -1. With Links::kRefused it stays beneath the store
  // directory and follows no link.
  static int OpenBeneath(const StoreFiles& files, const std::string& relative, int flags,
                         Links links) {
    std::vector<std::string> components = SplitComponents(relative);
    if (std::find(components.begin(), components.end(), "..") != components.end())
      return -1;
    const int root = Root(files);
    if (root < 0)
      return -1;
    if (links == Links::kFollowed)
      return openat(root, relative.empty() ? "." : relative.c_str(), flags | O_CLOEXEC);
#ifdef DAVRILON_HAVE_OPENAT2
    if (files.resolution_ == StoreFiles::Resolution::kKernel) {
      open_how how{};
      how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const char* path = relative.empty() ? "." : relative.c_str();
      const long fd = syscall(SYS_openat2, root, path, &how, sizeof how);
      // ENOSYS: a kernel without openat2; EPERM: a sandbox that refuses
      // system calls it does not know. Both leave the walk below.
      if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    }
#endif
    // Component by component, never through a link.
    int dir = root;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      const int next =
          openat(dir, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir != root)
        close(dir);
      if (next < 0)
        return -1;
      dir = next;
    }
    const char* last = components.empty() ? "." : components.back().c_str();
    const int fd = openat(dir, last, flags | O_NOFOLLOW | O_CLOEXEC);
    if (dir != root) {
      const int error = errno;
      close(dir);
      errno = error;
    }
    return fd;
  }

  // The directory that holds `name`'s last component, opened beneath the
  // store directory, and that component as it is spelled there; -1 when
  // there is none.
  static int OpenParent(const StoreFiles& files, std::string_view name, std::string& last,
                        Links links) {
    std::vector<std::string> spelled = SplitComponents(RelativeSpelling(files, name));
    if (spelled.empty() || SplitComponents(name).empty())
      return -1;
    last = spelled.back();
    spelled.pop_back();
    std::string parent;
    for (const std::string& component : spelled)
      parent += (parent.empty() ? "" : "/") + component;
    return OpenBeneath(files, parent, O_RDONLY | O_DIRECTORY, links);
  }
};

namespace {
int OpenBeneath(const StoreFiles& files, const std::string& relative, int flags, Links links) {
  return StoreFilesSystem::OpenBeneath(files, relative, flags, links);
}
int OpenParent(const StoreFiles& files, std::string_view name, std::string& last, Links links) {
  return StoreFilesSystem::OpenParent(files, name, last, links);
}
}  // namespace

FileOps& SystemFileOps() {
  static SystemOps ops;
  return ops;
}

// --- NewFile ---

NewFile::~NewFile() {
  if (!done_)
    Discard();
}

void NewFile::Discard() {
  file_.reset();
  unlinkat(dir_->fd, part_name_.c_str(), 0);
  done_ = true;
}

// --- StoreFiles ---

fs::path StoreFiles::Resolve(std::string_view name) const {
  fs::path path = root_;
  bool searching = true;
  for (const std::string& component : SplitComponents(name)) {
    if (searching && component != "..") {
      if (auto entry = StoreFilesSystem::FindEntry(*this, path, component)) {
        path /= *entry;
        continue;
      }
      searching = false;  // below a missing component nothing exists
    }
    path /= component;
  }
  return path;
}

FilePtr StoreFiles::OpenForReading(std::string_view name, Links links) const {
  if (SplitComponents(name).empty())
    return nullptr;
  // A name that is not there costs a look at its directory, which is read
  // only when it has changed: the loop asks for absent files every second.
  const std::optional<std::string> spelled = StoreFilesSystem::ExistingSpelling(*this, name);
  if (!spelled)
    return nullptr;
  // Without waiting: a FIFO would otherwise hold the open until a writer came.
  const int fd = OpenBeneath(*this, *spelled, O_RDONLY | O_NONBLOCK, links);
  if (fd < 0)
    return nullptr;
  struct stat st {};
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr)
    close(fd);
  return FilePtr(file);
}

bool StoreFiles::Remove(std::string_view name, Links links) const {
  // On a file system that keeps case, other software may have left the same
  // name in two spellings ("koniec.pc" and "KONIEC.PC"); to the companion
  // programs they are one file, so every spelling goes.
  std::string last;
  const int dir = OpenParent(*this, name, last, links);
  if (dir < 0)
    return false;
  bool removed = false;
  for (const std::string& entry : EntriesOf(dir)) {
    struct stat st {};
    if (!SameIgnoringCase(entry, last) ||
        fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
      continue;
    removed = unlinkat(dir, entry.c_str(), 0) == 0 || removed;
  }
  close(dir);
  return removed;
}

std::optional<std::string> StoreFiles::TakeWhenClosed(std::string_view name,
                                                      std::size_t max_chars) const {
  FilePtr file = OpenForReading(name);
  if (!file)
    return std::nullopt;
  // A read lease is refused while any process holds the file open for
  // writing; while the station holds it, a writer's open waits for it to be
  // let go. The owner is cleared, so that such a writer sends the station no
  // signal. A file system without leases (or a file of another user) is
  // taken as it stands.
  const int fd = fileno(file.get());
  const bool leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (!leased && errno == EAGAIN)
    return std::nullopt;
  if (leased)
    fcntl(fd, F_SETOWN, 0);
  std::string line = ReadLine(file.get(), max_chars);
  Remove(name);
  if (leased)
    fcntl(fd, F_SETLEASE, F_UNLCK);
  return line;
}

std::unique_ptr<NewFile> StoreFiles::CreateNew(std::string_view name, Durability durability,
                                               Links links) const {
  if (!IsNameInsideStore(name) || IsStationFile(name))
    return nullptr;
  std::string last;
  const int dir_fd = OpenParent(*this, name, last, links);
  if (dir_fd < 0)
    return nullptr;
  StoreDirectoryPtr dir(new StoreDirectory(dir_fd));
  struct stat st {};
  if (links == Links::kFollowed && fstatat(dir->fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    // A station's name that is a link is written where the link leads, as an
    // open for writing would write: the new file is made beside the link's
    // target and replaces it, and the link stays.
    const std::optional<fs::path> target = LinkTarget(Resolve(name));
    if (!target)
      return nullptr;
    const int target_dir = open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target_dir < 0)
      return nullptr;
    dir.reset(new StoreDirectory(target_dir));
    last = target->filename().string();
  }
  // Only a regular file may be replaced; it hands on its permission bits.
  mode_t mode = kNewFileMode;
  bool replaces = false;
  if (fstatat(dir->fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      return nullptr;
    mode = st.st_mode & kPermissionBits;
    replaces = true;
  }
  // What a broken earlier download (or anyone else) left under NAME.part is
  // not written through: it goes, and the file is made anew.
  const std::string part = last + std::string(NewFile::kPartSuffix);
  unlinkat(dir->fd, part.c_str(), 0);
  const int fd =
      openat(dir->fd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    return nullptr;
  std::FILE* file = nullptr;
  if ((!replaces || fchmod(fd, mode) == 0))
    file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlinkat(dir->fd, part.c_str(), 0);
    return nullptr;
  }
  return std::unique_ptr<NewFile>(
      new NewFile(*ops_, std::move(dir), last, FilePtr(file), durability));
}

bool StoreFiles::IsSameFile(const fs::path& a, const fs::path& b) {
  struct stat target {};
  struct stat own {};
  return lstat(b.c_str(), &target) == 0 && stat(a.c_str(), &own) == 0 &&
         own.st_dev == target.st_dev && own.st_ino == target.st_ino;
}

std::optional<fs::path> RunningProgramPath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::nullopt;
  return path;
}

}  // namespace davrilon
