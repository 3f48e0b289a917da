#pragma once

// A process-wide registry that subsystems fill from static initialisers. Running every
// registration there would build every table, and touch the code of every subsystem, before
// main; instead the registration functions are noted and run together on the registry's first
// use. A registration added after that first use runs at once.

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tq::registrars {

template <class Registry>
class Deferred {
 public:
  using Fn = void (*)(Registry&);

  // `make` builds the empty registry; `noun` names its entries in the errors printed per group.
  Deferred(std::function<Registry*()> make, const char* noun) : make_(std::move(make)), noun_(noun) {}

  void add(const char* group, Fn fn) {
    std::lock_guard lock(mutex_);
    if (registry_) {
      run(group, fn);
    } else {
      pending_.emplace_back(group, fn);
    }
  }

  Registry& get() {
    if (Registry* ready = ready_.load(std::memory_order_acquire)) return *ready;
    // Recursive: a registration may itself look the registry up.
    std::lock_guard lock(mutex_);
    if (!registry_) {
      registry_ = make_();
      for (auto [group, fn] : std::exchange(pending_, {})) run(group, fn);
      ready_.store(registry_, std::memory_order_release);
    }
    return *registry_;
  }

 private:
  void run(const char* group, Fn fn) {
    const auto before = registry_->errors().size();
    fn(*registry_);
    const auto errors = registry_->errors();
    for (auto i = before; i < errors.size(); ++i) {
      std::fprintf(stderr, "tarnquiver: %s %s: %s\n", group, noun_, errors[i].c_str());
    }
  }

  std::function<Registry*()> make_;
  const char* noun_;
  std::recursive_mutex mutex_;  // guards registry_ (until ready) and pending_
  Registry* registry_ = nullptr;  // never destroyed: work may reach it while the process exits
  std::atomic<Registry*> ready_{nullptr};
  std::vector<std::pair<const char*, Fn>> pending_;
};

}  // namespace tq::registrars
