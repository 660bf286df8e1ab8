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
    "PEM public key that signs updates; empty uses the built-in key")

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
set(ostrel_builtin_server_public_key [=[
-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAmyYxGVyoEgAU+MiXrupd
ssyVfJZp+tWCZGMNdtrMuMqScxLmMwplT4dG1LXgMtm4kOAAGony8B8Fni6KGRHY
vzkIKELNjdIpK3wnlE+GkbZbQ5siAt1s9XwkkRKfYxMHxie1H1MwmhVvwndX7Pm4
LmokQwg/ajfJM3D1m/joB1cNpgaxA7u6N5yxXjvpAUAkzy7BCBpIcArCzODhBEAZ
xJxuExD40L95YEPJVbCox5uMw3qcXUJchgk+QmE+4vEKGnHvn1UtHs6B+HI3zq5t
atmPC+OsIQV7mpclZOg+TcAMYnn5LshKR6FLNm5Rwqh3PjDQ2JWMgA6uFWjpGWn8
kQIDAQAB
-----END PUBLIC KEY-----
]=])
if(OSTREL_REGION_TABLE_FILE)
  file(READ "${OSTREL_REGION_TABLE_FILE}" OSTREL_REGION_TABLE_TEXT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_REGION_TABLE_FILE}")
else()
  set(OSTREL_REGION_TABLE_TEXT "${ostrel_builtin_region_table}")
endif()
if(OSTREL_SERVER_PUBLIC_KEY_FILE)
  file(READ "${OSTREL_SERVER_PUBLIC_KEY_FILE}" OSTREL_SERVER_PUBLIC_KEY_TEXT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_SERVER_PUBLIC_KEY_FILE}")
else()
  set(OSTREL_SERVER_PUBLIC_KEY_TEXT "${ostrel_builtin_server_public_key}")
endif()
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
