/*
 * Reads the plan file as it grows and turns each complete line into one call's settings. Line
 * calls ReadMore only when the wanted line is not held yet, and PlanSource parses that line over
 * the base options and loads its download only when the call is asked for.
 */
#include "linesim/call_plan.h"

#include <fstream>
#include <iterator>

namespace davrilon::linesim {

void CallPlanFile::ReadMore() {
  std::ifstream in(path_, std::ios::binary);
  if (!in)
    return;
  // Reopening and seeking past offset_ reads only the bytes appended since the last read; a
  // missing file leaves every field unchanged.
  in.seekg(static_cast<std::streamoff>(offset_));
  if (!in)
    return;
  std::string more{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  offset_ += more.size();
  for (char c : more) {
    if (c == '\n') {
      // Only a newline completes a line, so a trailing '\r' stays part of it and the unfinished
      // tail waits in partial_.
      lines_.push_back(std::move(partial_));
      partial_.clear();
    } else {
      partial_.push_back(c);
    }
  }
}

std::optional<std::string> CallPlanFile::Line(int number) {
  if (number < 1)
    return std::nullopt;
  auto index = static_cast<std::size_t>(number - 1);
  if (index >= lines_.size())
    ReadMore();
  if (index >= lines_.size())
    return std::nullopt;
  return lines_[index];
}

CallSource PlanSource(const SimOptions& base, std::shared_ptr<CallPlanFile> file) {
  return [base, file](int number) -> std::optional<PlannedCall> {
    std::optional<std::string> text = file->Line(number);
    if (!text)
      return std::nullopt;
    PlannedCall planned;
    std::string where = "line " + std::to_string(number) + " of the plan: ";
    ParsedCall parsed = ParseCallLine(base, *text);
    if (!parsed.call) {
      planned.error = where + parsed.error;
      return planned;
    }
    if (auto error = LoadCallDownload(*parsed.call)) {
      planned.error = where + *error;
      return planned;
    }
    planned.centre = std::move(parsed.call->centre);
    planned.withhold_carrier = parsed.call->withhold_carrier;
    return planned;
  };
}

}  // namespace davrilon::linesim
