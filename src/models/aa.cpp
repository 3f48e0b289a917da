/*
 * Supplies the market-data model list, from a cache file beside the store when that is fresh and
 * from the service otherwise. models drives the path: read the key, try read_cache, fetch and
 * parse the answer, turn each element into an AaModel with map_model, then call write_cache.
 * Optional fields missing from an element stay empty rather than causing errors. aa_models_in_lane
 * runs the same blocking path as a job in a lane of its own, for callers that are coroutines.
 */
#include "models/aa.h"

#include "core/admission.h"
#include "shell/tool_calls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"
#include "core/http/http_client.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "core/http/url.h"
#include "core/time.h"
#include "store/db.h"

namespace tq::aa {

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

// A clock set before 1970 gives 0, because read_cache converts the result to unsigned, where a
// negative value would turn into a huge one.
std::int64_t now_seconds() {
  const std::int64_t s = time::unix_seconds(time::now());
  return s < 0 ? 0 : s;
}

// A non-object, a missing key and a value of another type all give nullopt, so one odd field does
// not cost the whole element.
std::optional<std::string> member_string(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> member_number(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Returns a reference into obj, or to a shared null value when there is nothing to refer to; the
// lookups above accept that null, so nested reads need no checks. obj must outlive the result.
const json::Value& member_object(const json::Value& obj, const char* key) {
  static const json::Value kNone;
  if (!obj.is_object()) return kNone;
  const auto it = obj.find(key);
  return it == obj.end() ? kNone : *it;
}

std::filesystem::path cache_path(Db& db) { return db.data_dir() / kCacheFile; }

}  // namespace

std::string base_url() {
  if (const char* v = std::getenv("TARNQUIVER_AA_URL")) {
    if (text::is_valid_utf8(v) && !text::trim(v).empty()) return v;
  }
  return std::string(kDefaultBaseUrl);
}

std::string attribution() { return fmt::format("Artificial Analysis · {}", kDefaultBaseUrl); }

AaModel map_model(const json::Value& e) {
  AaModel m;
  m.name = member_string(e, "name").value_or("");
  m.slug = member_string(e, "slug");
  m.creator = member_string(member_object(e, "model_creator"), "name");
  const auto& evaluations = member_object(e, "evaluations");
  m.intelligence = member_number(evaluations, "artificial_analysis_intelligence_index");
  m.coding_index = member_number(evaluations, "artificial_analysis_coding_index");
  const auto& pricing = member_object(e, "pricing");
  m.price_in = member_number(pricing, "price_1m_input_tokens");
  m.price_out = member_number(pricing, "price_1m_output_tokens");
  m.price_blended = member_number(pricing, "price_1m_blended_3_to_1");
  m.tok_per_sec = member_number(e, "median_output_tokens_per_second");
  m.ttft = member_number(e, "median_time_to_first_token_seconds");
  return m;
}

// The cache file, read as a record straight from its text: the list can be large, and a tree
// of it would only be read once more into the records.
struct CacheFile {
  std::uint64_t cached_at = 0;
  std::vector<AaModel> data;
};
[[maybe_unused]] inline auto tq_json_record(const CacheFile*) {
  using Self = CacheFile;
  return json::record<CacheFile>("CacheFile", TQ_JSON_FIELD(cached_at), TQ_JSON_FIELD(data)).object_only();
}

// An unreadable, malformed or stale file counts as a miss, which sends models to the service.
std::optional<std::vector<AaModel>> read_cache(Db& db) {
  auto text = files::read_regular(cache_path(db), files::kMaxRecordBytes, files::FinalLink::refuse);
  if (!text) return std::nullopt;
  auto doc = json::read<CacheFile>(*text);
  if (!doc) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(now_seconds());
  // A cached_at in the future counts as age 0; plain unsigned subtraction would wrap, so 1000
  // against a now of 900 would seem ancient.
  const std::uint64_t age = doc->cached_at > now ? 0 : now - doc->cached_at;
  // An age of exactly 43200 seconds is still fresh; 43201 is not.
  if (age > static_cast<std::uint64_t>(kCacheSeconds)) return std::nullopt;
  return std::move(doc->data);
}

// The keys must match the fields of CacheFile, or read_cache could not find its values again.
Status write_cache(Db& db, const std::vector<AaModel>& list) {
  json::Value doc = json::Value::object();
  doc["cached_at"] = now_seconds();
  doc["data"] = json::to_value(list);
  const std::string text = json::write(doc);
  return files::replace_private_file(cache_path(db), text);
}

Result<std::vector<AaModel>> models(Db& db) {
  const auto key = db.setting_get("aa_api_key");
  // Without a key the list is empty and the cache is not consulted, so removing the key hides
  // cached data too.
  if (!key) return std::vector<AaModel>{};
  if (auto cached = read_cache(db)) return std::move(*cached);

  // The key goes only where the credential rule admits.
  std::string base = TQ_TRY(url::credential_address(base_url(), "the market data address", "TARNQUIVER_AA_URL"));
  while (base.ends_with('/')) base.pop_back();
  http_client::Settings settings;
  settings.total_timeout = kTimeout;
  // A redirect would carry the key's header to an address the rule never saw.
  settings.follow_redirects = false;
  const http_client::Client client(settings);
  auto request = http_client::Request::get(base + "/api/v2/data/llms/models");
  request.header("x-api-key", *key).secret(*key);
  auto stream = client.open(request);
  if (!stream) return fail(fmt::format("AA request failed: {}", stream.error()));
  if (!stream->ok()) return fail(fmt::format("AA returned {}", http_client::status_text(stream->status())));
  const std::string body = TQ_TRY(stream->read_all());
  const json::Value answer = TQ_TRY(json::parse(body));

  std::vector<AaModel> list;
  if (answer.is_object()) {
    const auto data = answer.find("data");
    if (data != answer.end() && data->is_array()) {
      list.reserve(data->size());
      for (const auto& element : *data) list.push_back(map_model(element));
    }
  }
  // A list that cannot be stored fails the call, so a freshly fetched list is returned only after
  // the cache write succeeded.
  TQ_CHECK(write_cache(db, list));
  return list;
}

}  // namespace tq::aa

namespace tq::commands {
Result<std::vector<aa::AaModel>> aa_models(Db& db) { return aa::models(db); }
}  // namespace tq::commands

namespace tq::commands {

boost::asio::awaitable<Result<std::vector<aa::AaModel>>> aa_models_in_lane(std::shared_ptr<Db> db,
                                                                          const tasks::CancelToken* leave) {
  // Never destroyed, like the runtime it draws on.
  static auto* lane = new admission::Lane(tasks::Runtime::global(), "market data", 2);
  // The job holds its own share of the Db, which keeps the store alive even if the waiting caller
  // has left.
  auto job = [db = std::move(db)] { return aa_models(*db); };
  auto done = co_await bin::lane_call(*lane, std::chrono::seconds(45), std::move(job), leave);
  // Two failures are told apart: the lane's own, reduced here to its message, and the one
  // aa_models returned, passed on inside *done.
  if (!done) co_return fail(std::move(done).error().message);
  co_return std::move(*done);
}

}  // namespace tq::commands
