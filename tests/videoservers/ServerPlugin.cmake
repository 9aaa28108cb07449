# The entry-point code every server plug-in shares, over a transaction that throws.
tavflow_test(VideoServersServerPluginTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerPluginTests.cpp $<TARGET_OBJECTS:ServerPluginCode>
  LIBS TavFlowServiceLib TavFlow TavPlatform)
