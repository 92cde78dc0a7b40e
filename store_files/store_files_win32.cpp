// The store's files on Windows. The file system itself ignores case, so a
// name is opened as it is spelled; names are the store's Windows-1250 bytes,
// whatever code page the PC runs with. No link or junction below the store
// directory is followed for a name from the centre, and the sharing rules
// tell a file that its writer still holds.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1  // as the C++ library defines it
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store_files/store_files.h"

namespace davrilon {
namespace fs = std::filesystem;

// The directory in which a new file takes its name.
struct StoreDirectory {
  fs::path path;
  // The rename is on the disk when it returns: Windows cannot flush a
  // directory, so a power-cut safe file is renamed with write-through.
  bool write_through = false;
};

void StoreDirectoryCloser::operator()(StoreDirectory* dir) const {
  delete dir;
}

// The file system ignores case itself: nothing to keep between calls.
struct StoreFiles::Cache {};

StoreFiles::Cache* StoreFiles::NewCache() {
  return new Cache;
}

void StoreFiles::CacheDeleter::operator()(Cache* cache) const {
  delete cache;
}

namespace {

// The store's names are Windows-1250 text, as the centre and the companion
// programs write them.
constexpr UINT kStoreCodePage = 1250;

// Files that the station reads may be written, renamed or deleted by their
// owners meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A progress file is renamed to its name and this while the station reads it.
constexpr wchar_t kTakenSuffix[] = L".taken";

// A file is copied in pieces of this size.
constexpr std::size_t kCopyChunk = 64 * 1024;

std::wstring Wide(std::string_view bytes) {
  if (bytes.empty())
    return {};
  const int length = static_cast<int>(bytes.size());
  const int wide_length = MultiByteToWideChar(kStoreCodePage, 0, bytes.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(kStoreCodePage, 0, bytes.data(), length, wide.data(), wide_length);
  return wide;
}

fs::path PathOf(const fs::path& root, const std::vector<std::string>& components,
                std::size_t count) {
  fs::path path = root;
  for (std::size_t i = 0; i < count; ++i)
    path /= Wide(components[i]);
  return path;
}

bool IsReparsePoint(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The path of `name` below the store directory: no ".."; with
// Links::kRefused no link or junction on the way to its last component.
std::optional<fs::path> PathBeneath(const StoreFiles& files, std::string_view name, Links links) {
  const std::vector<std::string> components = SplitComponents(name);
  if (components.empty() ||
      std::find(components.begin(), components.end(), "..") != components.end())
    return std::nullopt;
  for (std::size_t i = 1; i < components.size(); ++i) {
    const DWORD attributes = GetFileAttributesW(PathOf(files.root(), components, i).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (links == Links::kRefused && IsReparsePoint(attributes)))
      return std::nullopt;
  }
  return PathOf(files.root(), components, components.size());
}

// A regular file on a disk: no directory, device or pipe, and no link.
bool IsRegularFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         !IsReparsePoint(info.dwFileAttributes);
}

// Opens a regular file below the store directory for reading; the handle or
// INVALID_HANDLE_VALUE. With Links::kFollowed a link is opened as its target.
HANDLE OpenRegular(const StoreFiles& files, std::string_view name, DWORD access, DWORD share,
                   Links links) {
  const std::optional<fs::path> path = PathBeneath(files, name, links);
  if (!path)
    return INVALID_HANDLE_VALUE;
  const DWORD own_link = links == Links::kRefused ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  HANDLE file = CreateFileW(path->c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | own_link, nullptr);
  if (file != INVALID_HANDLE_VALUE && !IsRegularFile(file)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// A C stream over the handle, which it then owns.
FilePtr StreamOf(HANDLE file, int flags, const char* mode) {
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr)
    _close(fd);  // closes the handle too
  return FilePtr(stream);
}

HANDLE HandleOf(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

// The whole content of a closed file, or nothing when it cannot be read.
std::optional<std::string> ReadWhole(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::nullopt;
  std::string bytes;
  char chunk[kCopyChunk];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0)
    bytes.append(chunk, got);
  CloseHandle(file);
  if (!ok)
    return std::nullopt;
  return bytes;
}

// What the station's plain truncating open did before files were replaced
// whole: `target` is emptied and gets the bytes of `source`, through a handle
// that lets the programs holding it read and write on; `source` then goes.
// A reader may see the file empty or half written for a moment, as it always
// could. False when the target cannot be opened so (a holder that does not
// share writing) or a write fails.
bool WriteInPlace(const fs::path& source, const fs::path& target, bool write_through) {
  const std::optional<std::string> bytes = ReadWhole(source);
  if (!bytes)
    return false;
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool ok = SetEndOfFile(file) != 0;
  for (std::size_t at = 0; ok && at < bytes->size();) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes->size() - at, kCopyChunk));
    DWORD written = 0;
    ok = WriteFile(file, bytes->data() + at, part, &written, nullptr) != 0 && written == part;
    at += written;
  }
  ok = ok && (!write_through || FlushFileBuffers(file) != 0);
  CloseHandle(file);
  if (ok)
    DeleteFileW(source.c_str());
  return ok;
}

class SystemOps : public FileOps {
 public:
  bool Write(const std::string&, std::FILE* file, std::string_view bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  bool Flush(const std::string&, std::FILE* file) override { return std::fflush(file) == 0; }
  bool Sync(const std::string&, std::FILE* file) override {
    return FlushFileBuffers(HandleOf(file)) != 0;
  }
  // A program that has the old file open without sharing its deletion (as
  // the C runtime opens every file) keeps the name from being replaced. A
  // plain truncating open still works then, and so the new content is
  // written into the old file in place instead (see WriteInPlace).
  bool Rename(const StoreDirectory& dir, const std::string& from,
              const std::string& name) override {
    const DWORD flags =
        MOVEFILE_REPLACE_EXISTING | (dir.write_through ? MOVEFILE_WRITE_THROUGH : 0);
    const fs::path source = dir.path / Wide(from);
    const fs::path target = dir.path / Wide(name);
    if (MoveFileExW(source.c_str(), target.c_str(), flags))
      return true;
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
      return false;
    return WriteInPlace(source, target, dir.write_through);
  }
  // The rename of a power-cut safe file was written through.
  bool SyncDirectory(const std::string&, const StoreDirectory&) override { return true; }
};

// The volume and the file's number on it.
struct FileIdentity {
  DWORD volume;
  DWORD index_high;
  DWORD index_low;
  bool operator==(const FileIdentity&) const = default;
};

// A file's identity; `own_link` looks at a link itself, not at its target.
std::optional<FileIdentity> IdentityOf(const fs::path& path, bool own_link) {
  // Asking for attributes alone is never refused for another holder's sharing.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (own_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            flags, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!known)
    return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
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
  DeleteFileW((dir_->path / Wide(part_name_)).c_str());
  done_ = true;
}

// --- StoreFiles ---

fs::path StoreFiles::Resolve(std::string_view name) const {
  const std::vector<std::string> components = SplitComponents(name);
  return PathOf(root_, components, components.size());
}

FilePtr StoreFiles::OpenForReading(std::string_view name, Links links) const {
  HANDLE file = OpenRegular(*this, name, GENERIC_READ, kShareAll, links);
  if (file == INVALID_HANDLE_VALUE)
    return nullptr;
  return StreamOf(file, _O_RDONLY, "rb");
}

bool StoreFiles::Remove(std::string_view name, Links links) const {
  const std::optional<fs::path> path = PathBeneath(*this, name, links);
  if (!path)
    return false;
  const DWORD attributes = GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  return DeleteFileW(path->c_str()) != 0;
}

std::optional<std::string> StoreFiles::TakeWhenClosed(std::string_view name,
                                                      std::size_t max_chars) const {
  // The file is first renamed away from its name. Windows refuses that while
  // any program holds it open without sharing its deletion, as the C runtime
  // opens every file, so a value still being written stays for a later look.
  // Once renamed the file is the station's alone: nobody can write into it
  // any more, it is read whole and deleted, and the companion program may
  // already make the next one under the name. The station holds no handle
  // on the name but the rename's own (the one that deleting the file takes
  // anyway), and none while the value is read.
  const std::optional<fs::path> path = PathBeneath(*this, name, Links::kFollowed);
  if (!path)
    return std::nullopt;
  const DWORD attributes = GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return std::nullopt;
  fs::path taken = *path;
  taken += kTakenSuffix;
  if (!MoveFileExW(path->c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::nullopt;  // gone meanwhile, or still held
  std::optional<std::string> line;
  HANDLE file = CreateFileW(taken.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE && IsRegularFile(file)) {
    if (FilePtr stream = StreamOf(file, _O_RDONLY, "rb"))
      line = ReadLine(stream.get(), max_chars);
  } else if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
  DeleteFileW(taken.c_str());
  return line;
}

std::unique_ptr<NewFile> StoreFiles::CreateNew(std::string_view name, Durability durability,
                                               Links links) const {
  if (!IsNameInsideStore(name) || IsStationFile(name))
    return nullptr;
  const std::optional<fs::path> path = PathBeneath(*this, name, links);
  if (!path)
    return nullptr;
  // Only a regular file that may be written is replaced.
  const DWORD attributes = GetFileAttributesW(path->c_str());
  constexpr DWORD kNotReplaceable = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                    FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNotReplaceable) != 0)
    return nullptr;
  StoreDirectoryPtr dir(
      new StoreDirectory{path->parent_path(), durability == Durability::kPowerCutSafe});
  const std::string last = SplitComponents(name).back();
  // What a broken earlier download (or anyone else) left under NAME.part is
  // not written through: it goes, and the file is made anew.
  const fs::path part = dir->path / Wide(last + std::string(NewFile::kPartSuffix));
  DeleteFileW(part.c_str());
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return nullptr;
  FilePtr stream = StreamOf(file, _O_WRONLY, "wb");
  if (!stream) {
    DeleteFileW(part.c_str());
    return nullptr;
  }
  return std::unique_ptr<NewFile>(
      new NewFile(*ops_, std::move(dir), last, std::move(stream), durability));
}

bool StoreFiles::IsSameFile(const fs::path& a, const fs::path& b) {
  const std::optional<FileIdentity> own = IdentityOf(a, false);
  return own && own == IdentityOf(b, true);
}

std::optional<fs::path> RunningProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0)
      return std::nullopt;
    if (length < size)
      return fs::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

}  // namespace davrilon
