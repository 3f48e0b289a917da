// The window commands of the desktop sign-in, the Account pane and captures.
#include <cstdint>
#include <optional>
#include <string>

#include "account/account.h"
#include "account/auth.h"
#include "account/captures.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"

namespace tq {

namespace {

// The account calls run the tool. Each waits for a place among them in their lane and answers
// when the tool has: neither the command thread, which every later synchronous command waits for,
// nor a pool thread is held meanwhile.
template <class Job>
auto account_call(Job job) {
  return bin::tool_command(bin::ToolKind::account, account::kToolDeadline + std::chrono::seconds(15), std::move(job));
}

}  // namespace

TQ_COMMANDS(account) {
  registry.command("auth_login", []() -> Result<json::Value> {
    auto session = TQ_TRY(auth::user_login());
    return json::Value{{"ok", true}, {"session", auth::session_value(session)}};
  });
  registry.command("auth_session_status", [] { return auth::session_status(); });
  registry.command("auth_logout", [] { return auth::logout(); });

  registry.command("account_login_send",
                   [](std::string email) { return account_call([email] { return account::login_send(email); }); });
  registry.command("account_login_code",
                   [](std::string code) { return account_call([code] { return account::login_code(code); }); });
  registry.command("account_logout", [] { return account_call([] { return account::logout(); }); });
  registry.command("account_keys",
                   [] { return account_call([] { return account::run_json({"keys", "list", "--json"}); }); });
  registry.command("account_captures",
                   [] { return account_call([] { return account::run_json({"captures", "list", "--json"}); }); });
  registry.command("account_platforms",
                   [] { return account_call([] { return account::run_json({"platforms", "--json"}); }); });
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
