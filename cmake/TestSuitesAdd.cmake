# Run by CTest through the include file of zorvi_test_suites() or zorvi_test_shards(): lists the
# binary's tests and writes the add_test() calls for them to ${zorvi_suites_out}.
execute_process(
  COMMAND "${zorvi_suites_exe}" --gtest_list_tests
  WORKING_DIRECTORY "${zorvi_suites_dir}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_status
  TIMEOUT 120)
if(NOT listing_status EQUAL 0)
  message(FATAL_ERROR
    "Listing the tests of ${zorvi_suites_exe} failed (${listing_status}):\n${listing}${listing_errors}")
endif()

# One line a suite ("Suite." or "Prefix/Suite.  # TypeParam = …"), then its cases indented.
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(all_cases 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ .#]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
    math(EXPR all_cases "${all_cases} + 1")
  endif()
endforeach()

set(props "")
foreach(p IN LISTS zorvi_suites_properties)
  string(APPEND props " [==[${p}]==]")
endforeach()

# add_test() and the properties of a test of `n` cases; `extra` adds properties. The time limit is
# stretched by zorvi_time_scale when the list is included (TestTimeScale.cmake).
function(zorvi_add_listed_test name n command extra)
  math(EXPR cost "${n} * ${zorvi_suites_cost}")
  math(EXPR timeout "${n} * 60")
  if(timeout LESS 300)
    set(timeout 300)
  endif()
  string(APPEND script
    "add_test([==[${name}]==] [==[${zorvi_suites_exe}]==]${command})\n"
    "math(EXPR zorvi_timeout \"${timeout} * \${zorvi_time_scale}\")\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${zorvi_suites_dir}]==]"
    " TIMEOUT \${zorvi_timeout} COST ${cost}${extra}${props})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

set(script "")
if(zorvi_suites_shard_cases GREATER 0)
  math(EXPR shards "(${all_cases} + ${zorvi_suites_shard_cases} - 1) / ${zorvi_suites_shard_cases}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    # GoogleTest deals the cases out in turn: shard i gets every shards-th from the i-th on.
    math(EXPR n "(${all_cases} - ${i} + ${shards} - 1) / ${shards}")
    zorvi_add_listed_test("${zorvi_suites_name}-${i}" ${n} ""
      " ENVIRONMENT_MODIFICATION [==[GTEST_TOTAL_SHARDS=set:${shards};GTEST_SHARD_INDEX=set:${i}]==]")
  endforeach()
else()
  foreach(suite IN LISTS suites)
    zorvi_add_listed_test("${suite}" ${cases_${suite}} " [==[--gtest_filter=${suite}.*]==]" "")
  endforeach()
endif()
file(WRITE "${zorvi_suites_out}" "${script}")
