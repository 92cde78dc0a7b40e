/*
 * Saves a variable's earlier value or its absence, sets the new value, and puts back or removes it
 * on destruction.
 */
#include "test_support/environment.h"

#include <cstdlib>

namespace davrilon {

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name))
    old_ = old;
  SetVariable(name, value);
}

ScopedVariable::~ScopedVariable() {
  if (old_)
    SetVariable(name_, *old_);
  else
    UnsetVariable(name_);
}

}  // namespace davrilon
