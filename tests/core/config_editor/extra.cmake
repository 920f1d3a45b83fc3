# The TOML tests compare against toml++ as an independent reader, and the TOML
# document's fuzz harness runs here, by g++, over its corpus and mutations.
target_link_libraries(${name} PRIVATE PkgConfig::TOMLPP)
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/toml_document_harness.cpp)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
