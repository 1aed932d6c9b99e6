# Makes the update server's files from an assembled bundle:
#   cmake -DBUNDLE=<dir/Tavrix Browser.app> -DOUT=<folder> -DVERSION=<x.y.z> -P package.cmake
# OUT/TavrixBrowser.zip holds "Tavrix Browser.app" at its top level (whatever the
# bundle folder is called here), OUT/TavrixBrowser.zip.sha256 its digest in the
# form "<hex>  TavrixBrowser.zip", OUT/VERSION the version.
foreach(var BUNDLE OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${BUNDLE}")
  message(FATAL_ERROR "package.cmake: no bundle at ${BUNDLE}")
endif()

file(MAKE_DIRECTORY "${OUT}")
set(zip "${OUT}/TavrixBrowser.zip")
file(REMOVE "${zip}" "${zip}.sha256" "${OUT}/VERSION")

get_filename_component(parent "${BUNDLE}" DIRECTORY)
get_filename_component(name "${BUNDLE}" NAME)
if(NOT name STREQUAL "Tavrix Browser.app")
  # The archive's top-level folder is always the bundle's own name.
  set(parent "${OUT}/.package")
  file(REMOVE_RECURSE "${parent}")
  file(MAKE_DIRECTORY "${parent}")
  file(COPY "${BUNDLE}/" DESTINATION "${parent}/Tavrix Browser.app" USE_SOURCE_PERMISSIONS)
  set(name "Tavrix Browser.app")
endif()

if(APPLE)
  # ditto keeps resource forks, extended attributes and the code signature intact.
  execute_process(COMMAND ditto -c -k --sequesterRsrc --keepParent "${parent}/${name}" "${zip}"
                  RESULT_VARIABLE rc)
else()
  # -y keeps symbolic links as links, as a bundle's frameworks need.
  execute_process(COMMAND zip -q -r -y "${zip}" "${name}" WORKING_DIRECTORY "${parent}"
                  RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "package.cmake: the archive could not be made (${rc})")
endif()
if(parent STREQUAL "${OUT}/.package")
  file(REMOVE_RECURSE "${parent}")
endif()

file(SHA256 "${zip}" digest)
file(WRITE "${zip}.sha256" "${digest}  TavrixBrowser.zip\n")
file(WRITE "${OUT}/VERSION" "${VERSION}\n")
