# pelorin_unity_build(<folder>): once the folder's CMakeLists.txt has been
# read, compiles the C++ sources of every library and program defined in it
# and below it in batches, each batch one file that includes its sources (a
# unity build: the headers they share are parsed once per batch, not once
# per source).
#
# CMake's own UNITY_BUILD names the sources by absolute path, so two
# checkouts in different folders would make different batch files and share
# nothing in the compile cache. These batches name their sources relative to
# the batch file, which lies at the same place in every build folder.
#
# Left out: generated sources and those with the source property
# PELORIN_NO_UNITY (a file whose file-local names clash with another's).
include(${CMAKE_CURRENT_LIST_DIR}/PelorinTargets.cmake)

set(PELORIN_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch; 0 compiles every source on its own")

function(pelorin_unity_build folder)
  # Deferred calls run in the folder's scope, after all of it has been read.
  cmake_language(DEFER DIRECTORY ${folder} CALL _pelorin_unity_build_here)
endfunction()

function(_pelorin_unity_build_here)
  pelorin_compiled_targets(${CMAKE_CURRENT_SOURCE_DIR} targets)
  foreach(target ${targets})
    _pelorin_unity_build_target(${target})
  endforeach()
endfunction()

function(_pelorin_unity_build_target target)
  if(NOT PELORIN_UNITY_BATCH_SIZE GREATER 0)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/unity/${target})
  set(members "")
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    # By its full path: a relative one would be read from the folder this
    # runs in, not the target's.
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(generated ${path} TARGET_DIRECTORY ${target} GENERATED)
    get_source_file_property(excluded ${path} TARGET_DIRECTORY ${target} PELORIN_NO_UNITY)
    if(generated OR excluded)
      continue()
    endif()
    list(APPEND members ${source})
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()

  set(batch_index 0)
  set(in_batch 0)
  set(content "")
  foreach(source ${members})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    file(RELATIVE_PATH relative ${batch_dir} ${path})
    string(APPEND content "#include \"${relative}\"\n")
    # Still listed (IDEs show it), no longer compiled on its own.
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL PELORIN_UNITY_BATCH_SIZE)
      _pelorin_unity_write_batch(${target} ${batch_dir} ${batch_index} "${content}")
      math(EXPR batch_index "${batch_index} + 1")
      set(in_batch 0)
      set(content "")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    _pelorin_unity_write_batch(${target} ${batch_dir} ${batch_index} "${content}")
  endif()
endfunction()

function(_pelorin_unity_write_batch target batch_dir index content)
  set(batch ${batch_dir}/batch_${index}.cpp)
  # Written only when it changes, so a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${batch} CONTENT "// Unity batch of ${target}, made by CMake.\n${content}" @ONLY)
  target_sources(${target} PRIVATE ${batch})
  # GCC would warn about every file-local type a coroutine frame holds, since
  # the included sources are not the main file.
  set_source_files_properties(${batch} TARGET_DIRECTORY ${target} PROPERTIES
                              COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
