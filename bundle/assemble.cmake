# Assembles the application bundle from scratch:
#   cmake -DBUNDLE=<dir/Tavrix Browser.app> -DPLIST=<Info.plist> -DAGENT=<agent>
#         [-DAPP=<menu-bar application executable>] -P assemble.cmake
foreach(var BUNDLE PLIST AGENT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble.cmake: ${var} is not set")
  endif()
endforeach()

set(exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(data_perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# A folder made in steps and renamed at the end, so a reader never finds half a bundle.
set(work "${BUNDLE}.assembling")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/Contents/MacOS" "${work}/Contents/Resources")

file(COPY_FILE "${PLIST}" "${work}/Contents/Info.plist")
file(WRITE "${work}/Contents/PkgInfo" "APPL????")

file(COPY "${AGENT}" DESTINATION "${work}/Contents/Resources" FILE_PERMISSIONS ${exec_perms})
get_filename_component(agent_name "${AGENT}" NAME)
if(NOT agent_name STREQUAL "agent")
  file(RENAME "${work}/Contents/Resources/${agent_name}" "${work}/Contents/Resources/agent")
endif()

if(DEFINED APP AND NOT APP STREQUAL "")
  file(COPY "${APP}" DESTINATION "${work}/Contents/MacOS" FILE_PERMISSIONS ${exec_perms})
  get_filename_component(app_name "${APP}" NAME)
  if(NOT app_name STREQUAL "Tavrix Browser")
    file(RENAME "${work}/Contents/MacOS/${app_name}" "${work}/Contents/MacOS/Tavrix Browser")
  endif()
endif()
file(CHMOD "${work}/Contents/Info.plist" "${work}/Contents/PkgInfo" PERMISSIONS ${data_perms})

file(REMOVE_RECURSE "${BUNDLE}")
file(RENAME "${work}" "${BUNDLE}")
