# Builds the front end into OUT_DIR (run by the asset pipeline with cmake -P).
find_program(NPM npm REQUIRED)
if(NOT EXISTS "${FRONTEND_DIR}/node_modules")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${FRONTEND_DIR} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR}")
  endif()
endif()
file(REMOVE_RECURSE ${OUT_DIR})
execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR}
  WORKING_DIRECTORY ${FRONTEND_DIR} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "npm run build failed in ${FRONTEND_DIR}")
endif()
