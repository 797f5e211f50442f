# Eigen for the engine. Its kernels fix the order of floating-point
# operations, so its version is part of what makes a seed's draws: every
# build takes Eigen 3.4.0.
#
# First choice: the headers of the cmeel-eigen package that pyproject.toml
# pins as a build requirement (one pure-Python wheel for every supported
# interpreter), found through the Python environment doing the build. It is
# preferred even when the system has an Eigen, so a wheel built anywhere
# carries the same Eigen. Otherwise (a plain CMake build, such as the engine
# tests, or a Python environment without it) an installed Eigen is used, and
# only if it is 3.4.0 too.
set(QUORVEL_EIGEN_VERSION 3.4.0)

set(_quorvel_cmeel "")
if(Python_EXECUTABLE)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import importlib.metadata as m; d = m.distribution('cmeel-eigen'); print(d.version + ';' + str(d.locate_file('cmeel.prefix')))"
    OUTPUT_VARIABLE _quorvel_cmeel
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _quorvel_cmeel_rc
    ERROR_QUIET)
  if(NOT _quorvel_cmeel_rc EQUAL 0)
    set(_quorvel_cmeel "")
  endif()
endif()

if(_quorvel_cmeel)
  list(GET _quorvel_cmeel 0 _quorvel_cmeel_version)
  list(GET _quorvel_cmeel 1 _quorvel_cmeel_prefix)
  # A cached Eigen3_DIR from an earlier configure would win over the search.
  unset(Eigen3_DIR CACHE)
  find_package(Eigen3 ${QUORVEL_EIGEN_VERSION} EXACT CONFIG
               PATHS "${_quorvel_cmeel_prefix}/share/eigen3/cmake" NO_DEFAULT_PATH)
  if(NOT Eigen3_FOUND)
    message(FATAL_ERROR
      "cmeel-eigen ${_quorvel_cmeel_version} in ${_quorvel_cmeel_prefix} does not hold Eigen "
      "${QUORVEL_EIGEN_VERSION}; install the version pyproject.toml pins.")
  endif()
  set(QUORVEL_EIGEN_ORIGIN "cmeel-eigen ${_quorvel_cmeel_version}")
else()
  find_package(Eigen3 ${QUORVEL_EIGEN_VERSION} EXACT CONFIG)
  if(NOT Eigen3_FOUND)
    message(FATAL_ERROR
      "Eigen ${QUORVEL_EIGEN_VERSION} not found. Build through pip, which installs the pinned "
      "cmeel-eigen build requirement, install that package into the Python environment CMake "
      "uses (-DPython_EXECUTABLE=...), or point Eigen3_DIR at an Eigen ${QUORVEL_EIGEN_VERSION}.")
  endif()
  set(QUORVEL_EIGEN_ORIGIN "installed at ${Eigen3_DIR}")
endif()
get_target_property(QUORVEL_EIGEN_INCLUDE Eigen3::Eigen INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "Eigen ${Eigen3_VERSION} (${QUORVEL_EIGEN_ORIGIN}): ${QUORVEL_EIGEN_INCLUDE}")

# Only Eigen's MPL-2.0 parts may be compiled in (LICENSE says so for the wheels).
set_property(TARGET Eigen3::Eigen APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS EIGEN_MPL2_ONLY)
