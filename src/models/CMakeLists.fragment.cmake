# The dossier document is compiled in as a constant: its text becomes a raw string literal in a
# generated source, regenerated whenever knowledge/dossiers.json changes.
set(TQ_DOSSIERS_JSON ${PROJECT_SOURCE_DIR}/knowledge/dossiers.json)
set(TQ_DOSSIERS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/models/dossiers_text.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TQ_DOSSIERS_JSON})
file(READ ${TQ_DOSSIERS_JSON} TQ_DOSSIERS_TEXT)
if(TQ_DOSSIERS_TEXT MATCHES "\\)tqdossiers\"")
  message(FATAL_ERROR "knowledge/dossiers.json holds the raw-string delimiter")
endif()
file(CONFIGURE OUTPUT ${TQ_DOSSIERS_CPP} CONTENT
"#include \"models/dossiers_text.h\"

namespace tq::knowledge::generated {
const std::string_view kDossiersJson = R\"tqdossiers(@TQ_DOSSIERS_TEXT@)tqdossiers\";
}  // namespace tq::knowledge::generated
" @ONLY)
target_sources(tarnquiver_core PRIVATE ${TQ_DOSSIERS_CPP})
set_source_files_properties(${TQ_DOSSIERS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
