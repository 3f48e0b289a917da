/*
 * Builds the JSON document a local client reads to find and call the server, and puts it in place
 * under the home directory. Recording runs in a fixed order: resolve the path, refuse if another
 * instance owns the file, build the document, then replace the file through a temporary sibling. A
 * reader therefore sees either the previous document or the complete new one. The only state kept
 * between calls is the counter that numbers the temporary files.
 */
#include "server/desktop_api_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/time.h"
#include "server/agent_card.h"
#include "server/discovery_io.h"

namespace tq::agent_card {
namespace fs = std::filesystem;

// Together with the pid this gives each write its own temporary name, which matters because that
// file must not exist beforehand: process 4321 uses tmp-4321-0, then tmp-4321-1.
std::atomic<std::uint64_t> PRIVATE_TMP_SEQ{0};

std::optional<fs::path> api_capability_path() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / ".tarnquiver" / "desktop-api.json";
}

json::Value api_capability_document(std::uint16_t port, std::string_view token) {
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The base has no trailing slash, so each path must start with one: port 8080 and "/mcp" end in
  // ":8080/mcp".
  auto at = [&](std::string_view path) { return base + std::string(path); };
  json::Value doc = json::Value::object();
  doc["api_version"] = "2.2.0";
  doc["app_version"] = TQ_VERSION;
  doc["base_url"] = base;
  doc["capabilities_url"] = at("/v1/capabilities");
  doc["chat"] = {
      {"accepted_media_types", {"image/png", "image/jpeg", "image/webp", "image/gif"}},
      {"attachment_fields", {"filename", "mediaType", "dataUrl"}},
      {"max_image_bytes", 8388608},
      {"max_images_per_turn", 4},
      {"supports_inline_images", true},
      {"supports_local_supervision", true},
  };
  doc["control_api"] = {
      {"downloads_url", at("/v1/downloads")},
      {"migration_status_url", at("/v1/metrics/chat-routes")},
      {"model_catalog_url", at("/v1/models/catalog")},
      {"models_url", at("/v1/models")},
      {"residency_url", at("/v1/residency")},
      {"status_url", at("/v1/status")},
  };
  // Plain concatenation leaves {run_id} and {session_id} in the text as they stand, for the reader
  // to fill in.
  doc["conversation_api"] = {
      {"cancel_run_template", at("/v1/runs/{run_id}/cancel")},
      {"event_schema", "tarnquiver-conversation-runtime-event-v1"},
      {"run_events_template", at("/v1/runs/{run_id}/events")},
      {"start_turn_template", at("/v1/conversations/{session_id}/turns")},
      {"supervisor_feedback_url", at("/v1/feedback/supervisor")},
  };
  doc["mcp_url"] = at("/mcp");
  doc["pid"] = static_cast<std::int64_t>(::getpid());
  doc["schema_version"] = "tarnquiver.desktop_api.v2";
  doc["status_url"] = at("/v1/status");
  doc["token"] = std::string(token);
  doc["updated_at"] = time::iso_seconds(time::now());
  return doc;
}

// Without HOME there is nowhere to write, and that counts as success. A refusal over ownership is
// only returned, while a failed write is also printed.
Status record_api_capability(std::uint16_t port, std::string_view token) {
  auto path = api_capability_path();
  if (!path) return {};
  // Failing, not succeeding: the supervisor tries again at its next healthy probe, and so takes
  // the file over once the other instance has gone.
  if (auto owner = other_owner(File::capability)) {
    return fail(fmt::format("the capability file belongs to another running instance (pid {})", *owner));
  }
  auto written = write_private_atomic(*path, api_capability_document(port, token));
  if (!written) std::fprintf(stderr, "tarnquiver desktop capability: write failed: %s\n", written.error().c_str());
  return written;
}

Status write_private_atomic(const fs::path& path, const json::Value& document) {
  if (!path.has_parent_path()) return fail("capability path has no parent");
  TQ_CHECK(detail::make_private_dir(path.parent_path()));
  // In the target's own directory, because rename cannot cross filesystems.
  fs::path temp = path.parent_path() / fmt::format(".desktop-api.json.tmp-{}-{}", ::getpid(),
                                                    PRIVATE_TMP_SEQ.fetch_add(1));
  auto cleanup_and_fail = [&](std::string message) -> Status {
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };
  // The token is in this file: it is 0600 from creation, and never a file someone else left.
  if (auto written = detail::write_owner_only(temp, json::write_pretty(document) + "\n",
                                              {.must_be_new = true, .sync = true});
      !written) {
    return cleanup_and_fail(written.error());
  }
  // Until this succeeds the previous file is untouched. The message is formatted before the
  // cleanup's unlink can change errno.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return cleanup_and_fail(fmt::format("rename {}: {}", path.string(),
                                        std::generic_category().message(errno)));
  }
  // The new document is already in place here, so a failure reports an error without undoing it,
  // and no temporary file is left to remove.
  if (::chmod(path.c_str(), 0600) != 0) {
    return fail(fmt::format("chmod {}: {}", path.string(), std::generic_category().message(errno)));
  }
  return {};
}

}  // namespace tq::agent_card
