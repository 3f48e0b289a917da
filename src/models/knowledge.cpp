#include "models/knowledge.h"

#include <cstdio>
#include <cstdlib>

#include "models/dossiers_text.h"

namespace tq::knowledge {

std::string_view dossier_text() { return generated::kDossiersJson; }

std::vector<Dossier> dossiers() {
  auto list = json::read<std::vector<Dossier>>(dossier_text());
  if (!list) {
    // The document is checked by the build's own tests; reaching this is a defect of the build.
    std::fprintf(stderr, "bundled dossier JSON is valid: %s\n", list.error().c_str());
    std::abort();
  }
  return std::move(*list);
}

}  // namespace tq::knowledge

namespace tq::commands {
std::vector<knowledge::Dossier> knowledge_dossiers() { return knowledge::dossiers(); }
}  // namespace tq::commands
