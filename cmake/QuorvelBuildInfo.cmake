# Writes quorvel_chains/_build_info.py: the package version, the Eigen and the
# compiler this build used, read by quorvel_chains.show_versions().
if(DEFINED SKBUILD_PROJECT_VERSION)
  set(QUORVEL_BUILD_VERSION "${SKBUILD_PROJECT_VERSION}")
else()
  set(QUORVEL_BUILD_VERSION "unknown")
endif()
string(REPLACE ";" " " QUORVEL_BUILD_FP_FLAGS "${QUORVEL_FP_FLAGS}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.py.in
               ${CMAKE_CURRENT_BINARY_DIR}/quorvel_chains/_build_info.py @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel_chains/_build_info.py DESTINATION quorvel_chains)
