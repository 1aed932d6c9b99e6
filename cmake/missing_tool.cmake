# A test that cannot run because a tool is missing fails and names the tool.
#   cmake -DTVX_MISSING=<what is missing and who installs it> -P missing_tool.cmake
message(FATAL_ERROR "missing: ${TVX_MISSING}")
