/*
 * Saves a variable's old value, sets or unsets it, and undoes that on destruction.
 */
#include "testkit/scoped_env.h"

#include <stdlib.h>

namespace zorvi::testkit {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before put, because setenv may invalidate getenv's pointer; an unset variable leaves
  // nullopt.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  put(name_, value);
}

ScopedEnv::~ScopedEnv() { put(name_, old_); }

}  // namespace zorvi::testkit
