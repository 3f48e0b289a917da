# Fails when a source file under src/ includes a header of a folder above its own. Folders are
# ranked bottom to top; a folder may include its own headers and those of lower folders only.
# Run as: cmake -DSRC_DIR=<src> -P check_layers.cmake
set(TQ_LAYERS core workbook platform shell store models server runtime chat fusion training training_runs classifiers
    evals traces account app)

function(layer_rank folder out)
  list(FIND TQ_LAYERS "${folder}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SRC_DIR}" "${SRC_DIR}/*.h" "${SRC_DIR}/*.cpp")
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(folder STREQUAL source)
    continue() # main.cpp and pch.h sit above every folder
  endif()
  layer_rank("${folder}" own)
  if(own EQUAL -1)
    string(APPEND faults "${source}: folder ${folder} has no place in cmake/check_layers.cmake\n")
    continue()
  endif()
  file(STRINGS "${SRC_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^/\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^/\"]+)/.*" "\\1" target "${line}")
    layer_rank("${target}" rank)
    if(rank GREATER own)
      string(APPEND faults "${source}: includes ${target}/ from above ${folder}/\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that point up the layout:\n${faults}")
endif()
