#pragma once

// Built-in model dossiers: short public notes on model families the system can route to,
// compiled into the program from knowledge/dossiers.json.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace tq::knowledge {

struct Dossier {
  std::string id;
  std::string title;
  std::optional<std::string> provider;
  std::optional<std::string> family;
  std::vector<std::string> sizes;
  std::vector<std::string> strong_at;
  std::vector<std::string> weak_at;
  std::optional<std::string> last_pricing_check;
  std::string excerpt;
  std::string source;
  bool private_ = false;
};
TQ_JSON_RECORD(Dossier, TQ_JSON_FIELD(id), TQ_JSON_FIELD(title), TQ_JSON_FIELD(provider),
               TQ_JSON_FIELD(family), TQ_JSON_FIELD(sizes), TQ_JSON_FIELD(strong_at),
               TQ_JSON_FIELD(weak_at), TQ_JSON_FIELD(last_pricing_check), TQ_JSON_FIELD(excerpt),
               TQ_JSON_FIELD(source), TQ_JSON_KEY(private_, "private"))

// The document as compiled in.
std::string_view dossier_text();
// Every dossier, in document order; parsed anew on each call.
std::vector<Dossier> dossiers();

}  // namespace tq::knowledge

namespace tq::commands {
std::vector<knowledge::Dossier> knowledge_dossiers();
}  // namespace tq::commands
