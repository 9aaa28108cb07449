if(NOT TARGET servicetestharness)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/service ${CMAKE_BINARY_DIR}/tests/support/service)
endif()
# scripts/run.sh on a fresh home with the program folder built already: every plug-in of the
# build linked in, and the Vantory item of docs/videoservers.md working as written.
tavflow_test(VideoServersRunCommandTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RunCommandTests.cpp
          ${CMAKE_SOURCE_DIR}/tests/request/RequestTestSupport.cpp
  LIBS servicetestharness TavFlowServiceLib TavFlow TavPlatform
  LABELS service)
target_compile_definitions(VideoServersRunCommandTests PRIVATE TAVFLOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(VideoServersRunCommandTests TavFlowService TavrennService TavFlowSeek Quellory Vantory Snipwell)
