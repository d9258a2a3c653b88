# Included when CTest runs: sets zorvi_time_scale, the whole factor by which every test's time
# limit is stretched on a runner slower than the limits are sized for. It is ZORVI_E2E_TIME_SCALE
# (the factor the end-to-end tests stretch their own waits by) rounded up; 1 when that is unset or
# not a positive number.
set(zorvi_time_scale 1)
if("$ENV{ZORVI_E2E_TIME_SCALE}" MATCHES "^([0-9]*)(\\.([0-9]*))?$")
  set(zorvi_whole "${CMAKE_MATCH_1}")
  if(zorvi_whole STREQUAL "")
    set(zorvi_whole 0)
  endif()
  if("${CMAKE_MATCH_3}" MATCHES "[1-9]")
    math(EXPR zorvi_whole "${zorvi_whole} + 1")
  endif()
  if(zorvi_whole GREATER 1)
    set(zorvi_time_scale ${zorvi_whole})
  endif()
endif()
