if(NOT TARGET servicetestharness)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/service ${CMAKE_BINARY_DIR}/tests/support/service)
endif()
# The media layer's production back end on temporary folders.
tavflow_test(VideoServersOmMediaTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/OmMediaTests.cpp LIBS ommedia TavPlatform)

# Quellory's code with the fake media layer, against the fake request, the simulated archive and
# pyftpdlib on loopback.
tavflow_test(VideoServersQuelloryTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuelloryTests.cpp $<TARGET_OBJECTS:QuelloryCode>
          ${CMAKE_SOURCE_DIR}/tests/transfer/FTPTestArchive.cpp
  LIBS ommedia_fake Haulwick TavFlowServiceLib TavFlow TavPlatform)

# Quellory.so through the service's binding, from a home of its own.
tavflow_test(VideoServersQuelloryBindingTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuelloryBindingTests.cpp ${CMAKE_SOURCE_DIR}/tests/transfer/FTPTestArchive.cpp
  LIBS Haulwick TavFlowServiceLib TavFlow TavPlatform)
add_dependencies(VideoServersQuelloryBindingTests Quellory)

# The first jobs of the main road through the running service: archive, move and restore of the
# files of FTP servers, and of a clip. The resident memory over many clip jobs is measured in the
# tree without sanitizers (their allocators keep freed memory aside).
tavflow_test(VideoServersQuelloryServiceTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuelloryServiceTests.cpp
          ${CMAKE_SOURCE_DIR}/tests/request/RequestTestSupport.cpp
  LIBS servicetestharness ommedia TavFlowServiceLib TavFlow TavPlatform ArchiveSim
  LABELS service
  PLAIN "^QuelloryClipMemory[.]")
add_dependencies(VideoServersQuelloryServiceTests TavFlowService TavrennService Quellory TavFlowSeek)

# Archive and restore through the service under ThreadSanitizer as well.
tavflow_test(VideoServersQuelloryServiceTsanTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuelloryServiceTests.cpp
          ${CMAKE_SOURCE_DIR}/tests/request/RequestTestSupport.cpp
  LIBS servicetestharness ommedia TavFlowServiceLib TavFlow TavPlatform ArchiveSim
  LABELS service tsan)
target_compile_definitions(VideoServersQuelloryServiceTsanTests PRIVATE QUELLORY_TSAN_ROWS)
add_dependencies(VideoServersQuelloryServiceTsanTests TavFlowService TavrennService Quellory)
