# The mock model upstream and forward proxy: linked into the tests and built as
# a stand-alone program for the client-library test and the benchmark script.
add_library(tv4_mock_upstream STATIC ${dir}/mock/mock_upstream.cpp)
target_include_directories(tv4_mock_upstream PUBLIC ${dir}/mock)
target_link_libraries(tv4_mock_upstream PUBLIC tv4_options nlohmann_json::nlohmann_json)
add_executable(tv4_mock_upstream_server ${dir}/mock/mock_main.cpp)
target_link_libraries(tv4_mock_upstream_server PRIVATE tv4_mock_upstream)
target_link_libraries(${name} PRIVATE tv4_mock_upstream)
add_dependencies(${name} tv4_mock_upstream_server)
target_compile_definitions(${name} PRIVATE TV4_MOCK_UPSTREAM_BIN="$<TARGET_FILE:tv4_mock_upstream_server>")
add_executable(tv4_gateway_runner ${dir}/mock/gateway_main.cpp)
target_link_libraries(tv4_gateway_runner PRIVATE tv4_core)
