#include "station/memo.h"

#include <utility>

namespace davrilon {

namespace {

bool WriteWhole(const StoreFiles& files, std::string_view name, std::string_view text) {
  // The companion programs read the file at any moment: it is replaced
  // whole. A progress text lost in a power cut is written again at the next
  // block, so it is not forced to the disk.
  return files.WriteWhole(name, text, Durability::kWhole) == Written::kDone;
}

}  // namespace

void WriteMemo(const StoreFiles& files, EventLog& log, std::string_view name,
               std::string_view text) {
  if (!WriteWhole(files, name, text))
    log.Line("Nie stworzono pliku memo");
}

ProgressMemo::ProgressMemo(const StoreFiles& files, EventLog& log, std::string_view name,
                           bool background)
    : files_(files), log_(log), name_(name) {
  if (background)
    writer_ = std::thread([this] { Writer(); });
}

ProgressMemo::~ProgressMemo() {
  Flush();
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    LogFailures();
  }
}

void ProgressMemo::Set(std::string_view text) {
  newest_ = text;
  pending_ = true;
}

bool ProgressMemo::Write(const std::string& text) {
  if (written_ == text)
    return true;
  if (WriteWhole(files_, name_, text)) {
    written_ = text;
    return true;
  }
  written_.reset();
  return false;
}

void ProgressMemo::Flush() {
  if (writer_.joinable()) {
    LogFailures();
    if (pending_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ = newest_;
      }
      wake_.notify_one();
    }
  } else if (pending_ && !Write(newest_)) {
    log_.Line("Nie stworzono pliku memo");
  }
  pending_ = false;
}

void ProgressMemo::Writer() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return queued_.has_value() || stopping_; });
    if (!queued_)
      return;  // stopping, and everything handed over is written
    const std::string text = std::move(*queued_);
    queued_.reset();
    lock.unlock();
    const bool written = Write(text);
    lock.lock();
    if (!written)
      ++failures_;
  }
}

void ProgressMemo::LogFailures() {
  int failures = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failures = std::exchange(failures_, 0);
  }
  for (int i = 0; i < failures; ++i)
    log_.Line("Nie stworzono pliku memo");
}

}  // namespace davrilon
