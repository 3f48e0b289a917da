/*
 * Runs training operations for callers that have no window to report to. A compile gets a channel
 * whose page appends each parsed progress record to a mutex-guarded list, and that list is copied
 * into the reply beside the result. Separate helpers turn a URL segment back into a path and run
 * the command-line doctor as a child process, accepting its output only when the schema matches.
 */
#include "training_runs/training_api.h"

#include <exception>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/process/process.h"
#include "core/text.h"
#include "shell/bin.h"
#include "training/custom_compile.h"

namespace tq::training_api {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDoctorSchema = "tarnquiver.training.doctor.v1";
constexpr std::size_t kDoctorErrorChars = 500;

// A page with no window: every channel record lands in the shared list.
class CollectorPage final : public shell::Page {
 public:
  explicit CollectorPage(std::shared_ptr<Collected> list) : list_(std::move(list)) {}
  std::string label() const override { return "collector"; }
  bool shows_app_origin() const override { return false; }
  void reply(std::uint64_t, bool, std::string) override {}
  void channel(std::uint64_t, std::uint64_t, std::string json_text) override {
    // Parsing happens before the lock is taken, so the lock covers only the append. Text that is
    // not JSON is dropped.
    auto value = json::parse(json_text);
    if (!value) return;
    std::lock_guard lock(list_->mutex);
    list_->values.push_back(std::move(*value));
  }

 private:
  std::shared_ptr<Collected> list_;
};

}  // namespace

std::string_view default_model_profile() { return "tarnquiver/auto"; }

std::pair<shell::Channel, std::shared_ptr<Collected>> phase_collector() {
  auto list = std::make_shared<Collected>();
  // The page and the caller share ownership of the list, so the records stay readable after the
  // channel is gone.
  shell::Channel channel(std::make_shared<CollectorPage>(list), 1);
  return {std::move(channel), std::move(list)};
}

json::Value collected(const std::shared_ptr<Collected>& list) {
  // Copies under the lock, so a snapshot can be taken while the channel is still delivering.
  std::lock_guard lock(list->mutex);
  json::Value out = json::Value::array();
  for (const auto& value : list->values) out.push_back(value);
  return out;
}

Result<fs::path> decode_path_param(std::string_view segment) {
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  auto decoded = crypto::base64url_decode(segment);
  if (!decoded) return fail("path parameter must be base64url-encoded");
  if (!text::is_valid_utf8(*decoded)) return fail("path parameter must decode to UTF-8");
  const std::string_view trimmed = text::trim(*decoded);
  // System calls end a path at the first NUL, so an embedded one would make the path used differ
  // from the path checked. For a valid segment, "L3RtcA==" loses its padding and decodes to
  // "/tmp".
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return fail("path parameter decodes to an invalid path");
  }
  return fs::path(std::string(trimmed));
}

Result<json::Value> doctor_chain(std::string_view artifact_root, std::chrono::milliseconds deadline) {
  std::error_code ec;
  // canonical() fails on a missing path and otherwise gives an absolute one with links resolved,
  // so the child's working directory cannot change what it names.
  const fs::path root = fs::canonical(fs::path(std::string(text::trim(artifact_root))), ec);
  if (ec || !fs::is_directory(root, ec)) return fail("artifact_root is not an existing directory");
  process::Command command = bin::command("tarnquiver");
  command.args.insert(command.args.end(), {"training", "doctor", "--workload", root.string(), "--json"});
  process::RunOptions options;
  options.timeout = deadline;
  auto ran = process::run(std::move(command), options);
  if (!ran) return fail(fmt::format("Could not run the local training doctor: {}", ran.error()));
  // A timeout arrives as a completed run with a flag, so it is tested before the output is parsed.
  if (ran->timed_out) {
    return fail(fmt::format("Could not run the local training doctor: {}", process::timed_out_message(deadline)));
  }
  // The report decides, not the exit status: output with the expected schema is returned however
  // the tool exited. Only without such a report does stderr become the error text.
  if (auto report = json::parse(ran->out); report && report->is_object() && report->contains("schema_version") &&
                                           (*report)["schema_version"] == kDoctorSchema) {
    return std::move(*report);
  }
  const std::string err = text::from_utf8_lossy(ran->err);
  return fail(fmt::format("The local training doctor failed. {}", text::truncate_chars(err, kDoctorErrorChars)));
}

Result<json::Value> compile_plan(const CompileTrainingBody& body) {
  auto [channel, list] = phase_collector();
  Result<json::Value> result;
  // An exception from the compiler becomes an ordinary failure here, so callers handle one kind of
  // error. On either kind the collected phases are dropped; they are returned only beside a
  // result.
  try {
    result = remote_training::compile_custom_plan(
        {body.artifact_root, body.source_path, body.mapping, body.model_profile, body.output_model_name}, channel);
  } catch (const std::exception& e) {
    return fail(fmt::format("Custom training compilation stopped unexpectedly: {}", e.what()));
  }
  if (!result) return fail(std::move(result).error());
  return json::Value{{"phases", collected(list)}, {"result", std::move(*result)}};
}

}  // namespace tq::training_api
