# Quellory.so: the Harmonic (Omneon) server plug-in. Its code is built once: linked here with the
# media layer libommedia.so, and into the unit tests with the fake media layer.
add_library(QuelloryCode OBJECT ${CMAKE_CURRENT_LIST_DIR}/Quellory.cpp)
target_link_libraries(QuelloryCode PUBLIC TavFlow TavPlatform Haulwick)
add_library(QuelloryEntries OBJECT ${CMAKE_CURRENT_LIST_DIR}/QuelloryIf.cpp)
target_link_libraries(QuelloryEntries PUBLIC TavFlow TavPlatform Haulwick)
tavflow_server_plugin(Quellory OBJECTS QuelloryCode QuelloryEntries LIBS ommedia)
