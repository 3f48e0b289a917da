#pragma once

// The dossier document, generated at configure time from knowledge/dossiers.json.

#include <string_view>

namespace tq::knowledge::generated {
extern const std::string_view kDossiersJson;
}  // namespace tq::knowledge::generated
