# Vantory's transaction and operation against the fake request, the simulated archive, and the
# scripted FTP server (its Vantory mode) and vsftpd on loopback.
tavflow_test(VideoServersVantoryTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VantoryTests.cpp $<TARGET_OBJECTS:VantoryCode>
          ${CMAKE_SOURCE_DIR}/tests/transfer/FTPTestArchive.cpp
  LIBS Haulwick TavFlowServiceLib TavFlow TavPlatform LABELS tsan)
