# simdjson, the reader of the DevTools commands the tunnel's guard judges:
# Debian's package (libsimdjson-dev) where it is installed; otherwise, and
# always in the Mac build, its single-source release in TVX_SIMDJSON_DIR
# (simdjson.h and simdjson.cpp, which scripts/build-macos fetches and checks),
# compiled into the agent so the bundle depends on nothing outside the system.
# Either way the target is tvx_simdjson.
set(TVX_SIMDJSON_DIR "" CACHE PATH "Folder of simdjson's single-source release (simdjson.h, simdjson.cpp)")
if(TVX_SIMDJSON_DIR)
  add_library(tvx_simdjson STATIC ${TVX_SIMDJSON_DIR}/simdjson.cpp)
  target_include_directories(tvx_simdjson SYSTEM PUBLIC ${TVX_SIMDJSON_DIR})
  # Its own source at full speed in every build type (it is not ours to debug).
  target_compile_options(tvx_simdjson PRIVATE -O3 -w)
  set_target_properties(tvx_simdjson PROPERTIES UNITY_BUILD OFF)
else()
  find_package(simdjson 3 CONFIG)
  if(NOT simdjson_FOUND)
    message(FATAL_ERROR "simdjson is needed: scripts/setup installs it (Debian: libsimdjson-dev); "
                        "or name its single-source release with -DTVX_SIMDJSON_DIR=...")
  endif()
  add_library(tvx_simdjson INTERFACE)
  target_link_libraries(tvx_simdjson INTERFACE simdjson::simdjson)
endif()
