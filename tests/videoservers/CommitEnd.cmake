if(NOT TARGET servicetestharness)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/service ${CMAKE_BINARY_DIR}/tests/support/service)
endif()
# Restores that a cancel, a second job or a stop meets in their commit, through the running
# service, Quellory and a scripted FTP server that holds replies back.
tavflow_test(VideoServersCommitEndTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommitEndTests.cpp
          ${CMAKE_SOURCE_DIR}/tests/request/RequestTestSupport.cpp
  LIBS servicetestharness TavFlowServiceLib TavFlow TavPlatform ArchiveSim
  LABELS service)
add_dependencies(VideoServersCommitEndTests TavFlowService TavrennService Quellory)
