// A file system in memory for the fuzz build: the store's files of
// store_files/store_files.h kept in a tree of this process's own, so that a fuzz
// run costs no system call. memory_store.cpp takes the place of the system's
// side of the store's files (store_files_posix.cpp) in the library that the
// fast exchange target links; it behaves as the POSIX side does on a file
// system that keeps case: a name is found ignoring case, a name from the
// centre never leads through a link or out of the store, a new file is
// written as NAME.part and renamed into place.
//
// Paths are absolute and '/'-separated; symbolic links hold a path (absolute,
// or relative to the link's directory) and hard links are two entries of one
// node. Nothing here is safe from two threads: a fuzz target runs one.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace davrilon::fuzz::memory {

struct Node {
  enum class Kind { kDirectory, kFile, kLink };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  std::map<std::string, std::shared_ptr<Node>, std::less<>> entries;  // in name order
  std::string content;                                                // a file's
  std::string target;                                                 // a link's
};
using NodePtr = std::shared_ptr<Node>;

// Where a path leads: the directory that holds its last component, that
// component as it is spelled there, and the entry (null when there is none;
// `dir` is null when the directory itself is not there).
struct Place {
  NodePtr dir;
  std::string name;
  NodePtr node;
};

class Tree {
 public:
  Tree();

  // Forgets every file.
  void Clear();

  // `path` looked up; links on the way are followed, the last one only when
  // `follow_last`. A chain of more than 40 links, or a component that is a
  // file, leads nowhere.
  Place Locate(std::string_view path, bool follow_last) const;
  NodePtr Find(std::string_view path, bool follow_last) const {
    return Locate(path, follow_last).node;
  }

  // As a program makes them: the directory with its parents; a file created
  // or truncated, written through a link at its name as open(2) writes;
  // a symbolic link; a second name of an existing file.
  NodePtr MakeDirectories(std::string_view path);
  void WriteFile(std::string_view path, std::string_view bytes);
  void Symlink(std::string_view target, std::string_view path);
  void HardLink(std::string_view existing, std::string_view path);

  // The new files (NAME.part) that the store's side made and that were neither
  // renamed nor deleted since, by their directory and name; forgets them.
  std::vector<std::string> TakePartsLeft();

  // For memory_store.cpp: a NAME.part made, renamed away or deleted.
  void PartMade(const Node& dir, const std::string& name);
  void EntryGone(const Node& dir, const std::string& name);

 private:
  NodePtr root_;
  std::map<std::pair<const Node*, std::string>, bool> parts_;
};

// The tree that the store's side works on: one per process.
Tree& Files();

// Every entry below a directory of the tree in the form of fuzz_station.h's
// Listing ("d", "f" or "f:" and the content, "l:" and the target).
std::map<std::string, std::string> ListingOf(const NodePtr& dir, bool contents = true);
// A directory's names, in order.
std::vector<std::string> NamesOf(const NodePtr& dir);

}  // namespace davrilon::fuzz::memory
