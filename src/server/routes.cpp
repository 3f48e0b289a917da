/*
 * Maps HTTP methods and paths to named handlers and puts a bearer-token check in front of them. A
 * constant table pairs each route with a handler name; building a router looks that name up, first
 * in the process-wide handlers and then in the caller's own, and binds the result to a shared Ctx.
 * A request passes through the middleware, which lets the health path by, accepts the full token
 * or, for one endpoint, a read-only one, and otherwise answers 401. The health handler can also
 * prove knowledge of the token without sending it.
 */
#include "server/routes.h"

#include <fmt/format.h>

#include "core/crypto.h"
#include "server/agent_tokens.h"
#include "server/api_frame.h"
#include "server/mcp.h"

namespace tq::server {

namespace hs = tq::http_server;
using hs::Verb;

namespace {

constexpr std::string_view kBearer = "Bearer ";

// Accepts bytes 0x20 to 0x7e and tab. An empty value passes, so check_bearer tests for that
// separately. The unsigned cast makes bytes from 0x80 up compare as large values and fail the
// upper bound, whether or not char is signed.
bool visible_or_tab(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// Exactly 64 lower-case hex digits; "AB..." is refused because upper case is not folded. This also
// keeps the colon, the separator in the health_proof message, out of the challenge.
bool is_challenge(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

hs::Response unauthorized() { return hs::text(401, "unauthorized"); }

// Answers 200 "ok" in every case. A missing or malformed challenge is not an error: the reply then
// lacks the proof header, and a caller that sent a challenge must treat that as no proof.
boost::asio::awaitable<hs::Response> health(const Ctx& ctx, hs::Request& request) {
  hs::Response answer = hs::text(200, "ok");
  if (auto challenge = request.header(kHealthChallengeHeader); challenge && is_challenge(*challenge)) {
    answer.header(std::string(kHealthProofHeader), health_proof(ctx.token(), request.local_port, *challenge));
  }
  co_return answer;
}

// Rows that stop after the handler name take the RouteSpec defaults. The fourth value is the body
// limit and the fifth is watch_hangup, so a row that sets the flag has to spell out the limit as
// well. Several names appear under both /api and /v1, for example "models", and those paths share
// one handler. A handler name must match its registered key exactly, or router() leaves the route
// out.
constexpr RouteSpec kRoutes[] = {
    {Verb::get, "/health", "health"},
    {Verb::get, "/api/status", "status", http_server::kDefaultBodyLimit, true},
    {Verb::get, "/api/models", "models"},
    {Verb::get, "/api/snapshots", "snapshots"},
    {Verb::get, "/api/residency", "residency"},
    {Verb::post, "/api/residency/slots", "residency_add_slot", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/api/residency/assign", "residency_assign", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/api/residency/warm", "residency_warm", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/api/residency/cool", "residency_cool", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/api/residency/remove", "residency_remove", http_server::kDefaultBodyLimit, true},
    {Verb::get, "/api/downloads", "downloads_list"},
    {Verb::post, "/api/downloads", "download_start"},
    {Verb::get, "/api/downloads/:id", "download_status"},
    {Verb::post, "/api/downloads/:id/cancel", "download_cancel"},
    {Verb::get, "/api/dossiers", "dossiers"},
    {Verb::get, "/api/benchmarks", "benchmarks"},
    {Verb::get, "/api/fusion/benchmark-matrix", "fusion_benchmark_matrix"},
    {Verb::post, "/api/fusion/route-recommendation", "fusion_route_recommendation"},
    {Verb::get, "/api/fusion/route-decisions", "fusion_route_decisions"},
    {Verb::get, "/api/fusion/benchmark-summary", "fusion_benchmark_summary"},
    {Verb::get, "/api/fusion/benchmark-run-summary", "fusion_benchmark_run_summary"},
    {Verb::post, "/api/fusion/benchmark-export", "export_fusion_benchmark_comparison"},
    {Verb::post, "/api/fusion/automationbench-handoff", "export_automationbench_handoff"},
    {Verb::get, "/api/fusion/benchmark-results", "fusion_benchmark_results"},
    {Verb::post, "/api/fusion/benchmark-results", "record_fusion_benchmark"},
    {Verb::get, "/api/chat/runs", "chat_runs"},
    {Verb::get, "/api/chat/route-metrics", "chat_route_metrics"},
    {Verb::post, "/api/fusion/run", "run_fusion_benchmark"},
    {Verb::post, "/api/fusion/run-matrix", "run_fusion_benchmark_matrix"},
    {Verb::get, "/api/fusion/run-active", "fusion_run_active"},
    {Verb::post, "/api/fusion/run-cancel", "fusion_run_cancel"},
    {Verb::post, "/api/chat/completion", "chat_completion", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/api/conversation-runtime/tool", "conversation_runtime_tool"},
    {Verb::get, "/api/sidekick/metrics", "sidekick_metrics"},
    {Verb::get, "/api/sidekick/sessions", "sidekick_session_summaries"},
    {Verb::get, "/api/profile/:id", "profile"},
    {Verb::get, "/api/traces", "traces_list"},
    {Verb::get, "/api/traces/search", "traces_search"},
    {Verb::get, "/api/traces/:id", "traces_open"},
    {Verb::post, "/api/ui/focus", "ui_focus"},
    {Verb::get, "/api/explore/status", "explore_status"},
    {Verb::post, "/api/explore/query", "explore_query"},
    {Verb::post, "/api/explore/sqlite", "explore_sqlite", http_server::kDefaultBodyLimit, true},
    {Verb::get, "/api/explore/benchmark/:name", "explore_benchmark"},
    {Verb::get, "/api/explore/eval/:name", "explore_eval"},
    {Verb::get, "/api/explore/scan", "explore_scan_status", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/api/explore/scan", "explore_scan_start"},
    {Verb::delete_, "/api/explore/scan", "explore_scan_cancel"},
    {Verb::get, "/v1/capabilities", "agent_capabilities"},
    {Verb::get, "/v1/status", "status", http_server::kDefaultBodyLimit, true},
    {Verb::get, "/v1/metrics/chat-routes", "chat_route_metrics"},
    {Verb::get, "/v1/models", "models"},
    {Verb::get, "/v1/models/catalog", "snapshots"},
    {Verb::get, "/v1/classifiers", "agent_classifiers", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/classifiers/:model_id/predict", "agent_classifier_predict"},
    {Verb::get, "/v1/residency", "residency"},
    {Verb::post, "/v1/residency/slots", "residency_add_slot", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/residency/assign", "residency_assign", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/residency/warm", "residency_warm", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/residency/cool", "residency_cool", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/residency/remove", "residency_remove", http_server::kDefaultBodyLimit, true},
    {Verb::get, "/v1/downloads", "downloads_list"},
    {Verb::post, "/v1/downloads", "download_start"},
    {Verb::get, "/v1/downloads/:id", "download_status"},
    {Verb::post, "/v1/downloads/:id/cancel", "download_cancel"},
    // Turns carry inline images (up to four of 8 MiB each, base64-encoded) besides the text.
    {Verb::post, "/v1/conversations/:session_id/turns", "agent_conversation_turn", kTurnBodyLimit, true},
    {Verb::post, "/v1/runs/:run_id/cancel", "agent_run_cancel"},
    {Verb::get, "/v1/runs/:run_id/events", "agent_run_events"},
    {Verb::get, "/v1/supervision/corrections", "agent_supervision_corrections"},
    {Verb::post, "/v1/feedback/supervisor", "agent_supervisor_feedback"},
    {Verb::get, "/v1/training/workloads/:artifact_root_b64/chain", "training_chain", http_server::kDefaultBodyLimit, true},
    {Verb::get, "/v1/training/workloads/:artifact_root_b64/runs", "training_runs"},
    {Verb::get, "/v1/training/workloads/:artifact_root_b64/outcome", "training_outcome"},
    {Verb::get, "/v1/training/workloads/:artifact_root_b64/backlog", "training_backlog"},
    {Verb::post, "/v1/training/compile", "training_compile", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/training/prepare-remote", "training_prepare_remote"},
    {Verb::post, "/v1/training/runs", "training_start_run", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/training/runs/:run_manifest_b64/poll", "training_poll_run", http_server::kDefaultBodyLimit, true},
    {Verb::post, "/v1/training/runs/:run_manifest_b64/cancel", "training_cancel_run", http_server::kDefaultBodyLimit,
     true},
    {Verb::post, "/mcp", "mcp", http_server::kDefaultBodyLimit, true},
    {Verb::get, "/.well-known/agent.json", "a2a_card"},
    {Verb::post, "/a2a", "a2a_task"},
};

}  // namespace

namespace {

// Every refusal returns the same 401, so the reply does not tell which test failed. For "Bearer
// abc" the 7-byte prefix is removed and "abc" is hashed.
hs::Extracted<void> check_bearer(const Ctx& ctx, std::optional<std::string_view> field) {
  if (!field) return std::unexpected(unauthorized());
  std::string_view value = *field;
  if (value.empty() || !visible_or_tab(value)) return std::unexpected(unauthorized());
  // The scheme is matched case-sensitively with exactly one space consumed, so "bearer abc" fails,
  // and "Bearer " with nothing after it fails on the size test.
  if (!value.starts_with(kBearer) || value.size() == kBearer.size()) return std::unexpected(unauthorized());
  value.remove_prefix(kBearer.size());
  // Digests have a fixed length, so the comparison reveals neither the token nor its length.
  const auto presented = crypto::sha256(value);
  // Matches only if token_digest() is the SHA-256 of the bare token, without the scheme prefix.
  if (!crypto::digests_equal(presented, ctx.token_digest())) {
    return std::unexpected(unauthorized());
  }
  return {};
}

}  // namespace

// Works on bare header fields, so it neither reads nor sets credential_checked. The lookup ignores
// the case of the field name and takes the first field if several are present.
hs::Extracted<void> auth(const Ctx& ctx, const boost::beast::http::fields& headers) {
  auto field = headers.find("authorization");
  if (field == headers.end()) return check_bearer(ctx, std::nullopt);
  return check_bearer(ctx, std::string_view(field->value().data(), field->value().size()));
}

hs::Extracted<void> auth(const Ctx& ctx, const hs::Request& request) {
  // Set by auth_mw once the full token has matched, which spares a handler that calls auth() again
  // a second hash. A request admitted on a read-only token leaves it unset, so auth() still fails
  // for it and the two kinds of caller stay distinguishable.
  if (request.credential_checked) return {};
  // The value as sent: a token followed by white space is not the token.
  return check_bearer(ctx, request.raw_header("authorization"));
}

hs::Middleware auth_mw(std::shared_ptr<const Ctx> ctx) {
  return [ctx](hs::Request& request, const hs::Next& next) -> boost::asio::awaitable<hs::Response> {
    // An exact comparison: "/health" needs no credential, while "/health/" would.
    if (request.path != "/health") {
      if (auto ok = auth(*ctx, request); ok) {
        request.credential_checked = true;
      } else {
        // An agent's read-only token opens the MCP endpoint only; the handler limits its tools.
        const bool agent_mcp = request.method == hs::Verb::post && request.path == "/mcp" &&
                               is_read_only_mcp_bearer(request.raw_header("authorization"));
        // The error is the ready-made 401 response, returned without calling next, so the handler
        // never runs.
        if (!agent_mcp) co_return std::move(ok).error();
      }
    }
    co_return co_await next(request);
  };
}

// The span views a static array and stays valid for the life of the program. It lists all rows,
// including those for which router() finds no handler.
std::span<const RouteSpec> route_table() { return kRoutes; }

// Built once, at the first call, and shared from then on. Names added to the route registry after
// that call do not appear here, so registration has to come first. Since emplace does not
// overwrite, a registry entry named "health" or "mcp" leaves the built-in one in place.
const Handlers& built_handlers() {
  static const Handlers handlers = [] {
    Handlers all = {
        {"health", health},
        {"mcp", mcp},
    };
    // The API families register from their own files.
    for (const auto& [name, fn] : route_registry().handlers()) all.emplace(name, fn);
    return all;
  }();
  return handlers;
}

// Copies ctx into shared ownership, so the router does not depend on the caller's object staying
// alive.
hs::Router router(const Ctx& ctx, const Handlers& more) {
  auto shared = std::make_shared<const Ctx>(ctx);
  const Handlers& built = built_handlers();
  hs::Router r;
  for (const RouteSpec& spec : kRoutes) {
    const RouteHandler* handler = nullptr;
    if (auto it = built.find(spec.handler); it != built.end()) handler = &it->second;
    // Looked up second so that an entry in `more` replaces the built one of the same name.
    if (auto it = more.find(spec.handler); it != more.end()) handler = &it->second;
    // A name found in neither map is skipped without an error, and its path is not registered.
    if (!handler) continue;
    // The handler is copied into the closure because the pointer may lead into `more`, which the
    // caller can destroy after this returns. Handlers receive Ctx by reference and may suspend, so
    // the closure's shared_ptr must outlive their coroutines.
    r.route(spec.method, spec.path,
            [shared, fn = *handler](hs::Request& request) { return fn(*shared, request); },
            hs::RouteOptions{.body_limit = spec.body_limit, .watch_hangup = spec.watch_hangup});
  }
  // The route closures above check no credential themselves; it happens in this layer.
  r.layer(auth_mw(shared));
  return r;
}

// HMAC-SHA256 keyed with the token over a fixed prefix, the port and the challenge, joined by
// colons; port 8080 contributes the text "8080". A verifier has to build the identical text, so
// any change to the format breaks it. Including the port and challenge means a proof for one port
// or challenge does not match another.
std::string health_proof(std::string_view token, std::uint16_t port, std::string_view challenge) {
  const auto mac = crypto::hmac_sha256(token, fmt::format("tarnquiver-health-proof:{}:{}", port, challenge));
  // The 32 MAC bytes are viewed as characters and come out as 64 lower-case hex digits.
  return crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace tq::server
