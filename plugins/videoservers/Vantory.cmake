# Vantory.so: the Vantory server plug-in. Its code once, for the module and for the tests that
# reach its classes directly.
add_library(VantoryCode OBJECT ${CMAKE_CURRENT_LIST_DIR}/Vantory.cpp)
target_link_libraries(VantoryCode PUBLIC TavFlow TavPlatform Haulwick)
add_library(VantoryEntries OBJECT ${CMAKE_CURRENT_LIST_DIR}/VantoryIf.cpp)
target_link_libraries(VantoryEntries PUBLIC TavFlow TavPlatform Haulwick)
tavflow_server_plugin(Vantory OBJECTS VantoryCode VantoryEntries)
