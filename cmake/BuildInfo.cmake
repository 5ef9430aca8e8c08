# Build identity, fixed at configure time.
#   VANTREL_BUILD_NUMBER, VANTREL_PRODUCT_NAME, VANTREL_PRODUCT_VERSION
#   VANTREL_BUILD_TARGET  operating system and processor of the build
#   VANTREL_BUILD_COMMIT  short commit id; "<commit>-dirty:<hash>" when tracked
#                         files differ from the commit (hash of the difference),
#                         "src:<hash>" without a git identity (hash of the source)
set(VANTREL_BUILD_NUMBER 1)
set(VANTREL_PRODUCT_NAME "Vantrel v2")
set(VANTREL_PRODUCT_VERSION "2.0.13")
set(VANTREL_BUILD_TARGET "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")

find_package(Git QUIET)
set(VANTREL_BUILD_COMMIT "")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit)
    set(VANTREL_BUILD_COMMIT ${_commit})
    execute_process(COMMAND ${GIT_EXECUTABLE} diff HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _diff ERROR_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND NOT _diff STREQUAL "")
      string(SHA256 _hash "${_diff}")
      string(SUBSTRING ${_hash} 0 12 _hash)
      set(VANTREL_BUILD_COMMIT "${_commit}-dirty:${_hash}")
    endif()
  endif()
endif()
if(VANTREL_BUILD_COMMIT STREQUAL "")
  file(GLOB_RECURSE _sources RELATIVE ${CMAKE_SOURCE_DIR}
    ${CMAKE_SOURCE_DIR}/CMakeLists.txt ${CMAKE_SOURCE_DIR}/cmake/*
    ${CMAKE_SOURCE_DIR}/include/* ${CMAKE_SOURCE_DIR}/ext/* ${CMAKE_SOURCE_DIR}/tools/*)
  list(SORT _sources)
  set(_all "")
  foreach(f ${_sources})
    file(SHA256 ${CMAKE_SOURCE_DIR}/${f} _h)
    string(APPEND _all "${f} ${_h}\n")
  endforeach()
  string(SHA256 _hash "${_all}")
  string(SUBSTRING ${_hash} 0 12 _hash)
  set(VANTREL_BUILD_COMMIT "src:${_hash}")
endif()
message(STATUS "build: b${VANTREL_BUILD_NUMBER}-${VANTREL_BUILD_COMMIT} (${VANTREL_BUILD_TARGET})")
