if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DependenciesWindows.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(Protobuf REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)

# The agent is one executable that also starts for every short command (a local query, --version),
# and each shared object it maps costs start-up time. The C++ libraries that keep no state shared
# with other modules are therefore linked in from their static archives. Sanitizer builds keep the
# shared objects, as the sanitizer runtimes expect; OpenSSL stays shared because libcurl, which the
# agent loads on first use, shares its objects with it.
option(OSTREL_STATIC_THIRD_PARTY "Link protobuf, yaml-cpp, RE2, uchardet and zlib statically" ON)
if(OSTREL_STATIC_THIRD_PARTY AND OSTREL_SANITIZE STREQUAL "")
  foreach(lib protobuf yaml-cpp re2 uchardet z)
    find_library(OSTREL_STATIC_${lib} NAMES lib${lib}.a REQUIRED)
  endforeach()
  set_target_properties(protobuf::libprotobuf PROPERTIES
    IMPORTED_LOCATION_RELEASE ${OSTREL_STATIC_protobuf} IMPORTED_LOCATION_DEBUG ${OSTREL_STATIC_protobuf}
    IMPORTED_LOCATION ${OSTREL_STATIC_protobuf})
  set_target_properties(ZLIB::ZLIB PROPERTIES
    IMPORTED_LOCATION_RELEASE ${OSTREL_STATIC_z} IMPORTED_LOCATION ${OSTREL_STATIC_z})
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${OSTREL_STATIC_re2};Threads::Threads")
  set_target_properties(PkgConfig::UCHARDET PROPERTIES INTERFACE_LINK_LIBRARIES ${OSTREL_STATIC_uchardet})
  find_path(OSTREL_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
  add_library(yaml-cpp STATIC IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${OSTREL_STATIC_yaml-cpp}
    INTERFACE_INCLUDE_DIRECTORIES ${OSTREL_YAML_CPP_INCLUDE_DIR})
  # Debian ships fmt as a shared object only; its header-only form takes its place.
  add_library(ostrel_fmt INTERFACE)
  target_link_libraries(ostrel_fmt INTERFACE fmt::fmt-header-only)
else()
  find_package(yaml-cpp REQUIRED)
  add_library(ostrel_fmt INTERFACE)
  target_link_libraries(ostrel_fmt INTERFACE fmt::fmt)
endif()
# libcrypto as the project's libraries link it. An executable with the target property
# OSTREL_LIBCRYPTO_ON_DEMAND set gets forwarders that open libcrypto.so.3 on first use instead
# (src/platform/on_demand/libcrypto.cc); every other program links libcrypto.so.3 as usual.
add_library(ostrel_libcrypto INTERFACE)
target_include_directories(ostrel_libcrypto SYSTEM INTERFACE
  $<TARGET_PROPERTY:OpenSSL::Crypto,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(ostrel_libcrypto INTERFACE
  $<IF:$<BOOL:$<TARGET_PROPERTY:OSTREL_LIBCRYPTO_ON_DEMAND>>,ostrel_libcrypto_on_demand,OpenSSL::Crypto>)
find_package(benchmark QUIET)
find_package(RapidJSON QUIET)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
# Debian builds cpp-httplib as a split library: the header declares, the shared object defines.
find_library(HTTPLIB_LIBRARY NAMES cpp-httplib REQUIRED)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(ostrel_httplib INTERFACE)
target_include_directories(ostrel_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_compile_definitions(ostrel_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(ostrel_httplib INTERFACE ${HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
add_library(ostrel_cli11 INTERFACE)
target_include_directories(ostrel_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
