// The store's files: what every system shares. Opening, creating, renaming
// and deleting are each system's own (store_files_posix.cpp, _win32.cpp).
#include "store_files/store_files.h"

#include <algorithm>

namespace davrilon {
namespace fs = std::filesystem;

// Reads at most max_chars characters of one line. Each '\r' is dropped and not counted, and the
// '\n' or end of file that ends the line is not kept. With max_chars 2, "abc\n" gives "ab" and
// leaves "c\n" unread in the file.
std::string StoreFiles::ReadLine(std::FILE* file, std::size_t max_chars) {
  std::string line;
  while (line.size() < max_chars) {
    int c = std::fgetc(file);
    if (c == EOF || c == '\n')
      break;
    if (c == '\r')
      continue;
    line.push_back(static_cast<char>(c));
  }
  return line;
}

// --- NewFile ---

NewFile::NewFile(FileOps& ops, StoreDirectoryPtr dir, std::string name, FilePtr file,
                 Durability durability)
    : ops_(ops),
      dir_(std::move(dir)),
      name_(std::move(name)),
      part_name_(name_ + std::string(kPartSuffix)),
      file_(std::move(file)),
      durability_(durability) {}

bool NewFile::Write(std::string_view bytes) {
  return file_ && ops_.Write(name_, file_.get(), bytes);
}

bool NewFile::Flush() {
  return file_ && ops_.Flush(name_, file_.get());
}

// The bytes reach the final name only through the rename of part_name_, and any failure up to and
// including it discards the part file. done_ is set once the rename is done, so a later Commit
// returns false. A failed directory sync returns false with the file already in place.
bool NewFile::Commit() {
  if (done_ || !file_)
    return false;
  const bool safe = durability_ == Durability::kPowerCutSafe;
  bool ok = ops_.Flush(name_, file_.get());
  ok = ok && (!safe || ops_.Sync(name_, file_.get()));
  // fclose runs before ok is looked at, so the file is closed even after a failed flush or sync;
  // release() keeps file_ from closing it again.
  ok = std::fclose(file_.release()) == 0 && ok;
  if (!ok || !ops_.Rename(*dir_, part_name_, name_)) {
    Discard();
    return false;
  }
  done_ = true;
  return !safe || ops_.SyncDirectory(name_, *dir_);
}

// --- StoreFiles ---

StoreFiles::StoreFiles(fs::path root, Resolution resolution)
    : root_(std::move(root)),
      resolution_(resolution),
      ops_(&SystemFileOps()),
      cache_(NewCache(), CacheDeleter()) {}

bool StoreFiles::IsPresent(std::string_view name, Links links) const {
  return OpenForReading(name, links) != nullptr;
}

std::optional<std::string> StoreFiles::ReadFirstLine(std::string_view name, std::size_t max_chars,
                                                     Links links) const {
  FilePtr file = OpenForReading(name, links);
  if (!file)
    return std::nullopt;
  return ReadLine(file.get(), max_chars);
}

Written StoreFiles::WriteWhole(std::string_view name, std::string_view bytes, Durability durability,
                               Links links) const {
  // kNotCreated only when CreateNew gives nothing; a failing Write skips Commit.
  std::unique_ptr<NewFile> file = CreateNew(name, durability, links);
  if (!file)
    return Written::kNotCreated;
  if (!file->Write(bytes) || !file->Commit())
    return Written::kWriteFailed;
  return Written::kDone;
}

void StoreFiles::ProtectStationFile(std::string_view name) {
  station_names_.push_back(StationKey(name));
  station_paths_.push_back(Resolve(name));
}

void StoreFiles::ProtectStationPath(const fs::path& path) {
  station_paths_.push_back(path);
}

bool StoreFiles::IsStationFile(std::string_view name) const {
  // Exact key matches are checked first. Otherwise the name is resolved and compared with every
  // protected path by IsSameFile, so another name for a protected file still counts.
  const std::string key = StationKey(name);
  if (std::find(station_names_.begin(), station_names_.end(), key) != station_names_.end())
    return true;
  const fs::path target = Resolve(name);
  return std::any_of(station_paths_.begin(), station_paths_.end(),
                     [&target](const fs::path& own) { return IsSameFile(own, target); });
}

}  // namespace davrilon
