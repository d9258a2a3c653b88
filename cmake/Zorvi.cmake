include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)

# zorvi_folder(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the folder's sources (every *.cpp below it but *_test.cpp) into the static library
# zorvi_<name>, and its *_test.cpp files into the GoogleTest binary zorvi_<name>_tests, registered
# with CTest in shards (zorvi_test_shards). The folder itself is the include root's parent: headers are
# included as "base/sync/task.h" from the src folder.
function(zorvi_folder)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(f ${all_sources})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  set(lib zorvi_${ARG_NAME})
  if(lib_sources)
    add_library(${lib} STATIC ${lib_sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()

  if(test_sources)
    add_executable(${lib}_tests ${test_sources})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    zorvi_test_shards(${lib}_tests PROPERTIES ENVIRONMENT "ZORVI_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
