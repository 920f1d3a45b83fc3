# The two public keys of the vendor's cloud that the program pins: the X25519
# key every request is sealed for and the Ed25519 key that signs every answer.
#
# A release passes the vendor's public keys in PEM form (SubjectPublicKeyInfo,
# as `openssl pkey -pubout` writes them) with TV4_CLOUD_SEAL_KEY and
# TV4_CLOUD_VERIFYING_KEY. Left empty, configuring makes one pair of each
# inside the build tree: the program embeds their public halves, and only the
# tests' stand-in cloud reads the private halves, from the build tree, so no
# private half ever enters the sources.
#
# tv4_cloud_keys() writes the header seal/pinned_keys.hpp below
# TV4_CLOUD_KEYS_INCLUDE_DIR and, for a build that made its own pairs, the
# header support/cloud_private_keys.hpp below TV4_CLOUD_TEST_KEYS_INCLUDE_DIR.
set(TV4_CLOUD_SEAL_KEY "" CACHE FILEPATH
    "X25519 public key (PEM) the cloud's requests are sealed for; empty makes a pair in the build tree")
set(TV4_CLOUD_VERIFYING_KEY "" CACHE FILEPATH
    "Ed25519 public key (PEM) that verifies the cloud's answers; empty makes a pair in the build tree")

# DER prefixes of the two key kinds: SubjectPublicKeyInfo and PKCS#8, each
# followed by the 32 raw key bytes.
set(_TV4_X25519_PUBLIC_PREFIX "302a300506032b656e032100")
set(_TV4_ED25519_PUBLIC_PREFIX "302a300506032b6570032100")
set(_TV4_X25519_PRIVATE_PREFIX "302e020100300506032b656e04220420")
set(_TV4_ED25519_PRIVATE_PREFIX "302e020100300506032b657004220420")

# The 32 raw key bytes (64 hex digits) of a DER key that `openssl pkey ARGS`
# writes, after checking the DER prefix of the expected kind.
function(_tv4_raw_key out_var what prefix)
  find_program(TV4_OPENSSL_PROGRAM openssl REQUIRED)
  set(der ${CMAKE_BINARY_DIR}/cloud-keys/.der.tmp)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/cloud-keys)
  execute_process(
    COMMAND ${TV4_OPENSSL_PROGRAM} pkey ${ARGN} -outform DER -out ${der}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${der})
    message(FATAL_ERROR "cannot read ${what}: ${err}")
  endif()
  file(READ ${der} hex HEX)
  file(REMOVE ${der})
  string(LENGTH "${prefix}" prefix_len)
  string(LENGTH "${hex}" len)
  math(EXPR want "${prefix_len} + 64")
  if(len EQUAL want)
    string(SUBSTRING "${hex}" 0 ${prefix_len} head)
  endif()
  if(NOT len EQUAL want OR NOT head STREQUAL prefix)
    message(FATAL_ERROR "${what} is not a key of the expected kind")
  endif()
  string(SUBSTRING "${hex}" ${prefix_len} 64 raw)
  set(${out_var} ${raw} PARENT_SCOPE)
endfunction()

# A private key of `algorithm` at `path`, made once.
function(_tv4_make_private_key path algorithm)
  if(EXISTS ${path})
    return()
  endif()
  find_program(TV4_OPENSSL_PROGRAM openssl REQUIRED)
  get_filename_component(dir ${path} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(
    COMMAND ${TV4_OPENSSL_PROGRAM} genpkey -algorithm ${algorithm} -out ${path}.tmp
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot make the ${algorithm} cloud key: ${err}")
  endif()
  file(CHMOD ${path}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME ${path}.tmp ${path})
  message(STATUS "Made a ${algorithm} cloud key in ${path}")
endfunction()

function(tv4_cloud_keys)
  set(include_dir ${CMAKE_BINARY_DIR}/generated/cloud-keys)
  set(test_include_dir ${CMAKE_BINARY_DIR}/generated/cloud-test-keys)
  if(TV4_CLOUD_SEAL_KEY OR TV4_CLOUD_VERIFYING_KEY)
    if(NOT TV4_CLOUD_SEAL_KEY OR NOT TV4_CLOUD_VERIFYING_KEY)
      message(FATAL_ERROR "TV4_CLOUD_SEAL_KEY and TV4_CLOUD_VERIFYING_KEY are given together or not at all")
    endif()
    foreach(key IN ITEMS ${TV4_CLOUD_SEAL_KEY} ${TV4_CLOUD_VERIFYING_KEY})
      if(NOT EXISTS ${key})
        message(FATAL_ERROR "cloud public key does not exist: ${key}")
      endif()
    endforeach()
    _tv4_raw_key(seal_public "TV4_CLOUD_SEAL_KEY (${TV4_CLOUD_SEAL_KEY}) as an X25519 public key"
                 ${_TV4_X25519_PUBLIC_PREFIX} -pubin -in ${TV4_CLOUD_SEAL_KEY})
    _tv4_raw_key(verifying_public
                 "TV4_CLOUD_VERIFYING_KEY (${TV4_CLOUD_VERIFYING_KEY}) as an Ed25519 public key"
                 ${_TV4_ED25519_PUBLIC_PREFIX} -pubin -in ${TV4_CLOUD_VERIFYING_KEY})
    set(given TRUE)
  else()
    set(seal_pem ${CMAKE_BINARY_DIR}/cloud-keys/x25519-private.pem)
    set(signing_pem ${CMAKE_BINARY_DIR}/cloud-keys/ed25519-private.pem)
    _tv4_make_private_key(${seal_pem} X25519)
    _tv4_make_private_key(${signing_pem} ED25519)
    _tv4_raw_key(seal_public "${seal_pem}" ${_TV4_X25519_PUBLIC_PREFIX} -in ${seal_pem} -pubout)
    _tv4_raw_key(verifying_public "${signing_pem}" ${_TV4_ED25519_PUBLIC_PREFIX} -in ${signing_pem} -pubout)
    _tv4_raw_key(seal_secret "${seal_pem}" ${_TV4_X25519_PRIVATE_PREFIX} -in ${seal_pem})
    _tv4_raw_key(signing_seed "${signing_pem}" ${_TV4_ED25519_PRIVATE_PREFIX} -in ${signing_pem})
    set(given FALSE)
    file(CONFIGURE OUTPUT ${test_include_dir}/support/cloud_private_keys.hpp CONTENT [[
#pragma once
// Made by configuring: the private halves of the cloud key pairs this build
// tree made for itself, for the tests' stand-in cloud only.
#include <string_view>
namespace tv4::test {
inline constexpr std::string_view kBuildSealSecretHex = "@seal_secret@";
inline constexpr std::string_view kBuildSigningSeedHex = "@signing_seed@";
}  // namespace tv4::test
]] @ONLY)
  endif()
  file(CONFIGURE OUTPUT ${include_dir}/seal/pinned_keys.hpp CONTENT [[
#pragma once
// Made by configuring: the public keys of the cloud that this build pins.
#include <string_view>
namespace tv4::seal {
inline constexpr std::string_view kServerSealKeyHex = "@seal_public@";
inline constexpr std::string_view kPinnedVerifyingKeyHex = "@verifying_public@";
}  // namespace tv4::seal
]] @ONLY)
  set(TV4_CLOUD_KEYS_GIVEN ${given} PARENT_SCOPE)
  set(TV4_CLOUD_KEYS_INCLUDE_DIR ${include_dir} PARENT_SCOPE)
  set(TV4_CLOUD_TEST_KEYS_INCLUDE_DIR ${test_include_dir} PARENT_SCOPE)
endfunction()

tv4_cloud_keys()
if(TV4_CLOUD_KEYS_GIVEN AND (TV4_BUILD_TESTS OR TV4_BUILD_BENCH))
  message(FATAL_ERROR "the tests and benchmarks play the cloud with key pairs of the build tree's own: "
                      "configure them without TV4_CLOUD_SEAL_KEY and TV4_CLOUD_VERIFYING_KEY")
endif()
