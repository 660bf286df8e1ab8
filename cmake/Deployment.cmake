# Deployment data compiled into the agent. Each is a cache variable so that a release build can
# point at its own region without touching the sources.
set(OSTREL_DEFAULT_REGION "eur1" CACHE STRING "Region used when the configuration names none (3 letters and a digit)")
# Build trees configured before the region form was settled cached "eu-1", which no region can
# match; move them to the default.
if(OSTREL_DEFAULT_REGION STREQUAL "eu-1")
  set(OSTREL_DEFAULT_REGION "eur1" CACHE STRING "Region used when the configuration names none (3 letters and a digit)" FORCE)
endif()
string(TOLOWER "${OSTREL_DEFAULT_REGION}" OSTREL_DEFAULT_REGION_LOWER)
if(NOT OSTREL_DEFAULT_REGION_LOWER MATCHES "^[a-z][a-z][a-z][0-9]$")
  message(FATAL_ERROR "OSTREL_DEFAULT_REGION must be three letters followed by one digit, not '${OSTREL_DEFAULT_REGION}'")
endif()
set(OSTREL_DEFAULT_API_URL "https://app.ostrel.example/api" CACHE STRING
    "API base URL of the default region")
set(OSTREL_DEFAULT_INTAKE_BATCH_URL "https://intake.ostrel.example/batch" CACHE STRING
    "Intake batch URL of the default region")
# "{region}" is replaced by the region slug for regions missing from the table.
set(OSTREL_FALLBACK_API_URL_PATTERN "https://app.{region}.ostrel.example/api" CACHE STRING
    "API base URL of a region missing from the table")
set(OSTREL_FALLBACK_INTAKE_URL_PATTERN "https://intake.{region}.ostrel.example/api/v1/intake-http/batch" CACHE STRING
    "Intake batch URL of a region missing from the table")
set(OSTREL_REGION_TABLE_FILE "" CACHE FILEPATH "YAML region table to compile in; empty uses the built-in table")
set(OSTREL_SERVER_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "PEM public key (RSA, 4096 bits) that releases are signed for; empty: a development key pair made in the build directory")

set(ostrel_builtin_region_table [=[
regions:
  - slug: eur1
    name: Europe 1
    endpoints:
      api:
        url: https://app.ostrel.example/api
      http_intake:
        url: https://intake.ostrel.example
  - slug: eur2
    name: Europe 2
    endpoints:
      api:
        url: https://app.eur2.ostrel.example/api
      http_intake:
        url: https://intake.eur2.ostrel.example
  - slug: usa1
    name: United States 1
    endpoints:
      api:
        url: https://app.usa1.ostrel.example/api
      http_intake:
        url: https://intake.usa1.ostrel.example
]=])
if(OSTREL_REGION_TABLE_FILE)
  file(READ "${OSTREL_REGION_TABLE_FILE}" OSTREL_REGION_TABLE_TEXT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_REGION_TABLE_FILE}")
else()
  set(OSTREL_REGION_TABLE_TEXT "${ostrel_builtin_region_table}")
endif()
# The update-signing key. A release build names the real public key; its private half never comes
# near a build machine. Any other build makes its own pair once, in the build directory only (never
# in the sources, never installed), so that the tests and ostrel-devserver can sign releases this
# build accepts: OSTREL_DEV_SIGNING_KEY names its private key, and is empty for a release build.
find_program(OSTREL_OPENSSL_PROGRAM openssl REQUIRED)
if(OSTREL_SERVER_PUBLIC_KEY_FILE)
  set(ostrel_public_key_file "${OSTREL_SERVER_PUBLIC_KEY_FILE}")
  set(OSTREL_DEV_SIGNING_KEY "")
else()
  set(ostrel_dev_key_dir "${CMAKE_BINARY_DIR}/update-signing")
  set(OSTREL_DEV_SIGNING_KEY "${ostrel_dev_key_dir}/private.pem")
  set(ostrel_public_key_file "${ostrel_dev_key_dir}/public.pem")
  if(NOT EXISTS "${OSTREL_DEV_SIGNING_KEY}" OR NOT EXISTS "${ostrel_public_key_file}")
    message(STATUS "Making the development update-signing key pair in ${ostrel_dev_key_dir}")
    file(MAKE_DIRECTORY "${ostrel_dev_key_dir}")
    file(CHMOD "${ostrel_dev_key_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(
      COMMAND "${OSTREL_OPENSSL_PROGRAM}" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096
              -out "${OSTREL_DEV_SIGNING_KEY}.tmp"
      RESULT_VARIABLE ostrel_rc ERROR_VARIABLE ostrel_err OUTPUT_QUIET)
    if(NOT ostrel_rc EQUAL 0)
      message(FATAL_ERROR "openssl could not make the development signing key: ${ostrel_err}")
    endif()
    file(CHMOD "${OSTREL_DEV_SIGNING_KEY}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(
      COMMAND "${OSTREL_OPENSSL_PROGRAM}" pkey -in "${OSTREL_DEV_SIGNING_KEY}.tmp" -pubout
              -out "${ostrel_public_key_file}"
      RESULT_VARIABLE ostrel_rc ERROR_VARIABLE ostrel_err OUTPUT_QUIET)
    if(NOT ostrel_rc EQUAL 0)
      message(FATAL_ERROR "openssl could not write the development public key: ${ostrel_err}")
    endif()
    # Renamed last, so that an interrupted run leaves no private key without its public half.
    file(RENAME "${OSTREL_DEV_SIGNING_KEY}.tmp" "${OSTREL_DEV_SIGNING_KEY}")
  endif()
endif()
# The agent accepts no other kind of key: refuse the build rather than ship one that verifies
# nothing.
execute_process(
  COMMAND "${OSTREL_OPENSSL_PROGRAM}" pkey -pubin -in "${ostrel_public_key_file}" -noout -text
  RESULT_VARIABLE ostrel_rc OUTPUT_VARIABLE ostrel_key_text ERROR_VARIABLE ostrel_err)
if(NOT ostrel_rc EQUAL 0 OR NOT ostrel_key_text MATCHES "Public-Key: \\(4096 bit\\)" OR
   NOT ostrel_key_text MATCHES "Modulus:")
  message(FATAL_ERROR "${ostrel_public_key_file} must hold the PEM public key of a 4096-bit RSA key ${ostrel_err}")
endif()
file(READ "${ostrel_public_key_file}" OSTREL_SERVER_PUBLIC_KEY_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ostrel_public_key_file}")
# The texts go into raw string literals; file(CONFIGURE) rewrites the source only when it changes.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/src/generated/deployment.cc @ONLY CONTENT [=[
// Generated at configure time from cmake/Deployment.cmake.
#include <string_view>
namespace ostrel::generated {
extern const std::string_view kDefaultRegion;
extern const std::string_view kDefaultAPIURL;
extern const std::string_view kDefaultIntakeBatchURL;
extern const std::string_view kFallbackAPIURLPattern;
extern const std::string_view kFallbackIntakeURLPattern;
extern const std::string_view kRegionTable;
extern const std::string_view kServerPublicKey;
const std::string_view kDefaultRegion = R"ostrel(@OSTREL_DEFAULT_REGION_LOWER@)ostrel";
const std::string_view kDefaultAPIURL = R"ostrel(@OSTREL_DEFAULT_API_URL@)ostrel";
const std::string_view kDefaultIntakeBatchURL = R"ostrel(@OSTREL_DEFAULT_INTAKE_BATCH_URL@)ostrel";
const std::string_view kFallbackAPIURLPattern = R"ostrel(@OSTREL_FALLBACK_API_URL_PATTERN@)ostrel";
const std::string_view kFallbackIntakeURLPattern = R"ostrel(@OSTREL_FALLBACK_INTAKE_URL_PATTERN@)ostrel";
const std::string_view kRegionTable = R"ostrel(@OSTREL_REGION_TABLE_TEXT@)ostrel";
const std::string_view kServerPublicKey = R"ostrel(@OSTREL_SERVER_PUBLIC_KEY_TEXT@)ostrel";
}  // namespace ostrel::generated
]=])
add_library(ostrel_deployment STATIC ${CMAKE_BINARY_DIR}/src/generated/deployment.cc)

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
