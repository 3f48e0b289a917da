// The window commands of the desktop sign-in, the Account pane and captures.
#include <cstdint>
#include <optional>
#include <string>

#include "account/account.h"
#include "account/auth.h"
#include "account/captures.h"
#include "shell/dispatcher.h"

namespace tq {

TQ_COMMANDS(account) {
  registry.command("auth_login", []() -> Result<json::Value> {
    auto session = TQ_TRY(auth::user_login());
    return json::Value{{"ok", true}, {"session", auth::session_value(session)}};
  });
  registry.command("auth_session_status", [] { return auth::session_status(); });
  registry.command("auth_logout", [] { return auth::logout(); });

  registry.command("account_login_send", [](std::string email) { return account::login_send(email); });
  registry.command("account_login_code", [](std::string code) { return account::login_code(code); });
  registry.command("account_logout", [] { return account::logout(); });
  registry.command("account_keys", [] { return account::run_json({"keys", "list", "--json"}); });
  registry.command("account_captures", [] { return account::run_json({"captures", "list", "--json"}); });
  registry.command("account_platforms", [] { return account::run_json({"platforms", "--json"}); });
  registry.command("account_status", [] { return account::status(); });

  registry.command("captures_list", [](std::string project_id, std::optional<std::string> workload_id,
                                       std::optional<std::string> cursor, std::optional<std::uint32_t> limit) {
    return captures::list(project_id, workload_id, cursor, limit);
  });
  registry.command("capture_get", [](std::string project_id, std::string request_id,
                                     std::optional<std::string> workload_id) {
    return captures::get(project_id, request_id, workload_id);
  });
}

}  // namespace tq
