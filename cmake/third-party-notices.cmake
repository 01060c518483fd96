# The licences of the libraries that the release archives' tools carry
# linked in: the tarball's (statically linked with glibc, libstdc++ and
# libgcc) and the Windows ZIP's (MinGW-w64's runtime, winpthreads,
# libstdc++ and libgcc). They go into share/doc/coff2qz/third-party, with a
# README that names each library, its licence and its sources, as the
# Debian packages that the compiler took it from name them. The texts are
# kept in packaging/third-party as Debian ships them
# (/usr/share/common-licenses, /usr/share/doc/*/copyright).
#
# Each tool is linked with a linker map, link-maps/TOOL.map, which names
# the objects and archive members that went into it; the release archive's
# test (tests/archive_test.sh) finds a notice here for each of them.

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/link-maps)
foreach(tool coff2qz qzinfo qzcmp)
  target_link_options(${tool} PRIVATE "LINKER:-Map=${PROJECT_BINARY_DIR}/link-maps/${tool}.map")
endforeach()

find_program(COFF2QZ_DPKG_QUERY dpkg-query)
# coff2qz_library_source(VAR FILE): in VAR, where the sources of FILE (libc.a,
# say), as the compiler finds it, come from: the Debian source package and
# version that built the package holding it, and the upstream sources
# that this one was built from where it names them (Built-Using, as the
# cross compiler's packages do). Where dpkg does not know the file, VAR
# says so and names the file alone.
function(coff2qz_library_source var file)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "the compiler does not find ${file}, which the tools link")
  endif()
  file(REAL_PATH "${path}" path)
  set(owner "")
  if(COFF2QZ_DPKG_QUERY)
    execute_process(COMMAND ${COFF2QZ_DPKG_QUERY} -S "${path}"
                    OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^ ,:]+(:[^ ,:]+)?): ")
      set(owner "")
    else()
      set(owner ${CMAKE_MATCH_1})
    endif()
  endif()
  if(owner STREQUAL "")
    set(${var} "those of the release that built\n    ${path}\n    (dpkg names no package for it)." PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${COFF2QZ_DPKG_QUERY} -W
                          "-f=\${source:Package}|\${source:Version}|\${Version}|\${Built-Using}" ${owner}
                  OUTPUT_VARIABLE fields RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT fields MATCHES "^([^|]+)\\|([^|]+)\\|([^|]+)\\|(.*)$")
    message(FATAL_ERROR "dpkg-query does not tell the source package of ${owner}")
  endif()
  # Lines of the README, under the library's name.
  set(text "Debian's source package ${CMAKE_MATCH_1}, version ${CMAKE_MATCH_2}\n")
  string(APPEND text "    (apt-get source ${CMAKE_MATCH_1}=${CMAKE_MATCH_2}), which built the package\n")
  string(APPEND text "    ${owner} ${CMAKE_MATCH_3}, holding\n    ${path}")
  if(NOT CMAKE_MATCH_4 STREQUAL "")
    string(REPLACE ", " ",\n      " built_using "${CMAKE_MATCH_4}")
    string(APPEND text ",\n    from the sources of ${built_using}")
  endif()
  set(${var} "${text}." PARENT_SCOPE)
endfunction()

set(COFF2QZ_NOTICES ${PROJECT_SOURCE_DIR}/packaging/third-party)
coff2qz_library_source(COFF2QZ_GCC_SOURCE libstdc++.a)
if(WIN32)
  coff2qz_library_source(COFF2QZ_MINGW_SOURCE libmingwex.a)
  coff2qz_library_source(COFF2QZ_WINPTHREADS_SOURCE libwinpthread.a)
  configure_file(${COFF2QZ_NOTICES}/README.windows.in ${PROJECT_BINARY_DIR}/third-party/README @ONLY)
  set(COFF2QZ_NOTICE_FILES mingw-w64.copyright GPL-3 GCC-exception-3.1)
else()
  coff2qz_library_source(COFF2QZ_GLIBC_SOURCE libc.a)
  configure_file(${COFF2QZ_NOTICES}/README.static.in ${PROJECT_BINARY_DIR}/third-party/README @ONLY)
  set(COFF2QZ_NOTICE_FILES LGPL-2.1 glibc.copyright GPL-3 GCC-exception-3.1)
endif()
list(TRANSFORM COFF2QZ_NOTICE_FILES PREPEND ${COFF2QZ_NOTICES}/)
install(FILES ${PROJECT_BINARY_DIR}/third-party/README ${COFF2QZ_NOTICE_FILES}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/third-party)
