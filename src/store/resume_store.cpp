// The desktop resume store for training threads: the front-end commands that save and restore
// them across restarts.

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/time.h"
#include "store/commands.h"
#include "store/db.h"
#include "core/text.h"

namespace tq::commands {

namespace {

// Compact JSON with the keys of every object in ascending byte order.
Result<std::string> render_compact(const json::Value& value) {
  // The writer reports trouble by throwing; turning that into a failed Result lets the save
  // command pass it on through TQ_TRY like its other errors.
  try {
    return json::write(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ---- training threads ----

constexpr std::size_t kMaxThreadIdBytes = 200;
// Counted in bytes, so a title of 250 two-byte UTF-8 letters already fills it.
constexpr std::size_t kMaxThreadTitleBytes = 500;
// 4,194,304 bytes, shared by the rendered workload and flow together.
constexpr std::size_t kMaxThreadJsonBytes = 4 * 1024 * 1024;

// Used by save, get and archive alike, so an id refused by one is refused by all three. The id is
// checked but not trimmed.
Status check_thread_id(const std::string& thread_id) {
  if (thread_id.size() > kMaxThreadIdBytes || text::is_blank(thread_id)) {
    return fail("invalid training thread id");
  }
  return {};
}

// Both tests follow symbolic links; a path that cannot be examined counts as absent.
bool artifact_root_present(const std::string& root) {
  // The directory must exist and hold workload-card.json as a regular file; a directory of that
  // name does not count.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string card = (std::filesystem::path(root) / "workload-card.json").string();
  return ::stat(card.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Every check and both renderings come before the single store call, so a refused request writes
// nothing.
Result<json::Ordered> training_thread_save(Db& db, const std::string& thread_id,
                                           const std::string& title,
                                           const std::string& artifact_root,
                                           const json::Value& workload, const json::Value& flow,
                                           const std::string& status) {
  TQ_CHECK(check_thread_id(thread_id));
  if (status != "active" && status != "completed" && status != "dismissed") {
    return fail(fmt::format("invalid training thread status: {}", status));
  }
  // The length is taken before trimming, so padding counts: 499 letters with two spaces make 501
  // bytes and are refused.
  if (text::is_blank(title) || title.size() > kMaxThreadTitleBytes) {
    return fail("invalid training thread title");
  }
  if (text::is_blank(artifact_root)) return fail("training thread needs an artifact_root");
  std::string workload_json = TQ_TRY(render_compact(workload));
  std::string flow_json = TQ_TRY(render_compact(flow));
  // The sum is what counts: 3 MB of workload with 2 MB of flow fails although each would fit
  // alone. Exactly 4,194,304 bytes still passes.
  if (workload_json.size() + flow_json.size() > kMaxThreadJsonBytes) {
    return fail("training thread exceeds the 4 MB local resume limit");
  }
  TQ_CHECK(db.save_training_thread(thread_id, text::trim(title),
                                   text::trim(artifact_root), workload_json, flow_json,
                                   status));
  return json::Ordered(nullptr);
}

// An unknown id gives a JSON null, not an error, so callers can tell "not saved" from a failed
// read.
Result<json::Ordered> training_thread_get(Db& db, const std::string& thread_id) {
  TQ_CHECK(check_thread_id(thread_id));
  auto row = TQ_TRY(db.training_thread(thread_id));
  if (!row) return json::Ordered(nullptr);
  // The stored text is parsed again so that the caller gets structured values. If either document
  // does not parse, the whole command fails instead of returning half a thread.
  auto workload = json::parse(row->workload_json);
  if (!workload) return fail(fmt::format("saved training thread workload is invalid: {}", workload.error()));
  auto flow = json::parse(row->flow_json);
  if (!flow) return fail(fmt::format("saved training thread flow is invalid: {}", flow.error()));
  json::Ordered out = json::Ordered::object();
  out["thread_id"] = row->thread_id;
  out["title"] = row->title;
  out["artifact_root"] = row->artifact_root;
  // Worked out on each read, not stored, because the directory can vanish or return after the
  // thread was saved.
  out["artifact_root_present"] = artifact_root_present(row->artifact_root);
  out["workload"] = json::Ordered(*workload);
  out["flow"] = json::Ordered(*flow);
  out["status"] = row->status;
  out["created_at"] = row->created_at;
  out["updated_at"] = row->updated_at;
  return out;
}

// Only a missing limit becomes 30; an explicit 0 is passed on as 0.
Result<json::Ordered> training_threads_list(Db& db, std::optional<std::uint32_t> limit) {
  return db::to_json(TQ_TRY(db.list_training_threads(limit.value_or(30))));
}

Result<json::Ordered> training_thread_archive(Db& db, const std::string& thread_id) {
  TQ_CHECK(check_thread_id(thread_id));
  return json::Ordered(TQ_TRY(db.archive_training_thread(thread_id)));
}

}  // namespace tq::commands
