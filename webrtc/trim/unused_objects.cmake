# Included into the WebRTC library's own CMake project (scripts/build-webrtc
# passes it as CMAKE_PROJECT_tg_owt_INCLUDE): once every target of the project
# has its sources, the objects named in ORV_WEBRTC_UNUSED_OBJECTS (one a line,
# as the archive's build lists them: CMakeFiles/TARGET.dir/SOURCE.o for a
# source of the project, gen/... for an assembled one) have their sources made
# header-only, so they are neither compiled nor archived. They are the objects
# that none of our programs pulls out of the static archive
# (scripts/webrtc-unused-objects measures them).
if(NOT ORV_WEBRTC_UNUSED_OBJECTS)
  return()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORV_WEBRTC_UNUSED_OBJECTS}")

function(orv_leave_out_unused_sources)
  file(STRINGS "${ORV_WEBRTC_UNUSED_OBJECTS}" entries REGEX "^[^#]")
  set(paths "")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^CMakeFiles/[^/]+\\.dir/(.+)\\.o$")
      set(path "${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1}")
      if(NOT EXISTS "${path}")
        message(FATAL_ERROR "The unused WebRTC object ${entry} has no source ${path}")
      endif()
    elseif(entry MATCHES "^gen/.+\\.o$")
      set(path "${CMAKE_BINARY_DIR}/${entry}")
    else()
      message(FATAL_ERROR "Not an object of the WebRTC library's build: ${entry}")
    endif()
    list(APPEND paths "${path}")
  endforeach()
  set_source_files_properties(${paths} PROPERTIES HEADER_FILE_ONLY TRUE)
  list(LENGTH paths count)
  message(STATUS "Leaving out ${count} objects that our programs never link")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL orv_leave_out_unused_sources)
