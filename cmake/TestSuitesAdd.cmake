# Run by CTest through the include file of zorvi_test_suites(): lists the binary's suites and
# writes the add_test() calls for them to ${zorvi_suites_out}.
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
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ .#]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

set(props "")
foreach(p IN LISTS zorvi_suites_properties)
  string(APPEND props " [==[${p}]==]")
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  set(n ${cases_${suite}})
  math(EXPR cost "${n} * ${zorvi_suites_cost}")
  math(EXPR timeout "${n} * 60")
  if(timeout LESS 300)
    set(timeout 300)
  endif()
  # The time limit is stretched by zorvi_time_scale when the list is included (TestTimeScale.cmake).
  string(APPEND script
    "add_test([==[${suite}]==] [==[${zorvi_suites_exe}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "math(EXPR zorvi_timeout \"${timeout} * \${zorvi_time_scale}\")\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${zorvi_suites_dir}]==]"
    " TIMEOUT \${zorvi_timeout} COST ${cost}${props})\n")
endforeach()
file(WRITE "${zorvi_suites_out}" "${script}")
