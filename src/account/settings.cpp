/*
 * Manages the organisation's projects by sending each operation through admin_json, which resolves
 * the credentials, builds the URL, sends the request and sorts out the answer. The operations
 * themselves just check their input and choose method, path and body, so bad input is refused
 * before credentials are read.
 */
#include "account/settings.h"

#include <fmt/format.h>

#include "account/admin.h"
#include "account/org_client.h"
#include "core/text.h"
#include "models/creds.h"

namespace tq::settings {

Result<json::Value> admin_json(const std::string& method, const std::string& path, const std::optional<json::Value>& body) {
  auto creds = creds::resolve();
  if (!creds) return fail("Sign in to Tarnquiver to manage settings.");
  if (!creds->org_id) return fail("Could not determine your organization. Run `tarnquiver login` again.");
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  // Leading slashes are dropped because the format below adds its own: "/projects" and "projects"
  // give the same URL.
  std::string_view relative = path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string url = fmt::format("{}/admin/v1/orgs/{}/{}", org_client::gateway_base(creds->gateway_url),
                                org_client::enc(*creds->org_id), relative);
  auto client = org_client::make_client(org_client::Module::settings);
  auto request = org_client::new_request(org_client::Module::settings, method, url);
  if (body) request.json_body(*body);
  auto answer = org_client::send(client, std::move(request), creds->api_key);
  if (!answer) return fail("The management API could not be reached.");
  if (!answer->body) return fail("The management API returned an unreadable response.");
  // Parsing comes before the status check, so a refusal whose body is not JSON is reported as
  // malformed JSON along with its status.
  auto value = json::parse(*answer->body);
  if (!value) return fail(fmt::format("The management API returned malformed JSON ({}).", org_client::status_text(answer->status)));
  if (answer->ok()) return std::move(*value);
  std::string message = org_client::string_at(*value, {"error", "message"})
                            .value_or(org_client::string_at(*value, {"message"}).value_or("The management request was rejected."));
  return fail(org_client::redact(message, creds->api_key, 500));
}

// Asks once with limit=100 and follows no further pages.
Result<json::Value> settings_projects_list() { return admin_json("GET", "projects?limit=100", std::nullopt); }

Result<json::Value> settings_project_rename(const std::string& slug, const std::string& name) {
  // The trimmed name is the one sent, so "  Alpha " is stored as a request for "Alpha" and a name
  // of blanks is refused.
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return fail("Project name is required.");
  TQ_CHECK(admin::validate_path_segment(slug));
  json::Value body;
  body["name"] = trimmed;
  return admin_json("PATCH", "projects/" + org_client::enc(slug), body);
}

Result<json::Value> settings_project_delete(const std::string& slug) {
  // The slug is checked raw and encoded afterwards; the other way round, the check would see the
  // encoded text.
  TQ_CHECK(admin::validate_path_segment(slug));
  return admin_json("DELETE", "projects/" + org_client::enc(slug), std::nullopt);
}

}  // namespace tq::settings
