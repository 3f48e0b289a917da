#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

// Model market data: publicly hosted models with their quality indices, prices and speeds, read
// from the market-data service with the user's own key and cached for 12 hours beside the store.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"

namespace tq {
class Db;
}

namespace tq::aa {

struct AaModel {
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> creator;
  std::optional<double> intelligence;
  std::optional<double> coding_index;
  std::optional<double> price_in;
  std::optional<double> price_out;
  std::optional<double> price_blended;
  std::optional<double> tok_per_sec;
  std::optional<double> ttft;
};
TQ_JSON_RECORD(AaModel, TQ_JSON_FIELD(name), TQ_JSON_FIELD(slug), TQ_JSON_FIELD(creator),
               TQ_JSON_FIELD(intelligence), TQ_JSON_FIELD(coding_index), TQ_JSON_FIELD(price_in),
               TQ_JSON_FIELD(price_out), TQ_JSON_FIELD(price_blended), TQ_JSON_FIELD(tok_per_sec),
               TQ_JSON_FIELD(ttft))

inline constexpr std::string_view kCacheFile = "aa_cache.json";
inline constexpr std::int64_t kCacheSeconds = 43200;
inline constexpr std::string_view kDefaultBaseUrl = "https://artificialanalysis.ai";

// TARNQUIVER_AA_URL when not blank (tests point it at a loopback stand-in), else the service.
std::string base_url();
// One element of the service's `data` array.
AaModel map_model(const json::Value& element);

Result<std::vector<AaModel>> models(Db& db);
std::optional<std::vector<AaModel>> read_cache(Db& db);
Status write_cache(Db& db, const std::vector<AaModel>& list);

// "Artificial Analysis · " and the service's public web site.
std::string attribution();

}  // namespace tq::aa

namespace tq::commands {
Result<std::vector<aa::AaModel>> aa_models(Db& db);
// aa_models for the server's routes and tools: in a lane of its own, since a miss of the cache
// waits on the market-data service (20 s at most); callers past its places wait in order, holding
// no thread, and leave with their caller (`leave` cancelled).
boost::asio::awaitable<Result<std::vector<aa::AaModel>>> aa_models_in_lane(std::shared_ptr<Db> db,
                                                                          const tasks::CancelToken* leave = nullptr);
}  // namespace tq::commands
