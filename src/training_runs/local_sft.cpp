/*
 * Runs one fine-tuning job at a time as a child process of the tarnquiver tool and watches it
 * until it finishes, is cancelled or runs out of time. start_local_sft_training takes the single
 * slot in a registry guarded by a mutex; run_local_sft then reads the tool's output line by line,
 * forwards checked phase records to the channel and keeps the checked result. A cancel only sets a
 * shared flag, which the monitoring loops poll. A result is returned only if it agrees with the
 * plan and the tool exits successfully.
 */
#include "training_runs/local_sft.h"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/text.h"
#include "shell/bin.h"
#include "training/recipes.h"

namespace tq::remote_training {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kRunSchema = "tarnquiver.local_sft.run.v1";
constexpr std::size_t kDiagnosticTail = 8192;
constexpr std::size_t kDiagnosticChars = 2000;
constexpr milliseconds kTick{100};
constexpr double kRuntimeLimitSeconds = 900;

constexpr std::string_view kInvalidProgress = "The local SFT runner returned invalid progress evidence.";
constexpr std::string_view kBrokenContract =
    "The local SFT result failed its evaluator, privacy, cost, or runtime contract.";

// Holds the active job's cancel flag under its run id. Registration adds an entry only while the
// map is empty, so there is at most one; the key makes a cancel meant for another run miss it.
struct Registry {
  std::mutex mutex;  // guards jobs
  std::map<std::string, CancelFlag> jobs;
};

// Never destroyed: a job still finishing at exit never touches a dead registry.
Registry& local_sft_cancellations() {
  static auto* registry = new Registry;
  return *registry;
}

// Takes the registry entry for the life of one start, whatever way the job ends.
class Registration {
 public:
  Registration(std::string run_id, CancelFlag flag) : run_id_(std::move(run_id)) {
    auto& registry = local_sft_cancellations();
    std::lock_guard lock(registry.mutex);
    // The test and the insertion share one lock, so two starts at the same moment cannot both
    // pass. When a job is present, held() stays false and the caller must give up.
    if (!registry.jobs.empty()) return;
    registry.jobs.emplace(run_id_, std::move(flag));
    held_ = true;
  }
  ~Registration() {
    // A refused start must not erase anything. It may carry the same run id as the running job,
    // and erasing that entry would put the job out of reach of a cancel and open the slot to a
    // second one.
    if (!held_) return;
    auto& registry = local_sft_cancellations();
    std::lock_guard lock(registry.mutex);
    registry.jobs.erase(run_id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  bool held() const { return held_; }

 private:
  std::string run_id_;
  bool held_ = false;
};

// Looks up a path such as /cost/actual_usd and gives nullptr when a step is missing. The helpers
// below treat nullptr as a mismatch, so an absent field fails like a wrong one. The result points
// into object and must not outlive it.
const json::Value* at(const json::Value& object, const char* pointer) {
  const json::Value::json_pointer p(pointer);
  return object.contains(p) ? &object.at(p) : nullptr;
}

bool is_text(const json::Value* v, std::string_view want) { return v && v->is_string() && *v == want; }
bool is_bool(const json::Value* v, bool want) { return v && v->is_boolean() && v->get<bool>() == want; }

// The key may be missing, but if present it must be a whole number of zero or more: 3 passes,
// while -1, 1.5 and null do not.
bool optional_count(const json::Value& record, const char* key) {
  if (!record.contains(key)) return true;
  const json::Value& v = record[key];
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::optional<fs::path> canonical(const json::Value* text) {
  if (!text || !text->is_string()) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::canonical(fs::path(text->get<std::string>()), ec);
  if (ec) return std::nullopt;
  return p;
}

// What the monitor decided before finishing.
enum class Ending { finished, cancelled, timed_out };

}  // namespace

bool is_local_sft_run_id(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 128) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(run_id.front())) return false;
  for (char c : run_id) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Guards what reaches the channel: the record must carry this job's run id, a listed phase and a
// message that is not empty. The message limit counts characters, so 500 two-byte letters pass.
Status validate_local_sft_phase(const json::Value& record, std::string_view run_id) {
  static constexpr std::string_view kPhases[] = {"preparing", "baseline", "training", "evaluating", "saving"};
  const auto bad = [] { return fail(std::string(kInvalidProgress)); };
  if (!record.is_object() || !is_text(at(record, "/run_id"), run_id)) return bad();
  const json::Value* phase = at(record, "/phase");
  if (!phase || !phase->is_string() ||
      std::find(std::begin(kPhases), std::end(kPhases), phase->get<std::string>()) == std::end(kPhases)) {
    return bad();
  }
  const json::Value* message = at(record, "/message");
  if (!message || !message->is_string() || message->get_ref<const std::string&>().empty() ||
      text::char_count(message->get_ref<const std::string&>()) > 500) {
    return bad();
  }
  if (!optional_count(record, "current") || !optional_count(record, "total")) return bad();
  return {};
}

// Holds the tool's final report against the plan that was started: identity first, then evaluator,
// held-out data, cost, privacy and run time, and last the files on disk. canonical_plan must
// already be resolved, because it is compared with resolved paths.
Status validate_local_sft_result(const json::Value& result, const RemoteTrainingPlan& plan, std::string_view run_id,
                                 const fs::path& canonical_plan, const std::string& heldout_sha256) {
  const auto broken = [] { return fail(std::string(kBrokenContract)); };
  if (!result.is_object()) return broken();
  if (!is_text(at(result, "/schema_version"), kRunSchema) || !is_text(at(result, "/run_id"), run_id) ||
      !is_text(at(result, "/status"), "completed") || !is_text(at(result, "/plan_id"), plan.plan_id) ||
      !is_text(at(result, "/recipe_id"), plan.recipe_id)) {
    return broken();
  }
  const json::Value* evaluator = at(result, "/evaluator");
  // If the result carries evaluator text, the plan must name the same one; if it does not, the
  // plan must name none.
  if (evaluator && evaluator->is_string() ? !(plan.evaluator && *evaluator == *plan.evaluator) : plan.evaluator.has_value()) {
    return broken();
  }
  if (!is_text(at(result, "/backend"), "mlx-local")) return broken();
  // All three hashes must equal the plan's, so a result whose baseline and final scores claim
  // different held-out splits is refused.
  for (const char* pointer : {"/baseline/heldout_sha256", "/heldout/heldout_sha256", "/dataset/heldout_sha256"}) {
    if (!is_text(at(result, pointer), heldout_sha256)) return broken();
  }
  const json::Value* usd = at(result, "/cost/actual_usd");
  if (!usd || !usd->is_number() || usd->get<double>() != 0.0) return broken();
  if (!is_bool(at(result, "/cost/provider_spend_incurred"), false) ||
      !is_bool(at(result, "/privacy/local_process_only"), true) ||
      !is_bool(at(result, "/privacy/provider_upload_performed"), false) ||
      !is_bool(at(result, "/privacy/remote_job_created"), false) || !is_bool(at(result, "/privacy/telemetry_sent"), false) ||
      !is_text(at(result, "/runtime/network_policy"), "offline") ||
      !is_bool(at(result, "/runtime/within_runtime_limit"), true)) {
    return broken();
  }
  const json::Value* elapsed = at(result, "/runtime/elapsed_seconds");
  // Written as a negated <= so that a NaN would fail too; a plain > would let it through. Exactly
  // 900 seconds is accepted. This checks the time the tool reports, apart from the deadline that
  // run_local_sft enforces.
  if (!elapsed || !elapsed->is_number() || !(elapsed->get<double>() <= kRuntimeLimitSeconds)) return broken();

  auto plan_file = canonical(at(result, "/plan_path"));
  if (!plan_file || *plan_file != canonical_plan) return fail("The local SFT result does not belong to the selected plan.");
  auto manifest = canonical(at(result, "/manifest_path"));
  if (!manifest) return fail("The local SFT result omitted its durable receipt.");
  if (!canonical_plan.has_parent_path()) return fail("The portable plan has no private artifact root.");
  std::error_code ec;
  const fs::path receipts = fs::canonical(canonical_plan.parent_path() / "local-runs" / std::string(run_id), ec);
  if (ec) return fail("The local SFT receipt root is unavailable.");
  // Both sides are resolved, so a receipt that is a link to somewhere else fails. For a plan at
  // /p/plan.json and run id r1, only /p/local-runs/r1/run.json is accepted.
  if (manifest->filename() != "run.json" || manifest->parent_path() != receipts) {
    return fail("The local SFT receipt escaped the selected plan root.");
  }
  return {};
}

std::string local_sft_diagnostic(std::string_view tail) {
  // Cutting by bytes can split a character, so the lossy decoding has to come after it.
  if (tail.size() > kDiagnosticTail) tail = tail.substr(tail.size() - kDiagnosticTail);
  const std::string decoded = text::from_utf8_lossy(tail);
  std::string kept;
  for (char c : decoded) {
    // Where char is signed, bytes from 0x80 up are negative, and without the cast the < 0x20 test
    // would drop them and ruin non-ASCII text. Carriage returns and escape bytes are removed; tabs
    // and line feeds stay.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f) continue;
    kept.push_back(c);
  }
  return std::string(text::truncate_chars(kept, kDiagnosticChars));
}

// Blocks its caller for the whole job. The plan and recipe are checked before anything is spawned;
// then come reading, waiting for the exit, draining what is left and judging the outcome, in that
// order.
Result<json::Value> run_local_sft(std::string_view plan_path, std::string_view run_id, const shell::Channel& channel,
                                  const CancelFlag& cancelled, milliseconds deadline) {
  std::error_code ec;
  const fs::path plan_file = fs::canonical(fs::path(std::string(text::trim(plan_path))), ec);
  if (ec) return fail("The portable training plan is unavailable.");
  const RemoteTrainingPlan plan = TQ_TRY(read_verified_plan(text::from_utf8_lossy(plan_file.string())));
  const PortableRecipe* recipe = portable_recipe(plan.recipe_id);
  if (!recipe) return fail("The portable plan names an unregistered recipe.");
  if (!recipe->mlx_local) return fail("The local MLX backend does not support this recipe yet.");

  process::Command command = bin::command("tarnquiver");
  command.args.insert(command.args.end(), {"training", "run-local-sft", "--plan", plan_file.string(), "--run-id",
                                           std::string(run_id), "--jsonl"});
  // A fine-tuning job holds the machine's accelerator for many minutes: it ends with us.
  command.die_with_parent = true;
  command.stdout_mode = process::Stdio::pipe();
  command.stderr_mode = process::Stdio::pipe();
  auto spawned = process::Child::spawn(command);
  if (!spawned) return fail(fmt::format("Could not start local SFT ({}). Repair the runtime, then try again.", spawned.error()));
  process::Child child = std::move(*spawned);
  process::Fd out = child.take_stdout();
  process::Fd err = child.take_stderr();
  // From here the child is stopped on every path that does not see it finish.
  struct Stopper {
    // A reference, so stopper must be declared after child: locals are destroyed in reverse order,
    // and child has to be alive when terminate runs.
    process::Child& child;
    bool armed = true;
    ~Stopper() {
      if (armed) child.terminate(kLocalSftKillGrace);
    }
  } stopper{child};
  if (!out) return fail("The local SFT runner omitted progress output.");
  if (!err) return fail("The local SFT runner omitted diagnostic output.");
  process::Capture diagnostics(std::move(err), kDiagnosticTail, /*keep_tail=*/true);
  process::LineReader lines(std::move(out));

  std::optional<json::Value> kept;
  std::optional<std::string> heldout_sha256;
  // Taken from the first held-out artifact in the plan. A plan without one is refused only when a
  // result arrives that needs the hash.
  for (const auto& artifact : plan.artifacts) {
    if (artifact.artifact_role == "heldout") {
      heldout_sha256 = artifact.sha256;
      break;
    }
  }
  // One line: an error ends the job; otherwise it is checked and forwarded or kept.
  const auto take = [&](const std::string& line) -> Status {
    if (text::is_blank(line)) return {};
    auto record = json::parse(line);
    if (!record) return fail("The local SFT runner returned malformed progress JSON.");
    const json::Value* type = record->is_object() ? at(*record, "/type") : nullptr;
    if (is_text(type, "phase")) {
      TQ_CHECK(validate_local_sft_phase(*record, run_id));
      channel.send(*record);
      return {};
    }
    if (is_text(type, "result")) {
      if (!record->contains("result")) return fail("The local SFT runner omitted its result.");
      if (!heldout_sha256) return fail("The portable plan omitted its held-out split.");
      TQ_CHECK(validate_local_sft_result((*record)["result"], plan, run_id, plan_file, *heldout_sha256));
      // A later valid result replaces an earlier one, so the last one reported is returned.
      kept = (*record)["result"];
      return {};
    }
    return fail("The local SFT runner returned an unknown event.");
  };

  const auto started = std::chrono::steady_clock::now();
  // Reader errors are told apart by their text, so this string and too_long must match the process
  // code's wording exactly. If silence stopped matching, the first quiet 100 ms would be taken for
  // the end of the output and reading would stop early.
  const std::string silence = process::timed_out_message(kTick);
  // A refused line is final: the tool is stopped rather than left blocked on a pipe nobody reads.
  const std::string too_long = fmt::format("line exceeds {} bytes", process::kMaxLineBytes);
  const auto refused = [] { return fail("The local SFT runner returned a progress line longer than 16 MiB."); };
  Ending ending = Ending::finished;
  for (;;) {
    // Polled before each read, and a read waits for one tick, so a cancel or a passed deadline is
    // noticed within about 100 ms even while the tool is silent. A cancel is tested first and wins
    // when both apply.
    if (cancelled->load(std::memory_order_acquire)) {
      ending = Ending::cancelled;
      break;
    }
    // The steady clock does not jump when the system time is changed, so the deadline measures
    // real elapsed time.
    if (std::chrono::steady_clock::now() - started > deadline) {
      ending = Ending::timed_out;
      break;
    }
    auto next = lines.next({}, kTick);
    if (next && !*next) break;  // the output ended
    if (!next && next.error() == too_long) return refused();
    if (!next && next.error() != silence) break;
    if (!next) {
      // The tool may have exited while a process it started still holds the pipe open, in which
      // case the end of the output might not come. Lines already written are picked up by the
      // drain further down.
      if (child.try_wait()) break;
      continue;
    }
    TQ_CHECK(take(**next));
  }
  // A tool that closed its output may still be running: it is waited for under the same rules.
  std::optional<process::ExitStatus> status;
  while (ending == Ending::finished && !(status = child.wait_for(kTick))) {
    if (cancelled->load(std::memory_order_acquire)) ending = Ending::cancelled;
    if (std::chrono::steady_clock::now() - started > deadline) ending = Ending::timed_out;
  }
  // Both returns leave stopper armed, so the child is terminated on the way out.
  if (ending == Ending::cancelled) return fail("Local SFT was cancelled. The immutable plan is still available.");
  if (ending == Ending::timed_out) {
    return fail(fmt::format("Could not finish local SFT: {}", process::timed_out_message(deadline)));
  }

  // Reaping ended whatever the tool left in its group, so what it printed can be read to the end.
  stopper.armed = false;
  // The first loop can leave with lines still unread, possibly the result itself, so they pass
  // through the same checks here. A wait of 500 ms without a line ends the drain.
  for (;;) {
    auto next = lines.next({}, milliseconds(500));
    if (!next && next.error() == too_long) return refused();
    if (!next || !*next) break;
    TQ_CHECK(take(**next));
  }
  const process::Captured tail = diagnostics.finish(milliseconds(500));
  // The exit status outranks a kept result: a tool that reported one and then failed still counts
  // as failed.
  if (!status->success()) {
    // The tool's own words as it wrote them (less control characters), line feeds included.
    return fail(fmt::format("Local SFT failed. {}", local_sft_diagnostic(tail.data)));
  }
  if (!kept) return fail("Local SFT finished without a validated evaluator receipt.");
  return std::move(*kept);
}

// The registration is declared outside the try block, so the slot is freed only after
// run_local_sft has returned and its child has been dealt with. A second start is refused until
// then, whatever its run id.
Result<json::Value> start_local_sft_training(std::string_view plan_path, std::string_view run_id,
                                             const shell::Channel& channel, milliseconds deadline) {
  if (!is_local_sft_run_id(run_id)) return fail("The local SFT run id is invalid.");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Registration registration{std::string(run_id), flag};
  if (!registration.held()) return fail("Another local SFT job is already active.");
  try {
    return run_local_sft(plan_path, run_id, channel, flag, deadline);
  } catch (const std::exception& e) {
    return fail(fmt::format("The local SFT runner stopped unexpectedly: {}", e.what()));
  }
}

// Only asks for the stop: it sets the flag and returns at once, and the job acts on it at its next
// poll. A job already past its polling can still return a result. An id that is not the active
// job's gives idle, not an error, and repeating a cancel changes nothing.
Result<json::Value> cancel_local_sft_training(std::string_view run_id) {
  if (!is_local_sft_run_id(run_id)) return fail("The local SFT run id is invalid.");
  auto& registry = local_sft_cancellations();
  std::lock_guard lock(registry.mutex);
  auto it = registry.jobs.find(std::string(run_id));
  if (it == registry.jobs.end()) return json::Value{{"run_id", run_id}, {"status", "idle"}};
  // Done under the registry lock, so the job cannot erase its entry between the lookup and the
  // store.
  it->second->store(true);
  return json::Value{{"run_id", run_id}, {"status", "cancelling"}};
}

}  // namespace tq::remote_training
