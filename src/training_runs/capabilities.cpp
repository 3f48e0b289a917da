/*
 * Decides whether the training service's capability document can be relied on. One path fetches
 * the document for a signed-in user and narrows it to the managed provider; the other holds a
 * document against a plan's profile, budget and artifact sizes. Both go through the same small
 * lookups, which treat a missing key or a wrong type as no match, so a malformed document ends in
 * a refusal.
 */
#include "training_runs/capabilities.h"

#include "models/creds.h"
#include "training_runs/service_client.h"

namespace tq::remote_training {
namespace {

// Labels the answer built here; the service's own document inside it is held to kTrainProtocol
// instead.
constexpr std::string_view kCapabilitiesSchema = "tarnquiver.remote_training.capabilities.v1";

bool is_string_equal(const json::Value& object, std::string_view key, std::string_view want) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// A missing or non-boolean key fails for either value of want, so asking for false is not the
// opposite of asking for true.
bool is_bool(const json::Value& object, std::string_view key, bool want) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>() == want;
}

// The first provider whose id is "managed"; later ones never count.
const json::Value* managed_provider(const json::Value& document) {
  if (!document.is_object()) return nullptr;
  auto providers = document.find("providers");
  if (providers == document.end() || !providers->is_array()) return nullptr;
  for (const auto& provider : *providers) {
    if (is_string_equal(provider, "id", "managed")) return &provider;
  }
  return nullptr;
}

// Does not check that the document is an object: the caller has by then matched its
// schema_version, which only an object can pass.
const json::Value* limit(const json::Value& document, std::string_view key) {
  auto limits = document.find("limits");
  if (limits == document.end() || !limits->is_object()) return nullptr;
  auto it = limits->find(key);
  return it == limits->end() ? nullptr : &*it;
}

}  // namespace

Result<json::Value> managed_capabilities(json::Value document) {
  if (!is_string_equal(document, "schema_version", kTrainProtocol)) {
    return fail("The remote training service returned an unsupported capability contract.");
  }
  const json::Value* provider = managed_provider(document);
  if (!provider || !is_bool(*provider, "enabled", true)) {
    return fail("The real managed training provider is unavailable.");
  }
  // Copied out before the assignment below, because provider points into the very array that is
  // replaced.
  json::Value only = json::Value::array({*provider});
  document["providers"] = std::move(only);
  return document;
}

Status validate_capabilities(const json::Value& document, const RemoteTrainingPlan& plan) {
  const json::Value* privacy = nullptr;
  if (document.is_object()) {
    auto it = document.find("privacy");
    if (it != document.end()) privacy = &*it;
  }
  // A service that leaves out "raw_rows_in_telemetry" is refused just as one that sets it to true.
  if (!is_string_equal(document, "schema_version", kTrainProtocol) || !privacy ||
      !is_bool(*privacy, "private_uploads", true) || !is_bool(*privacy, "raw_rows_in_telemetry", false)) {
    return fail("The remote training service did not confirm its privacy contract.");
  }
  const json::Value* provider = managed_provider(document);
  if (!provider) return fail("The planned remote training provider is unavailable.");
  // Stays false for a disabled provider too, which is therefore refused with the profile message.
  bool profile = false;
  if (is_bool(*provider, "enabled", true)) {
    auto profiles = provider->find("model_profiles");
    if (profiles != provider->end() && profiles->is_array()) {
      for (const auto& entry : *profiles) profile = profile || is_string_equal(entry, "id", plan.model_profile);
    }
  }
  if (!profile) return fail("The planned Tarnquiver training profile is unavailable.");
  const json::Value* budget = limit(document, "max_budget_usd");
  // A missing or non-numeric limit counts as 0, which refuses a plan with any positive spend. A
  // plan equal to the limit passes.
  const double max_budget = budget && budget->is_number() ? budget->get<double>() : 0.0;
  if (max_budget < plan.maximum_spend_usd) return fail("The approved budget exceeds the current service limit.");
  const json::Value* upload = limit(document, "max_upload_bytes");
  // Only a JSON integer counts: 157286400.0 is refused although its value would fit.
  std::uint64_t max_upload = 0;
  if (upload && upload->is_number_unsigned()) {
    // The signed branch below tests for a positive value before its cast: -1 would otherwise
    // become the largest 64-bit number and let every artifact through.
    max_upload = upload->get<std::uint64_t>();
  } else if (upload && upload->is_number_integer() && upload->get<std::int64_t>() > 0) {
    max_upload = static_cast<std::uint64_t>(upload->get<std::int64_t>());
  }
  // Starts false without a usable limit, so even a plan with no artifacts is refused then. Sizes
  // are compared one by one, not summed: under a limit of 100 bytes, two artifacts of 80 pass.
  bool fits = max_upload > 0;
  for (const auto& artifact : plan.artifacts) fits = fits && artifact.size_bytes <= max_upload;
  if (!fits) return fail("A prepared artifact exceeds the current service upload limit.");
  return {};
}

Result<json::Value> remote_training_capabilities() {
  // Being signed out is a normal answer with a reason to show, not an error; failures after this
  // point are returned as errors.
  if (!creds::resolve()) {
    return json::Value{{"enabled", false},
                       {"reason", "Sign in to Tarnquiver to use private remote training."},
                       {"schema_version", kCapabilitiesSchema}};
  }
  const std::string url = TQ_TRY(api_url("capabilities"));
  json::Value document = TQ_TRY(api_json("GET", url));
  json::Value narrowed = TQ_TRY(managed_capabilities(std::move(document)));
  return json::Value{{"capabilities", std::move(narrowed)}, {"enabled", true}, {"schema_version", kCapabilitiesSchema}};
}

}  // namespace tq::remote_training
