# Builds the host package "orv-stream.deb" from this project's deliverables and
# writes the setup program's expected digest and size, computed from that very
# file. Run with cmake -P at every build; outputs are rewritten only when their
# content changes, so the setup program is relinked only for a new package.
#
# Variables:
#   MANIFEST   lines "file DEST SOURCE" or "link DEST TARGET" (DEST relative to the package root)
#   WORK       scratch directory for the package tree
#   PACKAGE    where the package file goes ("orv-stream.deb" beside the setup program)
#   VERSION    package version
#   DEPENDS    "auto" (computed with dpkg-shlibdeps) or the Depends field text (may be empty)
#   PREBUILT   optional: a package file delivered instead of building one
#   TEMPLATE   the source template of the expected-payload constants
#   CONSTANTS  the generated source file
cmake_minimum_required(VERSION 3.25)

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}.new" "${content}")
  file(RENAME "${path}.new" "${path}")
endfunction()

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "payload: ${ARGN} failed (${status}):\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(PREBUILT)
  if(NOT EXISTS "${PREBUILT}")
    message(FATAL_ERROR "payload: ${PREBUILT} does not exist")
  endif()
  file(COPY_FILE "${PREBUILT}" "${PACKAGE}" ONLY_IF_DIFFERENT)
else()
  file(STRINGS "${MANIFEST}" entries)
  # The package is rebuilt only when what goes into it changed.
  set(fingerprint "${VERSION}|${DEPENDS}")
  foreach(entry IN LISTS entries)
    string(REPLACE " " ";" fields "${entry}")
    list(GET fields 0 kind)
    list(GET fields 2 source)
    if(kind STREQUAL "file")
      file(SHA256 "${source}" content)
      string(APPEND fingerprint "|${entry}:${content}")
    else()
      string(APPEND fingerprint "|${entry}")
    endif()
  endforeach()
  set(fingerprint_file "${WORK}/fingerprint")
  set(old_fingerprint "")
  if(EXISTS "${fingerprint_file}")
    file(READ "${fingerprint_file}" old_fingerprint)
  endif()
  if(NOT EXISTS "${PACKAGE}" OR NOT old_fingerprint STREQUAL fingerprint)
    set(root "${WORK}/root")
    file(REMOVE_RECURSE "${WORK}")
    file(MAKE_DIRECTORY "${root}/DEBIAN" "${root}/usr/share/doc/orv-stream-host")
    set(elf_files "")
    foreach(entry IN LISTS entries)
      string(REPLACE " " ";" fields "${entry}")
      list(GET fields 0 kind)
      list(GET fields 1 dest)
      list(GET fields 2 source)
      get_filename_component(parent "${root}/${dest}" DIRECTORY)
      file(MAKE_DIRECTORY "${parent}")
      if(kind STREQUAL "file")
        file(COPY_FILE "${source}" "${root}/${dest}")
        if(dest MATCHES "^usr/bin/")
          file(CHMOD "${root}/${dest}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                   WORLD_READ WORLD_EXECUTE)
          list(APPEND elf_files "${root}/${dest}")
        elseif(dest MATCHES "^usr/lib/[^/]+/[^/]+\\.so")
          file(CHMOD "${root}/${dest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
          list(APPEND elf_files "${root}/${dest}")
        else()
          file(CHMOD "${root}/${dest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()
      elseif(NOT EXISTS "${root}/${dest}")
        file(CREATE_LINK "${source}" "${root}/${dest}" SYMBOLIC)
      endif()
    endforeach()
    # Programs and libraries come from the build tree, where a program that
    # links our own library carries that tree as its run path; installed, they
    # find each other in the system's library folder.
    foreach(elf IN LISTS elf_files)
      file(RPATH_REMOVE FILE "${elf}")
    endforeach()
    file(WRITE "${root}/usr/share/doc/orv-stream-host/copyright"
         "ORV Stream host application, peer engine, signaling client, codec probe and updater.\n")

    set(depends "${DEPENDS}")
    if(depends STREQUAL "auto")
      set(depends "")
      if(elf_files)
        # dpkg-shlibdeps wants a source package's control file in its working directory.
        file(MAKE_DIRECTORY "${WORK}/shlibs/debian")
        file(WRITE "${WORK}/shlibs/debian/control" "")
        set(own_libraries "-l${root}/usr/lib/x86_64-linux-gnu")
        execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info "${own_libraries}" ${elf_files}
                        WORKING_DIRECTORY "${WORK}/shlibs" RESULT_VARIABLE status OUTPUT_VARIABLE out
                        ERROR_VARIABLE err)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR "payload: dpkg-shlibdeps could not compute the package's dependencies:\n${err}\n"
                              "Set ORV_PAYLOAD_DEPENDS to the Depends field instead of \"auto\".")
        endif()
        string(REGEX REPLACE "^shlibs:Depends=" "" depends "${out}")
        string(STRIP "${depends}" depends)
      endif()
    endif()

    # Installed-Size in KiB, as dpkg counts it.
    set(total 0)
    file(GLOB_RECURSE payload_files LIST_DIRECTORIES false "${root}/usr/*")
    foreach(f IN LISTS payload_files)
      if(NOT IS_SYMLINK "${f}")
        file(SIZE "${f}" size)
        math(EXPR total "${total} + (${size} + 1023) / 1024")
      endif()
    endforeach()

    set(control "Package: orv-stream-host\nVersion: ${VERSION}\nArchitecture: amd64\n")
    string(APPEND control "Maintainer: ORV Stream maintainers <maintainers@orv-stream.invalid>\n")
    string(APPEND control "Installed-Size: ${total}\nSection: video\nPriority: optional\n")
    if(depends)
      string(APPEND control "Depends: ${depends}\n")
    endif()
    string(APPEND control "Description: ORV Stream host application and its streaming libraries\n"
                          " The host application with its peer engine and signaling client libraries\n"
                          " (and their C headers), the codec probe and the updater.\n")
    file(WRITE "${root}/DEBIAN/control" "${control}")

    # A fixed date makes the package reproducible from the same deliverables.
    set(ENV{SOURCE_DATE_EPOCH} 1700000000)
    run_checked(dpkg-deb --root-owner-group -Zxz --build "${root}" "${WORK}/package.deb")
    file(COPY_FILE "${WORK}/package.deb" "${PACKAGE}" ONLY_IF_DIFFERENT)
    file(WRITE "${fingerprint_file}" "${fingerprint}")
  endif()
endif()

file(SHA256 "${PACKAGE}" ORV_PAYLOAD_DIGEST)
file(SIZE "${PACKAGE}" ORV_PAYLOAD_SIZE)
set(ORV_PAYLOAD_VERSION "${VERSION}")
file(READ "${TEMPLATE}" template)
string(CONFIGURE "${template}" constants @ONLY)
write_if_changed("${CONSTANTS}" "${constants}")
