# zorvi_test_suites(<target> [COST_PER_TEST <seconds>] [PROPERTIES <name> <value>...])
#
# Registers the GoogleTest binary <target> with CTest as one test per test suite: each runs
# `<target> --gtest_filter=<suite>.*` in one process. A test process of the sanitizer build pays a
# fixed start (loading, relocating, the sanitizers' set-up and leak check), so one process per suite
# rather than per test case saves most of that, while failures still name their suite and the output
# names the case.
#
# The suites are listed when CTest runs (`--gtest_list_tests`), and again only when the binary
# changes. COST_PER_TEST (default 1) times the number of cases is the suite's first cost estimate,
# so that on a first run CTest starts the slow suites first rather than last. A suite's time limit
# grows with its number of cases, and with ZORVI_E2E_TIME_SCALE as CTest runs (TestTimeScale.cmake).
set(ZORVI_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesAdd.cmake)
set(ZORVI_TEST_TIME_SCALE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestTimeScale.cmake)

function(zorvi_test_suites target)
  cmake_parse_arguments(ARG "" "COST_PER_TEST" "PROPERTIES" ${ARGN})
  if(NOT ARG_COST_PER_TEST)
    set(ARG_COST_PER_TEST 1)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(include_file "${base}_suites_include.cmake")
  set(list_file "${base}_suites.cmake")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${list_file}\" OR\n"
    "     NOT \"${list_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${list_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(zorvi_suites_exe [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(zorvi_suites_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(zorvi_suites_out [==[${list_file}]==])\n"
    "    set(zorvi_suites_cost [==[${ARG_COST_PER_TEST}]==])\n"
    "    set(zorvi_suites_properties [==[${ARG_PROPERTIES}]==])\n"
    "    include([==[${ZORVI_TEST_SUITES_SCRIPT}]==])\n"
    "  endif()\n"
    "  include([==[${ZORVI_TEST_TIME_SCALE_SCRIPT}]==])\n"
    "  include(\"${list_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
