# Imports the WebRTC native library built by scripts/build-webrtc as the
# target tg_owt::tg_owt. The prefix depends on our patches, so it is asked of
# the script rather than guessed. The library is built with NDEBUG defined
# (Release); several of its headers change class layouts with NDEBUG, so every
# translation unit that includes them must define it too (the imported target
# is given NDEBUG as an interface definition).
#
# A ThreadSanitizer build (ORV_SANITIZE=thread) links the library's instrumented
# copy (scripts/build-webrtc --sanitize thread), so races inside it or between
# it and the engine are seen rather than suppressed.
if(TARGET tg_owt::tg_owt)
  return()
endif()
set(_orv_webrtc_variant)
if(ORV_SANITIZE STREQUAL "thread")
  set(_orv_webrtc_variant --sanitize thread)
endif()
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-webrtc ${_orv_webrtc_variant} --print-prefix
  OUTPUT_VARIABLE ORV_WEBRTC_PREFIX
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS "${ORV_WEBRTC_PREFIX}/.complete")
  message(FATAL_ERROR "The WebRTC library for the current patches is not built yet "
                      "(expected in ${ORV_WEBRTC_PREFIX}); run scripts/build-webrtc ${_orv_webrtc_variant}")
endif()
# Re-run the configure step when our patches change (the prefix changes with them).
file(GLOB _orv_webrtc_patches ${PROJECT_SOURCE_DIR}/webrtc/patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_orv_webrtc_patches} ${PROJECT_SOURCE_DIR}/webrtc/patches)
# The package directory found last time is cached; after a patch change it
# names the old prefix, so it is searched for again every time.
unset(tg_owt_DIR CACHE)
find_package(tg_owt CONFIG REQUIRED PATHS "${ORV_WEBRTC_PREFIX}" NO_DEFAULT_PATH)
set_property(TARGET tg_owt::tg_owt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NDEBUG)
message(STATUS "WebRTC library: ${ORV_WEBRTC_PREFIX}")
# The list of objects the library leaves out is part of its prefix too.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/webrtc/trim/unused-objects.txt)
