#pragma once

// Secrets by service and account name: the Secret Service through libsecret on Linux, or an
// in-memory store that tests install. Every call is bounded: an unanswered keyring prompt is
// cancelled instead of holding the caller's thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::secret_store {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // None when there is no such item; the error is the store's own text.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its value. Error: "keychain write failed: {}".
  virtual Status set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // A missing item is not an error.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service on the session bus; each call is cancelled after `limit`.
std::shared_ptr<SecretStore> libsecret_store(std::chrono::milliseconds limit = std::chrono::seconds(60));

// Items held in this process only. `fail_writes` makes every set fail, for testing that path.
class MemoryStore : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view value) override;
  Status remove(std::string_view service, std::string_view account) override;

  bool fail_writes = false;
  std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
};

// The store the application uses: the Secret Service unless another was installed.
std::shared_ptr<SecretStore> current();
// Installs a store for the rest of the process (tests); none goes back to the Secret Service.
void set_current(std::shared_ptr<SecretStore> store);

}  // namespace tq::secret_store
