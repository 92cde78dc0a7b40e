/*
 * Implements the scratch helpers of fuzz_station.h on descriptors and on names relative to them.
 * Listing and emptying both walk a tree through EntryNames, recursing into subdirectories by
 * descriptor. Every system error stops the run through Check rather than being returned. The path
 * forms open a descriptor, call the matching *At form and close it, or use AT_FDCWD for a single
 * file.
 */
#include "fuzz/fuzz_station.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"

// Plain system calls here: a target runs these around every run, and the
// C++ streams and std::filesystem cost far more than the run itself.
namespace davrilon::fuzz {

namespace fs = std::filesystem;

namespace {

// The names in an open directory, read with getdents64 into a buffer on the
// stack: opendir's own buffer is 32 KB of fresh memory on every call.
std::vector<std::string> EntryNames(int dir) {
  std::vector<std::string> names;
  // A descriptor of its own, so getdents64 moves only its offset: the caller's `dir` is never used
  // up and can be listed again.
  const int own = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(own >= 0, "a scratch directory opens");
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, own, buffer, sizeof buffer);
    Check(got >= 0, "a scratch directory is listed");
    if (got == 0)
      break;
    // Each record's length includes its padding, so adding it lands on the next record. The kernel
    // ends each name with a NUL, where the string_view stops.
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const std::string_view name(buffer + at + 19);
      // Listing would otherwise recurse into the same directory without end.
      if (name != "." && name != "..")
        names.emplace_back(name);
      at += length;
    }
  }
  close(own);
  return names;
}

std::string ReadAll(int fd) {
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    Check(n >= 0, "a scratch file is read");
    if (n == 0)
      return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

void ListInto(int dir, const std::string& prefix, bool contents,
              std::map<std::string, std::string>& entries) {
  for (const std::string& name : EntryNames(dir)) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link as itself, so a link to a directory is listed as a link
    // and never walked.
    Check(fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0, "an entry is looked at");
    const std::string path = prefix + name;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target);
      Check(n >= 0, "a link is read");
      entries[path] = "l:" + std::string(target, static_cast<std::size_t>(n));
    } else if (S_ISDIR(st.st_mode)) {
      entries[path] = "d";
      const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      Check(sub >= 0, "a directory opens");
      ListInto(sub, path + "/", contents, entries);
      close(sub);
    } else if (S_ISREG(st.st_mode)) {
      // The map slot is set to "f" and kept by reference, so the content is appended in place: a
      // file holding "xy" is listed as "f:xy".
      std::string& entry = entries[path] = "f";
      if (contents) {
        const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        Check(fd >= 0, "a file opens");
        entry += ":" + ReadAll(fd);
        close(fd);
      }
    } else {
      entries[path] = "?";
    }
  }
}

}  // namespace

// Tries unlinkat without flags first, which removes files and links themselves, never their
// targets. On Linux a directory makes that fail with EISDIR; it is then emptied depth first
// through its own descriptor and removed with AT_REMOVEDIR. Any other error stops the run.
void EmptyAt(int dir) {
  for (const std::string& name : EntryNames(dir)) {
    if (unlinkat(dir, name.c_str(), 0) == 0)
      continue;
    Check(errno == EISDIR, "a scratch entry is deleted");
    const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Check(sub >= 0, "a scratch directory opens");
    EmptyAt(sub);
    close(sub);
    Check(unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0, "a scratch directory is deleted");
  }
}

int OpenDirectory(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0, "a scratch directory opens");
  return fd;
}

void WriteFileAt(int dir, const char* name, std::string_view bytes) {
  const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "a scratch file is created");
  // One write call: a short write stops the run instead of being continued.
  Check(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
        "a scratch file is written");
  close(fd);
}

std::string ReadFileAt(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  Check(fd >= 0, "a scratch file opens");
  std::string content = ReadAll(fd);
  close(fd);
  return content;
}

FileIdentity IdentityAt(int dir, const char* name) {
  struct stat st {};
  // The name itself is examined, not a link's target; device and inode together tell two names of
  // one file apart from two copies.
  Check(fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0, "a file is there");
  Check(S_ISREG(st.st_mode), "a regular file");
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::map<std::string, std::string> ListingAt(int dir, bool contents) {
  std::map<std::string, std::string> entries;
  ListInto(dir, "", contents, entries);
  return entries;
}

std::map<std::string, std::string> Listing(const fs::path& dir, bool contents) {
  const int fd = OpenDirectory(dir);
  std::map<std::string, std::string> entries = ListingAt(fd, contents);
  close(fd);
  return entries;
}

std::vector<std::string> EntriesAt(int dir) {
  std::vector<std::string> names = EntryNames(dir);
  // getdents64 gives names in the filesystem's own order; sorting makes it repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void CheckSameListing(const std::map<std::string, std::string>& expected,
                      const std::map<std::string, std::string>& got, std::string_view what) {
  // Reports only on a mismatch: names of `expected` missing from `got` as gone, those with another
  // entry as changed, names only in `got` as new, then Fail aborts.
  if (expected == got)
    return;
  for (const auto& [name, entry] : expected) {
    const auto found = got.find(name);
    if (found == got.end())
      std::fprintf(stderr, "gone: %s\n", name.c_str());
    else if (found->second != entry)
      std::fprintf(stderr, "changed: %s\n", name.c_str());
  }
  for (const auto& [name, entry] : got) {
    if (!expected.contains(name))
      std::fprintf(stderr, "new: %s\n", name.c_str());
  }
  Fail(what);
}

void Empty(const fs::path& dir) {
  const int fd = OpenDirectory(dir);
  EmptyAt(fd);
  close(fd);
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  WriteFileAt(AT_FDCWD, path.c_str(), bytes);
}

std::string ReadFile(const fs::path& path) {
  return ReadFileAt(AT_FDCWD, path.c_str());
}

}  // namespace davrilon::fuzz
