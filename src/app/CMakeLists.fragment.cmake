# The asset pipeline: every file of the front end's build output, brotli-compressed by a host
# program into a generated table that is compiled into tarnquiver_core.
add_executable(tq_embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(tq_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(TQ_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/app/embedded_assets.cpp)
if(EXISTS ${PROJECT_SOURCE_DIR}/frontend/package.json)
  set(TQ_FRONTEND_DIST ${PROJECT_BINARY_DIR}/frontend-dist)
  set(TQ_FRONTEND_STAMP ${PROJECT_BINARY_DIR}/frontend-dist.stamp)
  file(GLOB_RECURSE TQ_FRONTEND_SOURCES CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/frontend/src/*
    ${PROJECT_SOURCE_DIR}/frontend/public/*
    ${PROJECT_SOURCE_DIR}/frontend/*.html
    ${PROJECT_SOURCE_DIR}/frontend/*.json
    ${PROJECT_SOURCE_DIR}/frontend/*.ts)
  add_custom_command(OUTPUT ${TQ_FRONTEND_STAMP}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${PROJECT_SOURCE_DIR}/frontend
            -DOUT_DIR=${TQ_FRONTEND_DIST} -P ${CMAKE_CURRENT_LIST_DIR}/frontend_build.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${TQ_FRONTEND_STAMP}
    DEPENDS ${TQ_FRONTEND_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/frontend_build.cmake
    COMMENT "Building the front end"
    VERBATIM)
  set(TQ_ASSET_DEPENDS ${TQ_FRONTEND_STAMP})
else()
  set(TQ_FRONTEND_DIST ${PROJECT_SOURCE_DIR}/resources/frontend-placeholder)
  file(GLOB_RECURSE TQ_ASSET_DEPENDS CONFIGURE_DEPENDS ${TQ_FRONTEND_DIST}/*)
endif()

add_custom_command(OUTPUT ${TQ_ASSETS_CPP}
  COMMAND tq_embed_assets ${TQ_FRONTEND_DIST} ${TQ_ASSETS_CPP}
  DEPENDS tq_embed_assets ${TQ_ASSET_DEPENDS}
  COMMENT "Embedding the front end"
  VERBATIM)
target_sources(tarnquiver_core PRIVATE ${TQ_ASSETS_CPP})
set_source_files_properties(${TQ_ASSETS_CPP} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
# Tests compare the embedded table with the files it was made from.
set(TQ_FRONTEND_DIST ${TQ_FRONTEND_DIST} CACHE INTERNAL "the embedded front end's source directory")
