# Shared compile settings for every target of the project.
add_library(tv4_options INTERFACE)
# Asio keeps two freed blocks of each kind per thread for reuse; a gateway
# call has more coroutine frames and operations than that come and go, and the
# rest went to malloc, 16 times a streamed call. The size shapes a type Asio
# shares between translation units, so it is set here, for all of them.
target_compile_definitions(tv4_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8
  OPENSSL_API_COMPAT=30000
  OPENSSL_NO_DEPRECATED)
target_compile_options(tv4_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers)
# Release code at -O2 rather than CMake's -O3 (the last -O wins): a gateway
# request mostly finds its code out of the caches after the wait for the
# upstream, and -O3's larger code answers its first byte later.
target_compile_options(tv4_options INTERFACE $<$<CONFIG:Release>:-O2>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives of these inside the standard library at -O2.
  target_compile_options(tv4_options INTERFACE
    -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
endif()
if(TV4_WERROR)
  target_compile_options(tv4_options INTERFACE -Werror)
endif()
if(TV4_SANITIZE)
  target_compile_options(tv4_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tv4_options INTERFACE -fsanitize=address,undefined)
endif()
target_link_libraries(tv4_options INTERFACE Threads::Threads)
