#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include "test_support/environment.h"

namespace davrilon {

// Both the C runtime's copy (getenv) and the system's (CreateProcess hands it
// to the programs the process starts).
void SetVariable(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
  SetEnvironmentVariableA(name, value.c_str());
}

void UnsetVariable(const char* name) {
  _putenv_s(name, "");  // an empty value removes the variable
  SetEnvironmentVariableA(name, nullptr);
}

void UseUtcAsLocalTime() {
  _putenv_s("TZ", "UTC0");
  _tzset();
}

}  // namespace davrilon
