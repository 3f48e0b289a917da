/*
 * Builds a JSON packet that lets an operator run AutomationBench elsewhere and post the results
 * back to the local server, then writes it to disk. The export settles the run id, domains and
 * example count first, expands each candidate into its own entry, and only then resolves the
 * output path and writes. Any refusal along the way ends the export with an error. The caller
 * supplies the port, which callback_port can provide.
 */
#include "fusion/automationbench_handoff.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "fusion/export_location.h"
#include "fusion/fusion_catalog.h"
#include "server/server.h"

namespace tq::fusion {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDefaultExamples = 5;
constexpr std::string_view kCloneAddress = "https://github.com/AutomationBench/AutomationBench.git";

// Domains go into a command an operator pastes into a shell: only characters that need no
// quoting there.
bool plain_domain(std::string_view domain) {
  // Empty names are refused. A comma is refused too, which matters because the domains are later
  // joined with commas. The explicit ASCII ranges keep the test independent of the locale.
  return !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Keys are result row fields and values describe what to put there, except `gateway_used` and
// `mode`, which hold the actual values to post.
json::Value result_mapping(bool gateway_used) {
  return json::Value{
      {"completion_tokens", "output tokens when available"},
      {"elapsed_ms", "wall clock for the example"},
      {"gateway_used", gateway_used},
      {"local_mem_gb", "resident local model memory when route is local"},
      {"mode", "automationbench"},
      {"model", "resolved model id used by the runner"},
      {"notes", "domain, example id, assertion summary, and failure reason"},
      {"prompt_tokens", "input tokens when available"},
      {"score", "AutomationBench pass/partial score normalized to 0..1"},
      {"status", "ok | error | skipped"},
      {"task_id", "AutomationBench example id or domain/example id"},
  };
}

// Both URLs use the loopback address, so they work only from the same machine. The auth entry is a
// placeholder for the operator to fill in.
json::Value callback(std::uint16_t port) {
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  return json::Value{
      {"auth", "Authorization: Bearer <desktop server token>"},
      {"content_type", "application/json"},
      {"export_comparison_url", base + "/api/fusion/benchmark-export"},
      {"method", "POST"},
      {"record_result_url", base + "/api/fusion/benchmark-results"},
  };
}

std::vector<std::string> notes() {
  return {
      "This handoff is for the real external AutomationBench runner; the desktop automationbench-proxy suite is "
      "only directional.",
      "Do not include provider secrets in this packet. Inject credentials into the runner environment.",
      "Use the candidate run_id when posting each result row so desktop summaries can compare gateway-glm, "
      "local-main, and local-fast.",
  };
}

}  // namespace

// A nonzero bound port wins, since that is where a running server can be reached; zero falls back
// to the port resolved through `db`.
std::uint16_t callback_port(Db* db) {
  if (const auto bound = server::bound_port()) return bound;
  return server::resolve_port(db);
}

}  // namespace tq::fusion

namespace tq::commands {

Result<fusion::AutomationBenchHandoffExport> export_automationbench_handoff_impl(
    const fusion::ExportAutomationBenchHandoffRequest& request, bool restricted, std::uint16_t port) {
  using namespace fusion;
  // Without a supplied id, the current time in milliseconds makes one. The blank check below
  // therefore concerns ids the caller sent, such as "" or spaces.
  const std::string run_id =
      request.run_id.value_or(fmt::format("automationbench-{}", time::unix_millis(time::now())));
  if (text::is_blank(run_id)) return fail("run_id is required");

  std::vector<std::string> domains = request.domains.value_or(std::vector<std::string>{"simple"});
  for (const auto& domain : domains) {
    if (!plain_domain(domain)) return fail(fmt::format("invalid AutomationBench domain: {}", domain));
  }
  // A missing count becomes 5 and an explicit 0 is raised to 1; there is no upper limit here.
  const std::uint32_t examples = std::max<std::uint32_t>(request.num_examples.value_or(kDefaultExamples), 1);

  std::vector<std::string> wanted;
  if (request.candidates) {
    wanted = *request.candidates;
  } else {
    // Leaving candidates out selects the whole catalog, whereas a supplied list is used as it
    // stands, in its order.
    for (auto id : candidate_ids()) wanted.emplace_back(id);
  }
  std::vector<AutomationBenchHandoffCandidate> candidates;
  for (const auto& id : wanted) {
    auto found = find_candidate(id);
    // One unknown id fails the whole export, before anything is written.
    if (!found) return fail(fmt::format("unknown Fusion benchmark candidate: {}", id));
    const bool gateway = found->route == "gateway";
    // The run id is suffixed per candidate, so "r1" with "local-main" gives "r1-local-main" and
    // results stay separable. Exactly one of the two requirement flags is true, decided by the
    // route.
    candidates.push_back(AutomationBenchHandoffCandidate{
        .candidate = id,
        .run_id = fmt::format("{}-{}", run_id, id),
        .route = found->route,
        .model = found->model_hint,
        .local_model_required = !gateway,
        .gateway_required = gateway,
        .result_mapping = result_mapping(gateway),
    });
  }

  // Must be built before the packet, which moves `domains` away. Each later command enters the
  // clone itself, so every line is meant to start from the directory where the clone was made.
  std::vector<std::string> commands{
      fmt::format("git clone {}", kCloneAddress),
      "cd AutomationBench && uv sync",
      fmt::format("cd AutomationBench && uv run auto-bench --model <candidate-model-or-base-url> --domains {} "
                  "--num-examples {}",
                  fmt::join(domains, ","), examples),
  };
  AutomationBenchHandoffPacket packet{
      .created_at = time::rfc3339_millis(time::now()),
      .run_id = run_id,
      .domains = std::move(domains),
      .num_examples = examples,
      .candidates = std::move(candidates),
      .commands = std::move(commands),
      .callback = callback(port),
      .notes = notes(),
  };

  const fs::path default_path =
      fs::path("fusion-benchmark") / fmt::format("automationbench-handoff-{}.json", export_stamp(time::now()));
  // The default name carries a time stamp and applies when the request gives no output path. A
  // path that is refused returns here, with no file written.
  const fs::path path = TQ_TRY(resolve_export_output_path(request.output_path, default_path, restricted));
  // The packet is serialized before the return below moves it into the answer, so the file and the
  // caller get the same content.
  TQ_CHECK(write_export_files({ExportFile{path, json::write_pretty(packet) + "\n"}}, restricted));
  return AutomationBenchHandoffExport{.path = export_path_text(path), .packet = std::move(packet)};
}

}  // namespace tq::commands
