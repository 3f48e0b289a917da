/*
 * Keeps secrets under a service and account pair, either in the desktop keyring or in a map in
 * memory. A keyring call first gets its table of function pointers from load_secret_api, then
 * starts a Watchdog and hands that object's cancellable to the blocking libsecret function, so a
 * second thread can end the wait. Errors leave as text through take_error, which also frees them.
 * current and set_current share one process-wide pointer under one mutex, and current builds the
 * keyring store when it finds that pointer empty.
 */
#include "platform/secret_store.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tq::secret_store {

namespace {

// libsecret, and GLib and GIO with it, is mapped on the first call to the Secret Service, not at
// start: a dozen libraries that a process which never touches a secret has no use for. It stays
// mapped once loaded, since GLib's type system cannot be unloaded.
struct SecretApi {
  decltype(&::secret_password_lookup_sync) lookup_sync;
  decltype(&::secret_password_store_sync) store_sync;
  decltype(&::secret_password_clear_sync) clear_sync;
  decltype(&::secret_password_free) password_free;
  decltype(&::g_cancellable_new) cancellable_new;
  decltype(&::g_cancellable_cancel) cancellable_cancel;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_error_free) error_free;
};

// Loads the library and fills the table once: the static's initialiser runs a single time even
// when threads race for it. The result is kept either way, so a failed load is not tried again and
// later calls get the same error.
Result<const SecretApi*> load_secret_api() {
  static const Result<const SecretApi*> loaded = []() -> Result<const SecretApi*> {
    // The handle is never closed, since the pointers in the table must stay valid. dlsym on it
    // also searches the libraries it depends on, which is how the g_ functions below are found.
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return fail(fmt::format("the Secret Service is unavailable: {}", why ? why : "libsecret-1.so.0 not found"));
    }
    static SecretApi api{};
    std::string missing;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
      if (!slot && missing.empty()) missing = name;
    };
    bind(api.lookup_sync, "secret_password_lookup_sync");
    bind(api.store_sync, "secret_password_store_sync");
    bind(api.clear_sync, "secret_password_clear_sync");
    bind(api.password_free, "secret_password_free");
    bind(api.cancellable_new, "g_cancellable_new");
    bind(api.cancellable_cancel, "g_cancellable_cancel");
    bind(api.object_unref, "g_object_unref");
    bind(api.error_free, "g_error_free");
    if (!missing.empty()) return fail(fmt::format("the Secret Service is unavailable: libsecret lacks {}", missing));
    return &api;
  }();
  return loaded;
}

// The attribute names must match those passed in the calls below, and the entry with a null name
// ends the list. With SECRET_SCHEMA_NONE the schema's name takes part in the match too, so
// renaming it would hide items stored earlier.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tarnquiver.desktop.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels a libsecret call that outlives its limit (a locked keyring waiting on a prompt).
class Watchdog {
 public:
  Watchdog(const SecretApi& api, std::chrono::milliseconds limit) : api_(api), cancellable_(api.cancellable_new()) {
    // Started in the body, after mutex_, done_cv_ and done_ have been built, because the thread
    // uses them at once. The predicate sends a wake-up without done_ back to waiting for the rest
    // of the limit.
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) api_.cancellable_cancel(cancellable_);
    });
  }
  // Ends the watch as soon as the call returns: with a limit of 60 s and an answer after 1 s, the
  // thread wakes at 1 s and cancels nothing. The join must come before the unref, because the
  // thread may still be using the cancellable.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    api_.object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  const SecretApi& api_;
  GCancellable* cancellable_;
  std::mutex mutex_;  // guards done_
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string take_error(const SecretApi& api, GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) api.error_free(error);
  return text;
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    const SecretApi& api = *TQ_TRY(load_secret_api());
    std::string s(service), a(account);
    Watchdog dog(api, limit_);
    GError* error = nullptr;
    gchar* value = api.lookup_sync(schema(), dog.get(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // Tested before the value, since a null value stands both for a failure and for a missing
    // item.
    if (error) return fail(take_error(api, error));
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    api.password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  Status set(std::string_view service, std::string_view account, std::string_view value) override {
    auto loaded = load_secret_api();
    if (!loaded) return fail(fmt::format("keychain write failed: {}", loaded.error()));
    const SecretApi& api = **loaded;
    std::string s(service), a(account), v(value);
    std::string label = fmt::format("{} ({})", s, a);
    Watchdog dog(api, limit_);
    GError* error = nullptr;
    gboolean ok = api.store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), dog.get(), &error,
                                 "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok || error) return fail(fmt::format("keychain write failed: {}", take_error(api, error)));
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    const SecretApi& api = *TQ_TRY(load_secret_api());
    std::string s(service), a(account);
    Watchdog dog(api, limit_);
    GError* error = nullptr;
    // The boolean result is left unread because it is also false when nothing matched; only error
    // tells a failure.
    api.clear_sync(schema(), dog.get(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return fail(take_error(api, error));
    return {};
  }

 private:
  std::chrono::milliseconds limit_;
};

std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}
// Allocated and never freed, so code that runs during static destruction can still reach it.
// Callers hold current_mutex.
std::shared_ptr<SecretStore>& installed() {
  static auto* store = new std::shared_ptr<SecretStore>();
  return *store;
}

}  // namespace

std::shared_ptr<SecretStore> libsecret_store(std::chrono::milliseconds limit) {
  return std::make_shared<LibsecretStore>(limit);
}

struct MemoryStore::Impl {
  mutable std::mutex mutex;  // guards items
  std::map<std::pair<std::string, std::string>, std::string> items;
};

std::shared_ptr<MemoryStore::Impl> MemoryStore::make_impl() { return std::make_shared<Impl>(); }

Result<std::optional<std::string>> MemoryStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->items.find({std::string(service), std::string(account)});
  if (it == impl_->items.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status MemoryStore::set(std::string_view service, std::string_view account, std::string_view value) {
  if (fail_writes) return fail("keychain write failed: the store refused the write");
  std::lock_guard lock(impl_->mutex);
  impl_->items[{std::string(service), std::string(account)}] = std::string(value);
  return {};
}

Status MemoryStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(impl_->mutex);
  impl_->items.erase({std::string(service), std::string(account)});
  return {};
}

std::size_t MemoryStore::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items.size();
}

// The caller gets its own share, so the store it is using lives on if set_current replaces it
// meanwhile.
std::shared_ptr<SecretStore> current() {
  std::lock_guard lock(current_mutex());
  auto& store = installed();
  if (!store) store = libsecret_store();
  return store;
}

void set_current(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(current_mutex());
  installed() = std::move(store);
}

}  // namespace tq::secret_store
