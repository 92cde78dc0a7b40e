// The process environment, as tests set it: variables and the time zone.
#pragma once

#include <optional>
#include <string>

namespace davrilon {

// Sets or removes an environment variable of this process; getenv and the
// programs the process starts see the change.
void SetVariable(const char* name, const std::string& value);
void UnsetVariable(const char* name);

// Local time is UTC from here on, whatever the machine's zone.
void UseUtcAsLocalTime();

// Sets an environment variable for one test and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace davrilon
