# Deployment data compiled into the agent. Each is a cache variable so that a release build can
# point at its own region without touching the sources.
set(OSTREL_DEFAULT_REGION "eu-1" CACHE STRING "Region used when the configuration names none")

# AgentVersion is "v<project version>+<git revision>", refreshed on every build so that an
# incremental build never reports a stale revision.
add_custom_target(ostrel_version_stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${CMAKE_BINARY_DIR}/src/generated/version.cc
          -DPROJECT_VERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/src/generated/version.cc
  COMMENT "Stamping the agent version")
add_library(ostrel_version STATIC ${CMAKE_BINARY_DIR}/src/generated/version.cc)
add_dependencies(ostrel_version ostrel_version_stamp)
