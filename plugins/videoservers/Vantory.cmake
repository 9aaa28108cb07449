# Vantory: the server plug-in of Vantory video servers. Its code once, for the module and for the
# tests that reach its classes directly.
add_library(VantoryCode OBJECT ${CMAKE_CURRENT_LIST_DIR}/Vantory.cpp)
target_link_libraries(VantoryCode PUBLIC Haulwick TavFlow TavPlatform)
