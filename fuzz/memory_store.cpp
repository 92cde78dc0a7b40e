// The store's files in memory (memory_store.h): the system's side of
// store_files/store_files.h as store_files_posix.cpp has it, on the tree of
// Files() instead of the disk.
#include "fuzz/memory_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "fuzz/fuzz_input.h"
#include "store_files/store_files.h"

namespace davrilon {
namespace fs = std::filesystem;
using fuzz::memory::Files;
using fuzz::memory::Node;
using fuzz::memory::NodePtr;

namespace fuzz::memory {
namespace {

// Splits on '/' and drops empty parts, so "/a//b/" gives "a" and "b". For "a/b", "a" ends at 1,
// "b" at the size 3, and `at` then becomes 4, ending the loop.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at)
      parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Locate gives an empty Place after more hops than this, so a loop of links ends.
constexpr int kMostLinks = 40;  // as the kernel follows at most

}  // namespace

Tree::Tree() : root_(std::make_shared<Node>(Node::Kind::kDirectory)) {}

// Swaps in a fresh root and forgets the recorded parts; a node still held by an open stream lives
// on but can no longer be reached from the tree.
void Tree::Clear() {
  root_ = std::make_shared<Node>(Node::Kind::kDirectory);
  parts_.clear();
}

// Walks from the root one component at a time, following a link wherever it stands except at the
// last component, which is followed only with `follow_last`. A missing last component gives its
// directory and name with a null node, for the caller to create; a missing or non-directory
// component in the middle, or too many links, gives an empty Place. A path ending in no component,
// such as "/" or "a/..", gives the directory reached as the node, with no parent.
Place Tree::Locate(std::string_view path, bool follow_last) const {
  // The directories walked through, from the root: ".." goes back one.
  std::vector<const NodePtr*> chain{&root_};
  chain.reserve(8);
  std::string owned;  // the path once a link has replaced a part of it
  std::string_view rest = path;
  int hops = 0;
  for (;;) {
    const std::size_t begin = rest.find_first_not_of('/');
    if (begin == std::string_view::npos)
      return {nullptr, "", *chain.back()};
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end);
    if (component == ".")
      continue;
    if (component == "..") {
      if (chain.size() > 1)
        chain.pop_back();
      continue;
    }
    const NodePtr& dir = *chain.back();
    if (dir->kind != Node::Kind::kDirectory)
      return {};
    // Only slashes after the component make it the last, so "a/" names "a" as the last component.
    const bool last = rest.find_first_not_of('/') == std::string_view::npos;
    const auto entry = dir->entries.find(component);
    if (entry == dir->entries.end()) {
      if (last)
        return {dir, std::string(component), nullptr};
      return {};
    }
    const NodePtr& node = entry->second;
    if (node->kind == Node::Kind::kLink && (!last || follow_last)) {
      if (++hops > kMostLinks)
        return {};
      // The target takes the place of the link, followed by the rest, and the walk goes on from
      // the link's directory, or from the root for an absolute target: for link "d/l" to "../x",
      // "d/l/y" walks "../x//y" from "d" and reaches "x/y".
      std::string next = node->target + "/" + std::string(rest);
      if (!node->target.empty() && node->target.front() == '/')
        chain.resize(1);
      owned = std::move(next);
      rest = owned;
      continue;
    }
    if (last)
      return {dir, std::string(component), node};
    chain.push_back(&node);
  }
}

// Makes each missing directory along `path`, following no link: a file or link in the way stops
// the run. The empty path gives the root.
NodePtr Tree::MakeDirectories(std::string_view path) {
  NodePtr dir = root_;
  for (const std::string& component : Split(path)) {
    NodePtr& entry = dir->entries[component];
    if (!entry)
      entry = std::make_shared<Node>(Node::Kind::kDirectory);
    Check(entry->kind == Node::Kind::kDirectory, "a directory is made");
    dir = entry;
  }
  return dir;
}

// Follows a link at the end, so writing through a link changes its target; a directory there, or a
// missing parent, stops the run.
void Tree::WriteFile(std::string_view path, std::string_view bytes) {
  const Place place = Locate(path, true);
  if (place.node) {
    Check(place.node->kind == Node::Kind::kFile, "a file is written");
    place.node->content = bytes;
    return;
  }
  Check(place.dir != nullptr, "a file is created");
  auto file = std::make_shared<Node>(Node::Kind::kFile);
  file->content = bytes;
  place.dir->entries[place.name] = std::move(file);
}

// The last component is not followed, so an existing link at `path` counts as taken; the target is
// stored as given and need not exist.
void Tree::Symlink(std::string_view target, std::string_view path) {
  const Place place = Locate(path, false);
  Check(place.dir != nullptr && !place.node, "a link is laid");
  auto link = std::make_shared<Node>(Node::Kind::kLink);
  link->target = target;
  place.dir->entries[place.name] = std::move(link);
}

// Puts the same node under a second name, so a write through either name is seen through both. A
// link at `existing` is not followed, and linking one stops the run.
void Tree::HardLink(std::string_view existing, std::string_view path) {
  NodePtr file = Find(existing, false);
  const Place place = Locate(path, false);
  Check(file && file->kind == Node::Kind::kFile && place.dir && !place.node, "a hard link is laid");
  place.dir->entries[place.name] = std::move(file);
}

void Tree::PartMade(const Node& dir, const std::string& name) {
  parts_[{&dir, name}] = true;
}

void Tree::EntryGone(const Node& dir, const std::string& name) {
  parts_.erase({&dir, name});
}

// Hands back the names of the parts still recorded, without their directories, and forgets them
// all.
std::vector<std::string> Tree::TakePartsLeft() {
  std::vector<std::string> left;
  for (const auto& [where, made] : parts_)
    left.push_back(where.second);
  parts_.clear();
  return left;
}

// One tree for the process, made on first use; the store functions here all work on it.
Tree& Files() {
  static Tree tree;
  return tree;
}

namespace {
// Lists in the format of the disk listing of fuzz_station.h, so a tree and a directory on disk can
// be compared entry by entry.
void ListInto(const NodePtr& dir, const std::string& prefix, bool contents,
              std::map<std::string, std::string>& entries) {
  for (const auto& [name, node] : dir->entries) {
    const std::string path = prefix + name;
    switch (node->kind) {
      case Node::Kind::kLink:
        entries[path] = "l:" + node->target;
        break;
      case Node::Kind::kDirectory:
        entries[path] = "d";
        ListInto(node, path + "/", contents, entries);
        break;
      case Node::Kind::kFile:
        entries[path] = contents ? "f:" + node->content : "f";
        break;
    }
  }
}
}  // namespace

std::map<std::string, std::string> ListingOf(const NodePtr& dir, bool contents) {
  std::map<std::string, std::string> entries;
  if (dir && dir->kind == Node::Kind::kDirectory)
    ListInto(dir, "", contents, entries);
  return entries;
}

std::vector<std::string> NamesOf(const NodePtr& dir) {
  std::vector<std::string> names;
  if (dir && dir->kind == Node::Kind::kDirectory) {
    for (const auto& [name, node] : dir->entries)
      names.push_back(name);
  }
  return names;
}

}  // namespace fuzz::memory

// --- The system's side of StoreFiles ---

// The directory in which a new file is put in place.
struct StoreDirectory {
  // The directory node itself: the Rename of MemoryOps acts on it whatever path leads there by
  // then.
  NodePtr dir;
};

void StoreDirectoryCloser::operator()(StoreDirectory* dir) const {
  delete dir;
}

struct StoreFiles::Cache {};

StoreFiles::Cache* StoreFiles::NewCache() {
  return new Cache;
}

void StoreFiles::CacheDeleter::operator()(Cache* cache) const {
  delete cache;
}

namespace {

// A stream on a file of the tree, as a descriptor of it: what is written is
// in the file at once (once the stream hands it on), what is read is what the
// file holds when it is read.
struct Stream {
  // Holds the node, not a name, so the stream keeps working on the file after its name is removed
  // or renamed.
  NodePtr file;
  std::size_t at = 0;
};

ssize_t StreamRead(void* cookie, char* buffer, std::size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  const std::string& content = s->file->content;
  if (s->at >= content.size())
    return 0;
  const std::size_t n = std::min(size, content.size() - s->at);
  std::memcpy(buffer, content.data() + s->at, n);
  s->at += n;
  return static_cast<ssize_t>(n);
}

// A write past the end first fills the gap with NULs: with "abc" at position 5, writing "x" gives
// "abc", two NULs, then "x".
ssize_t StreamWrite(void* cookie, const char* buffer, std::size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  std::string& content = s->file->content;
  if (content.size() < s->at + size)
    content.resize(s->at + size);
  content.replace(s->at, size, buffer, size);
  s->at += size;
  return static_cast<ssize_t>(size);
}

// SEEK_SET counts from 0; a position before the start fails with -1 and leaves `at` as it was,
// while one past the end is allowed.
int StreamSeek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<Stream*>(cookie);
  off64_t base = 0;
  if (whence == SEEK_CUR)
    base = static_cast<off64_t>(s->at);
  else if (whence == SEEK_END)
    base = static_cast<off64_t>(s->file->content.size());
  if (base + *offset < 0)
    return -1;
  s->at = static_cast<std::size_t>(base + *offset);
  *offset = static_cast<off64_t>(s->at);
  return 0;
}

int StreamClose(void* cookie) {
  delete static_cast<Stream*>(cookie);
  return 0;
}

// The cookie belongs to the stream only once fopencookie succeeds, so on failure it is freed here.
std::FILE* OpenStream(NodePtr file, const char* mode) {
  cookie_io_functions_t functions{StreamRead, StreamWrite, StreamSeek, StreamClose};
  auto* stream = new Stream{std::move(file)};
  std::FILE* f = fopencookie(stream, mode, functions);
  if (f == nullptr)
    delete stream;
  return f;
}

bool IsKind(const NodePtr& node, Node::Kind kind) {
  return node && node->kind == kind;
}

// Removes an entry that is no directory; false when there is none.
bool Unlink(Node& dir, const std::string& name) {
  const auto entry = dir.entries.find(name);
  if (entry == dir.entries.end() || entry->second->kind == Node::Kind::kDirectory)
    return false;
  dir.entries.erase(entry);
  // Every removal is reported to the tree, so a deleted part is no longer counted as left.
  Files().EntryGone(dir, name);
  return true;
}

// The steps of a commit on the tree: the content is in memory once the
// stream has handed it on, so putting it on the disk has nothing to do.
class MemoryOps : public FileOps {
 public:
  // Write goes through stdio's buffer and Flush hands it to StreamWrite, which puts it in the
  // node; Sync and SyncDirectory have no disk to reach.
  bool Write(const std::string&, std::FILE* file, std::string_view bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  bool Flush(const std::string&, std::FILE* file) override { return std::fflush(file) == 0; }
  bool Sync(const std::string&, std::FILE*) override { return true; }
  // Renames within one directory, replacing an entry already under `name` unless a non-directory
  // would replace a directory. The node is taken before the erase, and the old name is reported
  // gone, so a renamed part is no longer counted as left.
  bool Rename(const StoreDirectory& dir, const std::string& from,
              const std::string& name) override {
    Node& d = *dir.dir;
    const auto source = d.entries.find(from);
    if (source == d.entries.end())
      return false;
    const auto held = d.entries.find(name);
    if (held != d.entries.end() && held->second->kind == Node::Kind::kDirectory &&
        source->second->kind != Node::Kind::kDirectory)
      return false;
    NodePtr node = source->second;
    d.entries.erase(source);
    Files().EntryGone(d, from);
    d.entries[name] = std::move(node);
    return true;
  }
  bool SyncDirectory(const std::string&, const StoreDirectory&) override { return true; }
};

// Where a chain of symbolic links that starts at `path` ends: the first path
// that is no link (it need not exist). Nothing for a chain that loops.
std::optional<fs::path> LinkTarget(fs::path path) {
  constexpr int kMostLinks = 40;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    const NodePtr node = Files().Find(path.string(), false);
    if (!IsKind(node, Node::Kind::kLink))
      return path;
    const fs::path next = node->target;
    // A relative target is taken from the link's own directory: "/s/a" to "b" leads to "/s/b",
    // while "/t/c" is taken as it stands.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

}  // namespace

struct StoreFilesSystem {
  // The entry of `dir` whose name equals `component` ignoring case: the
  // exact spelling when it exists, else the first such entry in name order.
  static std::optional<std::string> FindEntry(const fs::path& dir, const std::string& component) {
    const NodePtr d = Files().Find(dir.string(), true);
    if (!IsKind(d, Node::Kind::kDirectory))
      return std::nullopt;
    if (d->entries.contains(component))
      return component;
    for (const auto& [entry, node] : d->entries) {
      if (SameIgnoringCase(entry, component))
        return entry;
    }
    return std::nullopt;
  }

  // Maps every component of `name` to an existing entry in its stored spelling, one directory at a
  // time; a ".." or any missing component gives nothing, so only a name that fully exists has a
  // spelling.
  static std::optional<std::string> ExistingSpelling(const StoreFiles& files,
                                                     std::string_view name) {
    fs::path dir = files.root_;
    std::string spelled;
    for (const std::string& component : SplitComponents(name)) {
      if (component == "..")
        return std::nullopt;
      const std::optional<std::string> entry = FindEntry(dir, component);
      if (!entry)
        return std::nullopt;
      dir /= *entry;
      spelled += (spelled.empty() ? "" : "/") + *entry;
    }
    return spelled;
  }

  // Existing components come back as stored and the rest as given, joined by '/', relative to the
  // store directory.
  static std::string RelativeSpelling(const StoreFiles& files, std::string_view name) {
    return files.Resolve(name).lexically_relative(files.root_).generic_string();
  }

  // What `relative` (components joined by '/') leads to below the store
  // directory, or null. With Links::kRefused it follows no link.
  static NodePtr OpenBeneath(const StoreFiles& files, const std::string& relative, Links links) {
    const std::vector<std::string> components = SplitComponents(relative);
    if (std::find(components.begin(), components.end(), "..") != components.end())
      return nullptr;
    NodePtr node = Files().Find(files.root_.string(), true);
    if (!IsKind(node, Node::Kind::kDirectory))
      return nullptr;
    // With links followed the whole path is looked up at once, links included; an empty name is
    // the store directory itself.
    if (links == Links::kFollowed)
      return relative.empty() ? node : Files().Find(files.root_.string() + "/" + relative, true);
    for (const std::string& component : components) {
      if (!IsKind(node, Node::Kind::kDirectory))
        return nullptr;
      const auto entry = node->entries.find(component);
      // A link at any step, the last included, ends the walk with nothing.
      if (entry == node->entries.end() || entry->second->kind == Node::Kind::kLink)
        return nullptr;
      node = entry->second;
    }
    return node;
  }

  // Splits the resolved spelling: `last` gets its final component, as stored or as given, and the
  // directory above it is opened under `links`. A name with no components, or a parent that is no
  // directory, gives null.
  static NodePtr OpenParent(const StoreFiles& files, std::string_view name, std::string& last,
                            Links links) {
    std::vector<std::string> spelled = SplitComponents(RelativeSpelling(files, name));
    if (spelled.empty() || SplitComponents(name).empty())
      return nullptr;
    last = spelled.back();
    spelled.pop_back();
    std::string parent;
    for (const std::string& component : spelled)
      parent += (parent.empty() ? "" : "/") + component;
    NodePtr dir = OpenBeneath(files, parent, links);
    return IsKind(dir, Node::Kind::kDirectory) ? dir : nullptr;
  }
};

FileOps& SystemFileOps() {
  static MemoryOps ops;
  return ops;
}

// --- NewFile ---

NewFile::~NewFile() {
  if (!done_)
    Discard();
}

// Closes the stream before the part is unlinked; `done_` keeps the destructor from doing it again.
void NewFile::Discard() {
  file_.reset();
  Unlink(*dir_->dir, part_name_);
  done_ = true;
}

// --- StoreFiles ---

fs::path StoreFiles::Resolve(std::string_view name) const {
  // Matches each component against the tree, ignoring case, until one is missing; from there on
  // the rest is appended as given. With store "/s" holding "Dir", "dir/x" gives "/s/Dir/x" when
  // "x" is missing. A ".." is appended as given without ending the matching.
  fs::path path = root_;
  bool searching = true;
  for (const std::string& component : SplitComponents(name)) {
    if (searching && component != "..") {
      if (auto entry = StoreFilesSystem::FindEntry(path, component)) {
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
  const std::optional<std::string> spelled = StoreFilesSystem::ExistingSpelling(*this, name);
  if (!spelled)
    return nullptr;
  NodePtr file = StoreFilesSystem::OpenBeneath(*this, *spelled, links);
  // Only a regular file opens: a directory, or a link when links are refused, gives null.
  if (!IsKind(file, Node::Kind::kFile))
    return nullptr;
  return FilePtr(OpenStream(std::move(file), "rb"));
}

// Removes every entry of the parent equal to the last component ignoring case, so "a.txt" and
// "A.TXT" both go; directories are kept. True when at least one was removed.
bool StoreFiles::Remove(std::string_view name, Links links) const {
  std::string last;
  const NodePtr dir = StoreFilesSystem::OpenParent(*this, name, last, links);
  if (!dir)
    return false;
  std::vector<std::string> spellings;
  for (const auto& [entry, node] : dir->entries) {
    if (SameIgnoringCase(entry, last))
      spellings.push_back(entry);
  }
  bool removed = false;
  for (const std::string& entry : spellings)
    removed = Unlink(*dir, entry) || removed;
  return removed;
}

std::optional<std::string> StoreFiles::TakeWhenClosed(std::string_view name,
                                                      std::size_t max_chars) const {
  // No program holds a file of the tree open for writing between its steps:
  // every file is taken as it stands.
  FilePtr file = OpenForReading(name);
  if (!file)
    return std::nullopt;
  std::string line = ReadLine(file.get(), max_chars);
  Remove(name);
  return line;
}

// Refuses names outside the store and the station's own files, then makes an empty part beside the
// final name and returns a NewFile writing into it.
std::unique_ptr<NewFile> StoreFiles::CreateNew(std::string_view name, Durability durability,
                                               Links links) const {
  if (!IsNameInsideStore(name) || IsStationFile(name))
    return nullptr;
  std::string last;
  NodePtr dir = StoreFilesSystem::OpenParent(*this, name, last, links);
  if (!dir)
    return nullptr;
  const auto named = dir->entries.find(last);
  // With links followed, the part is made in the directory where the chain of links ends, under
  // that end's name, so a rename there replaces the file the link leads to.
  if (links == Links::kFollowed && named != dir->entries.end() &&
      named->second->kind == Node::Kind::kLink) {
    // A station's name that is a link is written where the link leads.
    const std::optional<fs::path> target = LinkTarget(Resolve(name));
    if (!target)
      return nullptr;
    dir = Files().Find(target->parent_path().string(), true);
    if (!IsKind(dir, Node::Kind::kDirectory))
      return nullptr;
    last = target->filename().string();
  }
  // Only a regular file may be replaced.
  if (const auto held = dir->entries.find(last);
      held != dir->entries.end() && held->second->kind != Node::Kind::kFile)
    return nullptr;
  const std::string part = last + std::string(NewFile::kPartSuffix);
  // A part left from before is removed first; anything still under that name afterwards refuses
  // the file.
  Unlink(*dir, part);
  if (dir->entries.contains(part))
    return nullptr;  // a directory
  auto file = std::make_shared<Node>(Node::Kind::kFile);
  // The part is in the tree and recorded before the stream opens, and is unlinked again if that
  // fails.
  dir->entries[part] = file;
  Files().PartMade(*dir, part);
  std::FILE* stream = OpenStream(std::move(file), "wb");
  if (stream == nullptr) {
    Unlink(*dir, part);
    return nullptr;
  }
  return std::unique_ptr<NewFile>(new NewFile(*ops_, StoreDirectoryPtr(new StoreDirectory{dir}),
                                              last, FilePtr(stream), durability));
}

// `b` is looked up without following its last link and `a` with links followed; the answer is true
// only when both lead to the very same node, as two hard links of one file do.
bool StoreFiles::IsSameFile(const fs::path& a, const fs::path& b) {
  const NodePtr target = Files().Find(b.string(), false);
  const NodePtr own = Files().Find(a.string(), true);
  return target && own && target == own;
}

std::optional<fs::path> RunningProgramPath() {
  std::error_code ec;
  // Reads the real /proc entry, not the tree, so it names the executable on disk.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::nullopt;
  return path;
}

}  // namespace davrilon
