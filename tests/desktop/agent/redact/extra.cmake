# The redaction fuzz harness also runs here, by g++, over its seed corpus and
# deterministic mutations of it.
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/redact_harness.cpp)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
