/*
 * POSIX forms of the helpers: setenv with overwrite on, unsetenv, and TZ set to UTC and applied by
 * tzset.
 */
#include <stdlib.h>
#include <time.h>

#include "test_support/environment.h"

namespace davrilon {

void SetVariable(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
}

void UnsetVariable(const char* name) {
  unsetenv(name);
}

void UseUtcAsLocalTime() {
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace davrilon
