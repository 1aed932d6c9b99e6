# tvx_test(NAME name SOURCES ... LIBS ... LABEL unit|integration|e2e)
# One GoogleTest executable per area; CTest sees each test case on its own.
find_package(GTest REQUIRED)
include(GoogleTest)

function(tvx_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    TVX_FAKES_BIN="${PROJECT_SOURCE_DIR}/tests/fakes/bin"
    TVX_AGENT_BINARY="$<TARGET_FILE:agent>")
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
