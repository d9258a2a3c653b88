# zorvi_test_suites(<target> [COST_PER_TEST <seconds>] [PROPERTIES <name> <value>...])
# zorvi_test_shards(<target> [COST_PER_TEST <seconds>] [PROPERTIES <name> <value>...])
#
# Register the GoogleTest binary <target> with CTest. A test process of the sanitizer build pays a
# fixed start (loading, the sanitizers' set-up, the leak check at its end), and on a machine whose
# process creation is slow that start outweighs most suites' own work.
#
# zorvi_test_suites: one test per test suite, named after it: each runs
# `<target> --gtest_filter=<suite>.*` in one process, so that `ctest -R '^Suite$'` runs one suite
# and a failure names its suite. For binaries whose suites are long (the end-to-end tests).
#
# zorvi_test_shards: the binary's cases in as few processes as keep CTest's jobs busy: one test
# per 40 cases, named <target>-<i>, each running the i-th share of the cases through GoogleTest's
# sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX). The cases of a long suite are dealt across the
# shards. The output names every failed case; one suite alone runs with
# `<target> --gtest_filter=<suite>.*`.
#
# The tests are listed when CTest runs (`--gtest_list_tests`), and again only when the binary
# changes. COST_PER_TEST (default 1) times the number of cases is a test's first cost estimate,
# so that on a first run CTest starts the slow tests first rather than last. A test's time limit
# grows with its number of cases, and with ZORVI_E2E_TIME_SCALE as CTest runs (TestTimeScale.cmake).
set(ZORVI_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesAdd.cmake)
set(ZORVI_TEST_TIME_SCALE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestTimeScale.cmake)

# Writes the include file that lists <target>'s tests when CTest runs: a test per suite when
# `cases_per_shard` is 0, else shards of that many cases.
function(zorvi_register_tests target cases_per_shard)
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
    "    set(zorvi_suites_name [==[${target}]==])\n"
    "    set(zorvi_suites_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(zorvi_suites_out [==[${list_file}]==])\n"
    "    set(zorvi_suites_cost [==[${ARG_COST_PER_TEST}]==])\n"
    "    set(zorvi_suites_shard_cases [==[${cases_per_shard}]==])\n"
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

function(zorvi_test_suites target)
  zorvi_register_tests(${target} 0 ${ARGN})
endfunction()

function(zorvi_test_shards target)
  zorvi_register_tests(${target} 40 ${ARGN})
endfunction()
