if(NOT TARGET servicetestharness)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/service ${CMAKE_BINARY_DIR}/tests/support/service)
endif()
# Vantory's transaction and operation against the fake request, the simulated archive, and the
# scripted FTP server (its Vantory mode) and vsftpd on loopback.
tavflow_test(VideoServersVantoryTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VantoryTests.cpp $<TARGET_OBJECTS:VantoryCode>
          ${CMAKE_SOURCE_DIR}/tests/transfer/FTPTestArchive.cpp
  LIBS Haulwick TavFlowServiceLib TavFlow TavPlatform LABELS tsan)

# Vantory.so through the service's binding, from a home of its own.
tavflow_test(VideoServersVantoryBindingTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VantoryBindingTests.cpp ${CMAKE_SOURCE_DIR}/tests/transfer/FTPTestArchive.cpp
  LIBS Haulwick TavFlowServiceLib TavFlow TavPlatform)
add_dependencies(VideoServersVantoryBindingTests Vantory)

# Restores of clip sets, and archive and restore of single files, through the running service
# with Vantory.so (under ThreadSanitizer as well, for the redispatch).
tavflow_test(VideoServersVantoryServiceTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VantoryServiceTests.cpp
          ${CMAKE_SOURCE_DIR}/tests/request/RequestTestSupport.cpp
  LIBS servicetestharness TavFlowServiceLib TavFlow TavPlatform ArchiveSim
  LABELS service tsan)
add_dependencies(VideoServersVantoryServiceTests TavFlowService TavrennService Vantory Quellory)
