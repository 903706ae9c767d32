# What a host application builds against: the pkg-config files orv-webrtc.pc,
# orv-signaling.pc and orv-gst.pc and the CMake package OrvStream (imported
# targets Orv::webrtc, Orv::signaling and Orv::gst), for each library this
# build makes. Every
# path in them is relative to the file's own folder, so a prefix can be moved.
#
# Written twice: for `cmake --install` (CMAKE_INSTALL_LIBDIR under the install
# prefix) and for the host package (lib/x86_64-linux-gnu under /usr), whose
# files the setup payload picks up from ORV_PACKAGE_DEVELOPMENT_FILES.
include(CMakePackageConfigHelpers)

# Writes the files for the layout `libdir`/`includedir` (relative to a prefix)
# into `out`/<libdir>/{pkgconfig,cmake/OrvStream}/; `written` receives their
# paths relative to `out`.
function(orv_write_development_files out libdir includedir written)
  set(ORV_LIBDIR ${libdir})
  set(ORV_INCLUDEDIR ${includedir})
  file(RELATIVE_PATH ORV_PC_TO_PREFIX /prefix/${libdir}/pkgconfig /prefix)
  file(RELATIVE_PATH ORV_CMAKE_TO_PREFIX /prefix/${libdir}/cmake/OrvStream /prefix)
  string(REGEX REPLACE "/$" "" ORV_PC_TO_PREFIX "${ORV_PC_TO_PREFIX}")
  string(REGEX REPLACE "/$" "" ORV_CMAKE_TO_PREFIX "${ORV_CMAKE_TO_PREFIX}")
  set(ORV_PACKAGE_LIBRARIES "")
  set(files "")
  foreach(pair "webrtc;orv_webrtc;orv-webrtc" "signaling;orv-signaling;orv-signaling" "gst;orv-gst;orv-gst")
    list(GET pair 0 name)
    list(GET pair 1 target)
    list(GET pair 2 pc)
    if(TARGET ${target})
      get_target_property(version ${target} VERSION)
      get_target_property(soversion ${target} SOVERSION)
      string(APPEND ORV_PACKAGE_LIBRARIES " ${name}:lib${target}.so.${version}:lib${target}.so.${soversion}")
      configure_file(${PROJECT_SOURCE_DIR}/cmake/package/${pc}.pc.in ${out}/${libdir}/pkgconfig/${pc}.pc @ONLY)
      list(APPEND files ${libdir}/pkgconfig/${pc}.pc)
    endif()
  endforeach()
  string(STRIP "${ORV_PACKAGE_LIBRARIES}" ORV_PACKAGE_LIBRARIES)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/OrvStreamConfig.cmake.in
                 ${out}/${libdir}/cmake/OrvStream/OrvStreamConfig.cmake @ONLY)
  write_basic_package_version_file(${out}/${libdir}/cmake/OrvStream/OrvStreamConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  list(APPEND files ${libdir}/cmake/OrvStream/OrvStreamConfig.cmake
                    ${libdir}/cmake/OrvStream/OrvStreamConfigVersion.cmake)
  set(${written} ${files} PARENT_SCOPE)
endfunction()

if(NOT TARGET orv_webrtc AND NOT TARGET orv-signaling)
  return()
endif()

set(ORV_INSTALL_LAYOUT ${CMAKE_BINARY_DIR}/development/install)
orv_write_development_files(${ORV_INSTALL_LAYOUT} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR} files)
foreach(file IN LISTS files)
  cmake_path(GET file PARENT_PATH folder)
  install(FILES ${ORV_INSTALL_LAYOUT}/${file} DESTINATION ${folder})
endforeach()

set(ORV_PACKAGE_LAYOUT ${CMAKE_BINARY_DIR}/development/package)
orv_write_development_files(${ORV_PACKAGE_LAYOUT} lib/x86_64-linux-gnu include files)
set(lines "")
foreach(file IN LISTS files)
  string(APPEND lines "file usr/${file} ${ORV_PACKAGE_LAYOUT}/${file}\n")
endforeach()
set_property(GLOBAL PROPERTY ORV_PACKAGE_DEVELOPMENT_FILES "${lines}")
