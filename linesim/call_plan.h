// The call plan: a file whose line K holds call K's own options, read as it
// grows, so that a long test can decide each call when the one before it is over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linesim/line.h"
#include "linesim/options.h"

namespace davrilon::linesim {

class CallPlanFile {
 public:
  explicit CallPlanFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Line `number` (from 1) without its line end, once it is complete (a
  // newline follows it); nothing before, nor while the file is missing.
  std::optional<std::string> Line(int number);

 private:
  void ReadMore();

  std::filesystem::path path_;
  std::uintmax_t offset_ = 0;  // bytes of the file taken so far
  std::string partial_;        // the start of a line whose end has not come yet
  std::vector<std::string> lines_;
};

// Call K's settings: line K of `file` on top of `base`'s download and
// request, its --send file read when the call is due.
CallSource PlanSource(const SimOptions& base, std::shared_ptr<CallPlanFile> file);

}  // namespace davrilon::linesim
