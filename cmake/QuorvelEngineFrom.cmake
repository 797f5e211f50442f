# The engine libraries of another build tree, for the engine tests and for
# a module built for another interpreter (see QUORVEL_ENGINE_FROM in
# CMakeLists.txt).
#
# Every build of the engine records a digest of the engine's sources in its
# tree. A tree is used only when that digest, its compiler, its build type
# and its compiler flags are this build's: the tests are compiled from these
# headers, and an engine compiled from other ones would break them in ways
# no test names.

# The record of an engine build: a digest of the engine's sources and
# headers (and the adapters', which the engine tests also link) and of the
# CMake files that set their flags, from their contents and their paths in
# the source tree, so that the same files anywhere give the same digest;
# then the compiler, the build type, the flags, the sanitizers and the Eigen.
function(quorvel_engine_record out_var source_dir compiler build_type flags sanitize eigen)
  # Only the top CMakeLists.txt: a recursive pattern for it would also match
  # those in virtual environments and build trees inside the source tree.
  file(GLOB _build_files RELATIVE "${source_dir}" "${source_dir}/cmake/*.cmake")
  file(GLOB_RECURSE _files RELATIVE "${source_dir}"
       "${source_dir}/src/misc/*.cpp" "${source_dir}/src/misc/*.hpp"
       "${source_dir}/src/stats/*.cpp" "${source_dir}/src/stats/*.hpp"
       "${source_dir}/src/mcmc/*.cpp" "${source_dir}/src/mcmc/*.hpp"
       "${source_dir}/src/quorvel/adapters.cpp" "${source_dir}/src/quorvel/adapters.hpp")
  list(APPEND _files CMakeLists.txt ${_build_files})
  list(SORT _files)
  set(_listing "")
  foreach(_file IN LISTS _files)
    file(SHA256 "${source_dir}/${_file}" _hash)
    string(APPEND _listing "${_file} ${_hash}\n")
  endforeach()
  string(SHA256 _digest "${_listing}")
  set(${out_var}
      "sources ${_digest}\ncompiler ${compiler}\nbuild type ${build_type}\nflags ${flags}\nsanitize ${sanitize}\neigen ${eigen}\n"
      PARENT_SCOPE)
endfunction()

# `cmake -P` of this file, after each build of the engine libraries, writes
# their tree's record: then it describes the sources they were compiled from,
# even when those changed after CMake last ran.
if(CMAKE_SCRIPT_MODE_FILE)
  quorvel_engine_record(_record "${QUORVEL_SOURCE_DIR}" "${QUORVEL_COMPILER}"
                        "${QUORVEL_BUILD_TYPE}" "${QUORVEL_CXX_FLAGS}" "${QUORVEL_SANITIZE}"
                        "${QUORVEL_EIGEN}")
  file(WRITE "${QUORVEL_RECORD}" "${_record}")
  return()
endif()

# This build's record.
macro(_quorvel_this_record out_var)
  quorvel_engine_record(${out_var} "${PROJECT_SOURCE_DIR}"
                        "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
                        "${CMAKE_BUILD_TYPE}" "${CMAKE_CXX_FLAGS}" "${QUORVEL_SANITIZE}"
                        "${Eigen3_VERSION} (${QUORVEL_EIGEN_ORIGIN})")
endmacro()

# Has each of the given engine libraries write its tree's record when built.
function(quorvel_record_engine_builds)
  foreach(_lib IN LISTS ARGN)
    add_custom_command(TARGET ${_lib} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" "-DQUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
              "-DQUORVEL_COMPILER=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
              "-DQUORVEL_BUILD_TYPE=${CMAKE_BUILD_TYPE}" "-DQUORVEL_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
              "-DQUORVEL_SANITIZE=${QUORVEL_SANITIZE}"
              "-DQUORVEL_EIGEN=${Eigen3_VERSION} (${QUORVEL_EIGEN_ORIGIN})"
              "-DQUORVEL_RECORD=${CMAKE_BINARY_DIR}/quorvel_engine_build.txt"
              -P "${PROJECT_SOURCE_DIR}/cmake/QuorvelEngineFrom.cmake"
      VERBATIM)
  endforeach()
endfunction()

# quorvel_engine and quorvel_adapters as imported libraries of `tree`, with
# the usage requirements the compiled targets have.
function(quorvel_import_engine tree)
  if(QUORVEL_SANITIZE)
    message(FATAL_ERROR
      "QUORVEL_ENGINE_FROM cannot serve a sanitized build, which compiles its own "
      "sanitized engine: configure without one of them.")
  endif()
  set(_record_file "${tree}/quorvel_engine_build.txt")
  if(NOT EXISTS "${_record_file}")
    message(FATAL_ERROR
      "QUORVEL_ENGINE_FROM=${tree} holds no engine build (no ${_record_file}).")
  endif()
  file(READ "${_record_file}" _theirs)
  _quorvel_this_record(_ours)
  if(NOT _theirs STREQUAL _ours)
    message(FATAL_ERROR
      "QUORVEL_ENGINE_FROM=${tree} was built from other engine sources or with another "
      "compiler, other flags or another Eigen.\nThat tree:\n${_theirs}This build:\n${_ours}"
      "Configure without QUORVEL_ENGINE_FROM to compile the engine here.")
  endif()
  # Each archive is an imported library; quorvel_engine and quorvel_adapters
  # are plain interface libraries over them, so that the engine's headers
  # stay ordinary include directories (an imported target's would be system
  # ones, and warnings in the engine's templates would go unseen).
  foreach(_lib IN ITEMS quorvel_engine quorvel_adapters)
    set(_path "${tree}/lib${_lib}.a")
    if(NOT EXISTS "${_path}")
      message(FATAL_ERROR "QUORVEL_ENGINE_FROM=${tree} holds no ${_path}.")
    endif()
    add_library(${_lib}_archive STATIC IMPORTED GLOBAL)
    set_target_properties(${_lib}_archive PROPERTIES IMPORTED_LOCATION "${_path}")
    add_library(${_lib} INTERFACE)
  endforeach()
  target_include_directories(quorvel_engine INTERFACE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(quorvel_engine INTERFACE quorvel_engine_archive Eigen3::Eigen)
  target_compile_options(quorvel_engine INTERFACE ${QUORVEL_FP_FLAGS})
  target_link_libraries(quorvel_adapters INTERFACE quorvel_adapters_archive quorvel_engine)
  message(STATUS "Engine libraries from ${tree}")
endfunction()
