#pragma once

// Libraries loaded at their first use instead of at start, and kept for the rest of the process.

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "core/result.h"

namespace tq::shared_library {

// Binds functions of one library by name; the first missing one is the error.
class Binder {
 public:
  // Opens `soname` with every symbol resolved now, private to its users.
  explicit Binder(const char* soname) : soname_(soname), handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      const char* why = ::dlerror();
      error_ = fmt::format("cannot load {}: {}", soname, why ? why : "not found");
    }
  }

  template <class Fn>
    requires std::is_function_v<Fn>
  Binder& operator()(Fn*& slot, const char* name) {
    slot = handle_ ? reinterpret_cast<Fn*>(::dlsym(handle_, name)) : nullptr;
    if (!slot && error_.empty()) error_ = fmt::format("{} lacks {}", soname_, name);
    return *this;
  }

  // Empty when the library opened and every function bound.
  const std::string& error() const { return error_; }

 private:
  const char* soname_;
  void* handle_;
  std::string error_;
};

// A library's function table, filled by `Load` at the first call and kept for the life of the
// process; `error` is empty when the library loaded.
template <class Api>
struct Table {
  Api api{};
  std::string error;
};

template <class Api, Table<Api> (*Load)()>
const Table<Api>& table() {
  static const Table<Api>* const loaded = new Table<Api>(Load());
  return *loaded;
}

}  // namespace tq::shared_library
