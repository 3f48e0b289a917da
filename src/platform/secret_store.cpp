#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tq::secret_store {

namespace {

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
  explicit Watchdog(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;  // guards done_
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    Watchdog dog(limit_);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), dog.get(), &error, "service", s.c_str(),
                                               "account", a.c_str(), nullptr);
    if (error) return fail(take_error(error));
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  Status set(std::string_view service, std::string_view account, std::string_view value) override {
    std::string s(service), a(account), v(value);
    std::string label = fmt::format("{} ({})", s, a);
    Watchdog dog(limit_);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                             dog.get(), &error, "service", s.c_str(), "account", a.c_str(),
                                             nullptr);
    if (!ok || error) return fail(fmt::format("keychain write failed: {}", take_error(error)));
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    Watchdog dog(limit_);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), dog.get(), &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return fail(take_error(error));
    return {};
  }

 private:
  std::chrono::milliseconds limit_;
};

std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}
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
