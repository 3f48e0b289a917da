#include "training_runs/run_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/process/process.h"
#include "core/redact.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "core/http/url.h"
#include "models/creds.h"
#include "training_runs/capabilities.h"
#include "training_runs/existing_runs.h"
#include "training_runs/service_client.h"
#include "training_runs/spend_approval.h"

namespace tq::remote_training {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunExists =
    "This training plan already has a remote run. Open it from the existing runs instead of starting another.";
constexpr std::string_view kStartRunning = "A remote training start for this plan is already running.";

// One start per plan at a time, across windows and agents. Never destroyed: a start may still
// hold a lock while the process exits.
std::shared_ptr<std::mutex> plan_lock(const std::string& key) {
  static std::mutex* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool is_string_equal(const json::Value& object, std::string_view key, std::string_view want) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Headers that frame the request or carry someone's credentials are ours to set, never the
// service's: a presigned upload needs none of them.
bool reserved_header(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view reserved :
       {"content-length", "host", "transfer-encoding", "connection", "expect", "authorization", "cookie"}) {
    if (lower == reserved) return true;
  }
  return false;
}

// A private copy of one approved split, made right after its verification. The upload reads only
// the copy, so whatever happens to the plan's file meanwhile, the bytes that leave are the bytes
// whose hash was checked against the approval. Its folder stays locked while the copy lives, so
// that a sweep (at start-up, or by another instance) removes only the copies of starts that died.
constexpr std::string_view kCopyPrefix = "tarnquiver-upload-";
constexpr std::string_view kCopyFile = "split";

class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(Snapshot&& other) noexcept : dir_(std::exchange(other.dir_, {})), lock_(std::move(other.lock_)) {}
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot() {
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path file() const { return dir_ / kCopyFile; }

  static Result<Snapshot> take(const RemoteArtifact& artifact) {
    const std::string& role = artifact.artifact_role;
    const auto unavailable = [&] { return fail(fmt::format("The {} artifact is unavailable.", role)); };
    Snapshot snapshot;
    process::Fd out;
    // A sweep may take a folder in the moment between its making and its locking; a fresh one
    // is made then.
    for (int attempt = 0; attempt < 3 && !out; ++attempt) {
      std::error_code ec;
      const fs::path tmp = fs::temp_directory_path(ec);
      if (ec) return unavailable();
      std::string pattern = tmp.native();
      if (!pattern.ends_with('/')) pattern += '/';
      pattern += kCopyPrefix;
      pattern += "XXXXXX";
      if (!::mkdtemp(pattern.data())) return unavailable();
      snapshot.dir_ = pattern;
      snapshot.lock_ = process::Fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!snapshot.lock_ || ::flock(snapshot.lock_.get(), LOCK_EX | LOCK_NB) != 0) continue;
      out = process::Fd(::openat(snapshot.lock_.get(), std::string(kCopyFile).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!out) return unavailable();

    auto in = files::open_regular(artifact.path, files::FinalLink::refuse);
    if (!in) return unavailable();
    crypto::Sha256 hasher;
    std::uint64_t copied = 0;
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
      auto read = in->read_some(buffer.data(), buffer.size());
      if (!read) return unavailable();
      const std::size_t n = *read;
      if (n == 0) break;
      copied += n;
      // A file that grew is refused as soon as it passes its approved size.
      if (copied > artifact.size_bytes) return fail(fmt::format("The {} artifact changed before upload.", role));
      const std::string_view piece(buffer.data(), n);
      hasher.update(piece);
      if (!process::write_all(out, piece)) return unavailable();
    }
    if (copied != artifact.size_bytes || hasher.finish_hex() != artifact.sha256) {
      return fail(fmt::format("The {} artifact changed before upload.", role));
    }
    return snapshot;
  }

 private:
  fs::path dir_;
  process::Fd lock_;
};

bool is_copy_name(std::string_view name) {
  if (!name.starts_with(kCopyPrefix) || name.size() != kCopyPrefix.size() + 6) return false;
  for (char c : name.substr(kCopyPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// An upload reference may state its object's size, which must then be the split's, and its
// object's name, a text that a clean-up request and the pending record can carry.
bool reference_matches(const json::Value& upload, const RemoteArtifact& artifact) {
  auto size = upload.find("size_bytes");
  if (size != upload.end() && !(size->is_number_unsigned() && size->get<std::uint64_t>() == artifact.size_bytes)) {
    return false;
  }
  return !upload.contains("pathname") || required_string(upload, "pathname");
}

// What the creation request says of one upload: the split's digest, the service's name for the
// object and its size when the intent gave them, and nothing else.
json::Value upload_reference(const RemoteArtifact& artifact, const json::Value& upload) {
  json::Value reference{{"sha256", artifact.sha256}};
  if (upload.contains("pathname")) reference["pathname"] = upload["pathname"];
  if (upload.contains("size_bytes")) reference["size_bytes"] = artifact.size_bytes;
  return reference;
}

// Whether a copy's folder holds no more than a start puts there: nothing yet, or this user's
// one regular file. A folder of that name that holds anything else is someone else's.
bool holds_only_a_copy(int dir_fd) {
  const int fd = ::dup(dir_fd);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return false;
  }
  bool only = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (name != kCopyFile || ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      only = false;
      break;
    }
  }
  ::closedir(listing);
  return only;
}

// Sends one checked split to its presigned address.
Status upload_artifact(const RemoteArtifact& artifact, const Snapshot& snapshot, const json::Value& intent,
                       const StartLimits& limits) {
  const std::string& role = artifact.artifact_role;
  const json::Value* upload = nullptr;
  if (intent.is_object()) {
    auto it = intent.find("upload");
    if (it != intent.end() && it->is_object()) upload = &*it;
  }
  if (!is_string_equal(intent, "schema_version", kTrainProtocol) || !is_string_equal(intent, "method", "PUT") ||
      !upload || !is_string_equal(*upload, "sha256", artifact.sha256) || !reference_matches(*upload, artifact)) {
    return fail("The training service returned an invalid upload intent.");
  }
  auto presigned = intent.find("presigned_url");
  const std::string base = train_api_base().value_or("");
  if (presigned == intent.end() || !presigned->is_string() ||
      !is_allowed_upload_address(presigned->get_ref<const std::string&>(), base)) {
    return fail("The training service returned an unsafe upload URL.");
  }
  const std::string target = presigned->get<std::string>();

  http_client::Request request = http_client::Request::get(target).with_method("PUT");
  auto required = intent.find("required_headers");
  if (required != intent.end() && required->is_object()) {
    for (const auto& [name, value] : required->items()) {  // object keys come in ascending order
      if (!valid_header_name(name) || reserved_header(name)) {
        return fail("The upload intent contained an invalid header name.");
      }
      if (!value.is_string()) return fail("The upload intent contained an invalid header value.");
      request.header(name, value.get<std::string>());
    }
  }
  // The address itself authorises the upload; the storage host gets neither key nor token.
  request.secret(target);
  request.upload_file(snapshot.file(), artifact.size_bytes);

  http_client::Settings settings;
  settings.connect_timeout = kConnectLimit;
  settings.stall_timeout = limits.upload_stall;
  settings.user_agent = std::string(kTrainUserAgent);
  settings.follow_redirects = false;
  auto reply = http_client::Client(std::move(settings)).open(request);
  if (!reply) return fail(fmt::format("The {} artifact upload was interrupted.", role));
  if (!reply->ok()) {
    return fail(fmt::format("The {} artifact upload failed ({}).", role, http_client::status_text(reply->status())));
  }
  return {};
}

struct Transfer {
  std::vector<std::string> pathnames;
  json::Value uploads = json::Value::array();
};

std::vector<std::string> pathnames_of(const json::Value& uploads) {
  std::vector<std::string> out;
  for (const auto& upload : uploads) {
    auto pathname = upload.find("pathname");
    if (pathname != upload.end() && pathname->is_string()) out.push_back(pathname->get<std::string>());
  }
  return out;
}

// The creation request's id is derived from the plan, whose record carries what was approved
// (its split hash and spend ceiling), not drawn afresh: every start of one plan asks for the same
// run, so a service that keys creations on it answers a repeated request with the run it already
// made. Shaped as a version-4 UUID, the form the service takes.
std::string plan_request_id(const RemoteTrainingPlan& plan) {
  const std::string digest = files::sha256_bytes("tarnquiver-train-request:" + json::write(json::to_value(plan)));
  std::string hex = digest.substr(0, 32);
  hex[12] = '4';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The creation request, built only from the verified plan, the uploads of its splits and this
// start's own consent: nothing read from disk besides the plan reaches the service.
Result<json::Value> run_request(const RemoteTrainingPlan& plan, const json::Value& uploads, bool confirm_deployment) {
  const PortableRecipe* recipe = portable_recipe(plan.recipe_id);
  if (!recipe) return fail("The training plan names an unsupported recipe.");
  json::Value task = TQ_TRY(managed_task_payload(plan, *recipe));
  json::Value promotion{{"compare_to_frontier", plan.frontier_model.has_value()},
                        {"minimum_accuracy", plan.minimum_accuracy},
                        {"minimum_improvement_over_base", plan.minimum_improvement_over_base}};
  if (plan.frontier_model) promotion["frontier_model"] = *plan.frontier_model;
  json::Value approved = json::Value::array();
  for (const auto& artifact : plan.artifacts) approved.push_back(artifact.sha256);
  json::Value body{
      {"budget",
       {{"max_eval_examples", plan.maximum_eval_examples},
        {"max_runtime_seconds", plan.maximum_runtime_seconds},
        {"max_usd", plan.maximum_spend_usd}}},
      {"consent",
       {{"approved_artifact_sha256", approved},
        {"approved_at", files::timestamp()},
        {"deploy_for_evaluation_confirmed", confirm_deployment},
        {"train_confirmed", true},
        {"upload_confirmed", true}}},
      {"model_profile", plan.model_profile},
      {"output_model_name", plan.output_model_name},
      {"promotion", promotion},
      {"provider", "managed"},
      {"request_id", plan_request_id(plan)},
      {"schema_version", kTrainProtocol},
      {"split",
       {{"group_field", plan.group_field},
        {"heldout_rows", 0},
        {"split_hash", plan.split_hash},
        {"train_rows", 0},
        {"validation_rows", 0}}},
      {"task", task},
      {"training",
       {{"epochs", plan.epochs}, {"lora_rank", plan.lora_rank}, {"max_context_length", plan.max_context_length}}},
      {"uploads", uploads},
      {"workload_name", plan.workload_name}};
  body["split"]["train_rows"] = TQ_TRY(artifact_rows(plan, "train"));
  body["split"]["validation_rows"] = TQ_TRY(artifact_rows(plan, "validation"));
  body["split"]["heldout_rows"] = TQ_TRY(artifact_rows(plan, "heldout"));
  return body;
}

// A start whose creation answer is unknown, kept beside the plan until that answer is known. It
// says that a request of this plan may have made a run; the next start uploads the splits again
// through fresh intents and asks for the same run with a request rebuilt from the plan and its
// own consent. The uploads it lists are for whoever inspects it: anyone may have edited them,
// so no start sends or removes what it names.
constexpr std::string_view kPendingFile = "run-pending.json";
constexpr std::string_view kPendingSchema = "tarnquiver.remote_training.pending_start.v2";
// The form an earlier build wrote: the whole request; only its id is read.
constexpr std::string_view kPendingSchemaV1 = "tarnquiver.remote_training.pending_start.v1";
constexpr std::uint64_t kMaxPendingBytes = 4 << 20;

constexpr std::string_view kPendingUnreadable =
    "An earlier start of this plan is unresolved and its record is unreadable. Remove run-pending.json beside the "
    "plan only once the service shows no run for it.";
constexpr std::string_view kPendingMismatch =
    "An earlier start of this plan is unresolved and its record does not match the approved plan, so nothing was "
    "sent. Remove run-pending.json beside the plan only once the service shows no run for it.";

fs::path pending_path(const RemoteTrainingPlan& plan) { return fs::path(plan.plan_path).parent_path() / kPendingFile; }

Status write_pending(const RemoteTrainingPlan& plan, const json::Value& uploads) {
  return files::write_private_new(
      pending_path(plan),
      json::write_pretty(json::Value{
          {"request_id", plan_request_id(plan)}, {"schema_version", kPendingSchema}, {"uploads", uploads}}));
}

// Whether an earlier start of this plan is unresolved.
Result<bool> read_pending(const RemoteTrainingPlan& plan) {
  const fs::path path = pending_path(plan);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  auto bytes = files::read_regular(path, kMaxPendingBytes, files::FinalLink::refuse);
  if (!bytes) return fail(std::string(kPendingUnreadable));
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return fail(std::string(kPendingUnreadable));
  const json::Value* holder = nullptr;
  if (is_string_equal(*value, "schema_version", kPendingSchema)) {
    holder = &*value;
  } else if (is_string_equal(*value, "schema_version", kPendingSchemaV1) && value->contains("request") &&
             (*value)["request"].is_object()) {
    holder = &(*value)["request"];
  } else {
    return fail(std::string(kPendingUnreadable));
  }
  if (!is_string_equal(*holder, "request_id", plan_request_id(plan))) return fail(std::string(kPendingMismatch));
  return true;
}

void forget_pending(const RemoteTrainingPlan& plan) {
  std::error_code ignored;
  fs::remove(pending_path(plan), ignored);
}

// A run the service created but this machine cannot track would run (and bill) unseen, so it
// is cancelled at the address the service gave for it.
void cancel_untracked_run(const json::Value& created) {
  if (!created.is_object()) return;
  auto status_url = required_string(created, "status_url");
  auto token = required_string(created, "run_token");
  if (!status_url || !token) return;
  std::string base = *status_url;
  while (base.ends_with('/')) base.pop_back();
  static_cast<void>(run_api_json("POST", base + "/actions", *token, json::Value{{"action", "cancel"}}));
}

void delete_uploads(const std::vector<std::string>& pathnames) {
  if (pathnames.empty()) return;
  if (auto uploads = api_url("uploads")) {
    static_cast<void>(
        api_json("DELETE", *uploads, json::Value{{"pathnames", pathnames}, {"schema_version", kTrainProtocol}}));
  }
}

// The run named by a "request_id already used" answer: its members at the top of the answer or
// under `run` (each a text a receipt could hold), taken as a creation reply of the run.
std::optional<json::Value> run_in_conflict(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  for (const json::Value* candidate : {reply.contains("run") ? &reply["run"] : nullptr, &reply}) {
    if (!candidate || !candidate->is_object()) continue;
    json::Value run = json::Value::object();
    bool complete = true;
    for (std::string_view member : {"run_id", "status_url", "events_url", "run_token"}) {
      auto text = required_string(*candidate, member);
      if (!text) {
        complete = false;
        break;
      }
      run[std::string(member)] = std::move(*text);
    }
    if (!complete) continue;
    run["schema_version"] = kTrainProtocol;
    run["status"] = "queued";
    return run;
  }
  return std::nullopt;
}

// The receipt beside the plan, when there is one (another start may have written it meanwhile).
std::optional<RemoteTrainingRun> receipt_beside(const RemoteTrainingPlan& plan) {
  auto found = find_existing_run_for_plan(plan.plan_path);
  if (!found || !*found) return std::nullopt;
  auto run = read_run((**found)["run_manifest_path"].get<std::string>());
  if (!run) return std::nullopt;
  return std::move(*run);
}

// Whether the service shows that the run a conflict named was made for this plan's request:
// the run's own status, read with its token at its own address, carries the request's id. None
// when the service gave no answer to tell by (nothing came, nothing readable, or it failed); an
// error when the status was never asked (an address that is not the service's, no sign-in).
Result<std::optional<bool>> carries_this_request(const RemoteTrainingPlan& plan, const json::Value& named) {
  CallOutcome outcome;
  auto status = run_api_json("GET", named["status_url"].get<std::string>(), named["run_token"].get<std::string>(),
                             std::nullopt, &outcome);
  if (!status && outcome.maybe_done) return std::optional<bool>();
  if (!status && outcome.status == 0) return fail(std::move(status).error());
  return std::optional<bool>(status && is_string_equal(*status, "run_id", named["run_id"].get<std::string>()) &&
                             is_string_equal(*status, "request_id", plan_request_id(plan)));
}

// The run's name as the service gave it, fit for a message: the user's key and the run's token
// masked first, then cut.
std::string shown_run_name(const json::Value& named) {
  std::vector<std::string> secrets{named["run_token"].get<std::string>()};
  if (auto credentials = creds::resolve()) secrets.push_back(credentials->api_key);
  const std::string masked = redact::mask(named["run_id"].get<std::string>(), secrets, "[redacted]");
  return text::debug_quote(text::truncate_chars(masked, 200));
}

// The service already made the run of this request: it is never orphaned. Its receipt is
// found beside the plan, or written from the run the answer names once the service confirms
// the run is this request's (a conflict naming someone else's run must not hand this plan its
// receipt); the uploads and the pending record stay until one of the two is there.
Result<RemoteTrainingRun> adopt_existing_run(const RemoteTrainingPlan& plan, const json::Value& reply) {
  const std::optional<json::Value> named = run_in_conflict(reply);
  if (auto beside = receipt_beside(plan);
      beside && (!named || beside->run_id == (*named)["run_id"].get<std::string>())) {
    forget_pending(plan);
    return std::move(*beside);
  }
  if (!named) {
    return fail(
        "The training service already made the run of this start but did not hand it back. Its uploads and "
        "run-pending.json are kept; start again once the service can name the run.");
  }
  const Result<std::optional<bool>> asked = carries_this_request(plan, *named);
  if (!asked) {
    return fail(fmt::format(
        "The training service answered that this start's request was already used by run {}, but that run's status "
        "was not asked: {} Whether it was made for this start is unknown and no receipt was written. Its uploads "
        "and run-pending.json are kept.",
        shown_run_name(*named), asked.error()));
  }
  const std::optional<bool>& carried = *asked;
  if (!carried) {
    return fail(fmt::format(
        "The training service answered that this start's request was already used by run {}, but did not answer "
        "when asked for that run's status, so whether it was made for this start is unknown and no receipt was "
        "written. Its uploads and run-pending.json are kept; start again to ask once more.",
        shown_run_name(*named)));
  }
  if (!*carried) {
    return fail(fmt::format(
        "The training service answered that this start's request was already used by run {}, but does not show "
        "that run as made for this start, so no receipt was written. Its uploads and run-pending.json are kept.",
        shown_run_name(*named)));
  }
  auto run = persist_run(plan, *named);
  if (run) forget_pending(plan);
  return run;
}

// Sends the creation request and turns its answer into the receipt. The pending record stays
// only while the service's answer is unknown; then the uploads stay too, since a run the
// service did create needs them.
Result<RemoteTrainingRun> create_run(const RemoteTrainingPlan& plan, const json::Value& body,
                                     const std::vector<std::string>& pathnames) {
  const auto give_up = [&](std::string message, const json::Value& created) -> Result<RemoteTrainingRun> {
    cancel_untracked_run(created);
    delete_uploads(pathnames);
    forget_pending(plan);
    return fail(std::move(message));
  };
  auto runs = api_url("runs");
  if (!runs) return give_up(runs.error(), nullptr);
  CallOutcome outcome;
  auto created = api_json("POST", *runs, body, &outcome);
  if (!created) {
    // "request_id already used": the run exists, whatever the rest of the answer says.
    if (outcome.status == 409) return adopt_existing_run(plan, outcome.reply);
    if (outcome.maybe_done) return fail(created.error());
    return give_up(created.error(), nullptr);
  }
  auto run = persist_run(plan, *created);
  if (!run) return give_up(run.error(), *created);
  forget_pending(plan);
  return run;
}

// Uploads every split through a fresh intent and asks for the run. `resending`: an earlier
// start's answer was lost and its record is already in place; only this start's own uploads,
// which the service named to it, are sent or removed.
Result<RemoteTrainingRun> transfer_and_create(const RemoteTrainingPlan& plan, const PhaseSink& progress,
                                              bool confirm_deployment, const StartLimits& limits, bool resending) {
  Transfer transfer;
  // Any failure before the creation request is sent: what was uploaded is asked to be removed.
  auto step = [&]() -> Result<json::Value> {
    const std::uint64_t total = plan.artifacts.size();
    for (std::uint64_t i = 0; i < total; ++i) {
      const RemoteArtifact& artifact = plan.artifacts[i];
      TQ_CHECK(verify_remote_artifact(artifact));
      const Snapshot snapshot = TQ_TRY(Snapshot::take(artifact));
      progress("uploading", i, total, fmt::format("Uploading the approved {} split.", artifact.artifact_role));
      const std::string intents = TQ_TRY(api_url("upload-intents"));
      json::Value intent = TQ_TRY(api_json("POST", intents,
                                           json::Value{{"artifact_role", artifact.artifact_role},
                                                       {"content_type", artifact.content_type},
                                                       {"file_name", artifact.file_name},
                                                       {"schema_version", kTrainProtocol},
                                                       {"sha256", artifact.sha256},
                                                       {"size_bytes", artifact.size_bytes}}));
      TQ_CHECK(upload_artifact(artifact, snapshot, intent, limits));
      auto upload = intent.find("upload");
      if (upload == intent.end() || !upload->is_object()) {
        return fail("The training service omitted the upload reference.");
      }
      transfer.uploads.push_back(upload_reference(artifact, *upload));
      transfer.pathnames = pathnames_of(transfer.uploads);
      progress("uploading", i + 1, total, fmt::format("Uploaded the approved {} split.", artifact.artifact_role));
    }
    json::Value body = TQ_TRY(run_request(plan, transfer.uploads, confirm_deployment));
    // Recorded before it is sent: if the answer is lost, the next start asks for the same run.
    if (!resending) TQ_CHECK(write_pending(plan, transfer.uploads));
    return body;
  };
  auto body = step();
  if (!body) {
    delete_uploads(transfer.pathnames);
    return fail(body.error());
  }
  return create_run(plan, *body, transfer.pathnames);
}

}  // namespace

bool is_allowed_upload_address(std::string_view address, std::string_view api_base) {
  auto parsed = url::parse_standard(address);
  if (!parsed || !url::parse(address) || !url::is_safe_remote_address(address)) return false;
  // Plain http is for a stand-in on this machine: only a service that is itself on loopback may
  // hand out such an address, however it spells the scheme.
  return parsed->scheme != "http" || url::is_loopback(api_base);
}

std::size_t remove_stale_upload_copies() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return 0;
  std::size_t removed = 0;
  fs::directory_iterator it(temp, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_copy_name(name)) continue;
    // Only a real folder of this user, and only while no live start holds it.
    process::Fd dir(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 || !holds_only_a_copy(dir.get())) continue;
    ::unlinkat(dir.get(), std::string(kCopyFile).c_str(), 0);
    if (::rmdir(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<json::Value> managed_task_payload(const RemoteTrainingPlan& plan, const PortableRecipe& recipe) {
  if (recipe.recipe_id == "text_classification_exact_label_v1") {
    if (plan.labels.size() < 2) return fail("The classification recipe needs at least two labels.");
    return json::Value{
        {"input_field", "input"}, {"kind", "text_classification"}, {"labels", plan.labels}, {"target_field", "target"}};
  }
  if (recipe.recipe_id == "chat_sft_exact_response_v1") {
    return json::Value{{"evaluator", "exact_response"}, {"kind", "chat_sft"}, {"message_format", "openai_chat_messages"}};
  }
  if (recipe.recipe_id == "gsm8k_chat_sft_v1") {
    return json::Value{
        {"evaluator", "gsm8k_final_answer"}, {"kind", "chat_sft"}, {"message_format", "openai_chat_messages"}};
  }
  return fail("The training plan names an unsupported recipe.");
}

Result<std::uint64_t> artifact_rows(const RemoteTrainingPlan& plan, std::string_view role) {
  for (const auto& artifact : plan.artifacts) {
    if (artifact.artifact_role == role) return artifact.row_count;
  }
  return fail(fmt::format("The remote training plan omitted {}.", role));
}

Result<RemoteTrainingRun> start_remote_classification_training(const StartRequest& request, const PhaseSink& sink,
                                                                Db* db, const StartLimits& limits) {
  const PhaseSink progress = sink ? sink : [](std::string_view, std::uint64_t, std::uint64_t, std::string_view) {};
  if (!request.confirm_upload || !request.confirm_spend) {
    return fail("Confirm the exact upload and maximum spend before remote training.");
  }
  // Copies left by a start that died (killed mid-upload) go before this one makes its own.
  remove_stale_upload_copies();
  const RemoteTrainingPlan plan = TQ_TRY(read_verified_plan(request.plan_path));
  if (!(plan.maximum_spend_usd > 0)) return fail("Select cloud training to fetch and approve the live spend limit.");
  if (request.initiator == Initiator::window && !request.approval_experiment_id.empty()) {
    TQ_CHECK(experiment_lineage::verify_provider_training_spend_approval(request.approval_lineage_dir,
                                                                          request.approval_experiment_id, plan));
  }

  const fs::path plan_dir = fs::path(plan.plan_path).parent_path();
  auto lock = plan_lock(fs::weakly_canonical(plan.plan_path).string());
  std::unique_lock held(*lock, std::try_to_lock);
  if (!held) return fail(std::string(kStartRunning));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(plan_dir / "run.json", ec))) return fail(std::string(kRunExists));
  const bool pending = TQ_TRY(read_pending(plan));

  const std::string capabilities_url = TQ_TRY(api_url("capabilities"));
  const json::Value capabilities = TQ_TRY(api_json("GET", capabilities_url));
  TQ_CHECK(validate_capabilities(capabilities, plan));
  if (request.initiator == Initiator::agent) {
    if (!db) return fail("internal error: no store for the agent approval");
    TQ_CHECK(consume_agent_start_approval(*db, plan));
  }
  const std::uint64_t total = plan.artifacts.size();
  progress("preparing", 0, total, "Re-verifying the exact approved artifacts on this Mac.");

  // After an earlier start whose creation answer was lost, the same request again.
  auto run = transfer_and_create(plan, progress, request.confirm_temporary_deployment, limits, pending);
  if (!run) return fail(run.error());
  progress("queued", 1, 1, "The durable remote training workflow is queued.");
  return std::move(*run);
}

Result<RemoteTrainingRun> start_remote_training(const StartRequest& request, std::string_view approval_lineage_dir,
                                                std::string_view approval_experiment_id, const PhaseSink& progress) {
  TQ_CHECK(experiment_lineage::verify_provider_training_spend_approval(approval_lineage_dir, approval_experiment_id));
  StartRequest gated = request;
  gated.approval_lineage_dir = std::string(approval_lineage_dir);
  gated.approval_experiment_id = std::string(approval_experiment_id);
  return start_remote_classification_training(gated, progress, nullptr);
}

}  // namespace tq::remote_training
