#include "account/account.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/text.h"
#include "core/http/url.h"
#include "core/http/url_credentials.h"
#include "models/creds.h"
#include "shell/bin.h"

namespace tq::account {

Result<std::string> out_string(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  auto cmd = bin::command("tarnquiver");
  for (const auto& a : args) cmd.arg(a);
  process::RunOptions opts;
  opts.timeout = deadline;
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(out.error());
  if (out->timed_out) return fail(process::timed_out_message(deadline));
  std::string stdout_text = text::from_utf8_lossy(out->out);
  if (out->status.success()) return stdout_text;
  return fail(stdout_text + text::from_utf8_lossy(out->err));
}

Result<json::Value> run_json(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  auto text = TQ_TRY(out_string(args, deadline));
  auto value = json::parse(text);
  if (!value) return json::Value(nullptr);
  return std::move(*value);
}

// The e-mail and the code go to the tool as they came, each as the argument after its option's
// name, which the tool reads as that option's value whatever it holds (a leading "-", a line
// feed): no value can pass for an option, so none needs a check here.
Result<std::string> login_send(const std::string& email) { return out_string({"login", "--email", email, "--send-code"}); }

Result<std::string> login_code(const std::string& code) { return out_string({"login", "--code", code}); }

Result<std::string> logout() { return out_string({"logout"}); }

json::Value status() {
  auto c = creds::resolve();
  json::Value out = {{"ok", true}, {"project_slug", nullptr}, {"source", "app-native"}};
  if (!c) {
    out.update({{"configured", false},
                {"signed_in", false},
                {"auth_mode", nullptr},
                {"org_id", nullptr},
                {"api_key_suffix", nullptr},
                {"gateway_url", std::string(creds::kDefaultGatewayUrl)}});
    return out;
  }
  // The last four characters, counted as code points so a key never ends in half a character.
  std::string_view key = c->api_key;
  std::size_t n = text::char_count(key);
  std::size_t skip = n > 4 ? n - 4 : 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip; ++i) pos += static_cast<std::size_t>(std::max(1, std::abs(text::utf8_sequence(key, pos))));
  out.update({{"configured", true},
              {"signed_in", true},
              {"auth_mode", std::string(c->source)},
              {"org_id", c->org_id ? json::Value(*c->org_id) : json::Value(nullptr)},
              {"api_key_suffix", std::string(key.substr(pos))},
              {"gateway_url", url::hide_credentials(c->gateway_url)}});
  return out;
}

}  // namespace tq::account
