# The Vantory plug-in's transaction and operation against the scripted FTP server and vsftpd.
tavflow_test(VantoryTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/VantoryTests.cpp
             ${CMAKE_SOURCE_DIR}/tests/transfer/FTPTestArchive.cpp $<TARGET_OBJECTS:VantoryCode>
             LIBS Haulwick TavFlowServiceLib TavFlow TavPlatform LABELS tsan)
