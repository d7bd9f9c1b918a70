# Bridge settings that do not come from this machine, fixed when configuring:
#   VELMORA_BRIDGE_ORIGINS    the origin list compiled in (properties text, one origin=PATTERN a line);
#                             the default list names reserved domains only, so it admits no real portal
#   VELMORA_BRIDGE_HOST       the portal's loopback host name (KAVRO_BRIDGE_HOST overrides it)
#   VELMORA_BRIDGE_CONTROL_HOST  a public host name of the portal, by which a host's name check tells
#                             whether name resolution works at all; empty: none
#   VELMORA_TLS_P12_PASSWORD  the TLS identity password, 50 letters and digits (KAVRO_TLS_P12_PASSWORD
#                             overrides it); empty: none is built in
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

set(VELMORA_BRIDGE_ORIGINS "${PROJECT_SOURCE_DIR}/Resources/bridge-origins.properties"
    CACHE FILEPATH "Origin list compiled into the bridge (properties text)")
set(VELMORA_BRIDGE_HOST "" CACHE STRING "Loopback host name of the signing portal (empty: 127.0.0.1)")
set(VELMORA_BRIDGE_CONTROL_HOST "" CACHE STRING "A public host name of the signing portal (empty: none)")
set(VELMORA_TLS_P12_PASSWORD "" CACHE STRING "Password of the bridge's TLS identity files (50 letters and digits)")

if(NOT EXISTS "${VELMORA_BRIDGE_ORIGINS}" OR IS_DIRECTORY "${VELMORA_BRIDGE_ORIGINS}")
  message(FATAL_ERROR "VELMORA_BRIDGE_ORIGINS: cannot read the origin list ${VELMORA_BRIDGE_ORIGINS}")
endif()
if(NOT VELMORA_TLS_P12_PASSWORD STREQUAL "" AND NOT VELMORA_TLS_P12_PASSWORD MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "VELMORA_TLS_P12_PASSWORD must be 50 letters and digits")
endif()
string(LENGTH "${VELMORA_TLS_P12_PASSWORD}" _velmora_password_length)
if(NOT _velmora_password_length EQUAL 0 AND NOT _velmora_password_length EQUAL 50)
  message(FATAL_ERROR "VELMORA_TLS_P12_PASSWORD must be 50 letters and digits")
endif()
set(_velmora_dns_name "^([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
foreach(_velmora_host_setting VELMORA_BRIDGE_HOST VELMORA_BRIDGE_CONTROL_HOST)
  if(NOT ${_velmora_host_setting} STREQUAL "" AND NOT ${_velmora_host_setting} MATCHES "${_velmora_dns_name}")
    message(FATAL_ERROR "${_velmora_host_setting} is not a plain DNS name: ${${_velmora_host_setting}}")
  endif()
endforeach()

# The list as bytes, so that any text compiles unchanged.
file(READ "${VELMORA_BRIDGE_ORIGINS}" _velmora_origins_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _velmora_origins_bytes "${_velmora_origins_hex}")
set(_velmora_bridge_generated "${CMAKE_CURRENT_BINARY_DIR}/bridge-generated")
file(CONFIGURE OUTPUT "${_velmora_bridge_generated}/BridgeBuiltInOrigins.inc"
     CONTENT "${_velmora_origins_bytes}0x00\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMORA_BRIDGE_ORIGINS}")

target_include_directories(VelmoraBridge PRIVATE "${_velmora_bridge_generated}")
target_link_libraries(VelmoraBridge PUBLIC nlohmann_json::nlohmann_json PkgConfig::PCRE2 PkgConfig::UUID)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/bridge/BridgeSettings.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "VELMORA_BRIDGE_HOST=\"${VELMORA_BRIDGE_HOST}\"" "VELMORA_BRIDGE_CONTROL_HOST=\"${VELMORA_BRIDGE_CONTROL_HOST}\""
  "VELMORA_TLS_P12_PASSWORD=\"${VELMORA_TLS_P12_PASSWORD}\"")
