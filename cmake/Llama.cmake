# Imports the llama.cpp build that scripts/deps.sh caches outside the checkout.
# LLAMA_ROOT is the cache folder (it holds src/ and build/); when it is not given,
# the dependency script is run to find or make it.
if(NOT LLAMA_ROOT)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/deps.sh
    OUTPUT_VARIABLE _deps_out RESULT_VARIABLE _deps_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/deps.sh failed")
  endif()
  string(REGEX REPLACE ".*\n" "" _deps_last "${_deps_out}")
  set(LLAMA_ROOT "${_deps_last}" CACHE PATH "llama.cpp cache folder" FORCE)
endif()
set(LLAMA_SRC ${LLAMA_ROOT}/src)
set(LLAMA_BUILD ${LLAMA_ROOT}/build)
if(NOT EXISTS ${LLAMA_BUILD}/bin/libllama.so)
  message(FATAL_ERROR "no llama.cpp build in ${LLAMA_ROOT}; run scripts/deps.sh")
endif()
message(STATUS "llama.cpp: ${LLAMA_ROOT}")

find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

function(_vantrel_import name file)
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file})
endfunction()

_vantrel_import(llama::ggml-base ${LLAMA_BUILD}/bin/libggml-base.so)
_vantrel_import(llama::ggml-cpu ${LLAMA_BUILD}/bin/libggml-cpu.so)
_vantrel_import(llama::ggml ${LLAMA_BUILD}/bin/libggml.so)
_vantrel_import(llama::llama ${LLAMA_BUILD}/bin/libllama.so)
_vantrel_import(llama::common ${LLAMA_BUILD}/bin/libllama-common.so)
_vantrel_import(llama::mtmd ${LLAMA_BUILD}/bin/libmtmd.so)

set_target_properties(llama::ggml-base PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SRC}/ggml/include"
  INTERFACE_COMPILE_DEFINITIONS "GGML_SHARED;GGML_BACKEND_SHARED")
set_target_properties(llama::ggml PROPERTIES INTERFACE_LINK_LIBRARIES "llama::ggml-base;llama::ggml-cpu")
set_target_properties(llama::llama PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SRC}/include"
  INTERFACE_COMPILE_DEFINITIONS "LLAMA_SHARED"
  INTERFACE_LINK_LIBRARIES "llama::ggml")
set_target_properties(llama::common PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SRC}/common;${LLAMA_SRC}/vendor"
  INTERFACE_LINK_LIBRARIES "llama::llama")
set_target_properties(llama::mtmd PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SRC}/tools/mtmd"
  INTERFACE_LINK_LIBRARIES "llama::llama")

# cpp-httplib (with OpenSSL) and nlohmann-json, as vendored in the llama.cpp tree.
add_library(llama::httplib STATIC IMPORTED GLOBAL)
set_target_properties(llama::httplib PROPERTIES
  IMPORTED_LOCATION ${LLAMA_BUILD}/vendor/cpp-httplib/libcpp-httplib.a
  INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SRC}/vendor"
  INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_TCP_NODELAY=1;CPPHTTPLIB_LISTEN_BACKLOG=512"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
add_library(llama::json INTERFACE IMPORTED GLOBAL)
set_target_properties(llama::json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${LLAMA_SRC}/vendor")

# Programs and fixtures find the library tools here.
set(LLAMA_BIN_DIR ${LLAMA_BUILD}/bin CACHE INTERNAL "")
set(LLAMA_MODELS_DIR ${LLAMA_SRC}/models CACHE INTERNAL "")
set(CMAKE_BUILD_RPATH ${LLAMA_BUILD}/bin)

# Whether the library's CPU backend runs its compute threads as an OpenMP team.
# The engine then gives its own per-row host work to the same team (the calling
# thread's pool) rather than to threads of its own.
set(VANTREL_GGML_OPENMP OFF)
if(EXISTS ${LLAMA_BUILD}/CMakeCache.txt)
  file(STRINGS ${LLAMA_BUILD}/CMakeCache.txt _ggml_openmp REGEX "^GGML_OPENMP:BOOL=")
  if(_ggml_openmp MATCHES "=(ON|1|TRUE)$")
    find_package(OpenMP COMPONENTS CXX)
    if(OpenMP_CXX_FOUND)
      set(VANTREL_GGML_OPENMP ON)
    endif()
  endif()
endif()
