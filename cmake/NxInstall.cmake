# Install rules. Two layouts:
# - per user (a plain `cmake --install build`, as scripts/run.sh does): Nembrix.vst3 into ~/.vst3 and
#   Nembrix.clap into ~/.clap of the user running the install (HOME is read when the install runs);
# - system (an explicit prefix: `cmake --install build --prefix /usr`, a prefix given at configure time,
#   a DESTDIR, or CPack): PREFIX/lib/vst3/Nembrix.vst3, PREFIX/lib/clap/Nembrix.clap, the tools in
#   PREFIX/bin, the manual, the copyright file and the licence in PREFIX/share/doc/nembrix.
# NX_INSTALL_LAYOUT=user|system, given at configure time or in the environment of the install (which wins),
# forces one layout: a system install into /usr/local, CMake's default prefix, needs it. Every rule goes through file(INSTALL), which honours DESTDIR.
set(NX_INSTALL_LAYOUT "auto" CACHE STRING "Install layout: auto, user or system")
set_property(CACHE NX_INSTALL_LAYOUT PROPERTY STRINGS auto user system)
if(NOT NX_INSTALL_LAYOUT MATCHES "^(auto|user|system)$")
  message(FATAL_ERROR "NX_INSTALL_LAYOUT must be auto, user or system, not '${NX_INSTALL_LAYOUT}'")
endif()

# CMake's default prefix stands for "no prefix chosen" (CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT is
# set only on the first configuration of a build folder, so it cannot tell).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(NX_UNCHOSEN_PREFIX "/usr/local")
else()
  set(NX_UNCHOSEN_PREFIX "")
endif()

set(NX_DOC_DIR ${PROJECT_SOURCE_DIR}/docs)

# The deliverables and tools are defined while the tree is read and later (deferred), so the rules are
# written once configuration has seen everything. They all run in this directory's install script, in
# this order.
function(_nx_install_rules)
  # 1. The layout, chosen when the install runs (the prefix may be given only then).
  install(CODE "
    set(_nx_layout \"${NX_INSTALL_LAYOUT}\")
    if(NOT \"\$ENV{NX_INSTALL_LAYOUT}\" STREQUAL \"\")
      set(_nx_layout \"\$ENV{NX_INSTALL_LAYOUT}\")
    endif()
    if(NOT _nx_layout MATCHES \"^(auto|user|system)\$\")
      message(FATAL_ERROR \"NX_INSTALL_LAYOUT must be auto, user or system, not '\${_nx_layout}'\")
    endif()
    if(_nx_layout STREQUAL \"auto\")
      if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND CMAKE_INSTALL_PREFIX STREQUAL \"${NX_UNCHOSEN_PREFIX}\")
        set(_nx_layout user)
      else()
        set(_nx_layout system)
      endif()
    endif()
    if(_nx_layout STREQUAL \"user\" AND \"\$ENV{HOME}\" STREQUAL \"\")
      message(FATAL_ERROR \"HOME is not set: cannot install into ~/.vst3 and ~/.clap\")
    endif()
    message(STATUS \"Nembrix install layout: \${_nx_layout}\")
    # Strips an installed binary when the install was asked to (--strip, CPack).
    function(_nx_strip file)
      if(CMAKE_INSTALL_DO_STRIP AND NOT \"${CMAKE_STRIP}\" STREQUAL \"\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment
                                --remove-section=.note \"\$ENV{DESTDIR}\${file}\" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR \"cannot strip \${file}\")
        endif()
      endif()
    endfunction()")

  # 2. The deliverables. The VST3 bundle is copied as a whole folder: the module and whatever the build
  #    puts beside it (moduleinfo.json).
  if(TARGET Nembrix_vst3 AND TARGET Nembrix_clap)
    install(CODE "
      if(_nx_layout STREQUAL \"user\")
        set(_nx_vst3_dir \"\$ENV{HOME}/.vst3\")
        set(_nx_clap_dir \"\$ENV{HOME}/.clap\")
      else()
        set(_nx_vst3_dir \"\${CMAKE_INSTALL_PREFIX}/lib/vst3\")
        set(_nx_clap_dir \"\${CMAKE_INSTALL_PREFIX}/lib/clap\")
      endif()
      file(INSTALL DESTINATION \"\${_nx_vst3_dir}\" TYPE DIRECTORY
           FILES \"${NX_OUT_DIR}/Nembrix.vst3\"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                 WORLD_READ WORLD_EXECUTE)
      file(INSTALL DESTINATION \"\${_nx_clap_dir}\" TYPE SHARED_LIBRARY
           FILES \"$<TARGET_FILE:Nembrix_clap>\")
      _nx_strip(\"\${_nx_vst3_dir}/Nembrix.vst3/Contents/x86_64-linux/Nembrix.so\")
      _nx_strip(\"\${_nx_clap_dir}/Nembrix.clap\")")
  endif()

  # 3. Tools and documentation: system layout only (a per-user install runs the tools from the build).
  set(tools "")
  set(strips "")
  foreach(t nembrix-render nembrix-peers)
    if(TARGET ${t})
      string(APPEND tools " \"$<TARGET_FILE:${t}>\"")
      string(APPEND strips "_nx_strip(\"\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:${t}>\")\n")
    endif()
  endforeach()
  file(GLOB images CONFIGURE_DEPENDS ${NX_DOC_DIR}/*.png)
  set(docs "")
  foreach(f ${NX_DOC_DIR}/manual.md ${images} ${PROJECT_SOURCE_DIR}/LICENSE ${NX_DOC_DIR}/copyright)
    if(EXISTS ${f})
      string(APPEND docs " \"${f}\"")
    endif()
  endforeach()
  set(code "")
  if(tools)
    string(APPEND code "file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/bin\" TYPE PROGRAM FILES ${tools})\n"
                       "${strips}")
  endif()
  if(docs)
    string(APPEND code "file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/doc/nembrix\" TYPE FILE"
                       " FILES ${docs})\n")
  endif()
  # Manual pages and the changelog, compressed as Debian wants them (gzip -n: no name, no time stamp).
  string(APPEND code "
    foreach(f \"${NX_DOC_DIR}/man/nembrix-peers.1\" \"${NX_DOC_DIR}/man/nembrix-render.1\"
              \"${NX_DOC_DIR}/changelog\")
      get_filename_component(n \"\${f}\" NAME)
      if(n STREQUAL \"changelog\")
        set(dir \"\${CMAKE_INSTALL_PREFIX}/share/doc/nembrix\")
      else()
        set(dir \"\${CMAKE_INSTALL_PREFIX}/share/man/man1\")
      endif()
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
      message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}/\${n}.gz\")
      execute_process(COMMAND gzip -9 -n -c \"\${f}\" OUTPUT_FILE \"\$ENV{DESTDIR}\${dir}/\${n}.gz\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"cannot compress \${f}\")
      endif()
      file(CHMOD \"\$ENV{DESTDIR}\${dir}/\${n}.gz\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/\${n}.gz\") # without DESTDIR, as CMake lists
    endforeach()
")
  install(CODE "if(_nx_layout STREQUAL \"system\")\n${code}endif()")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _nx_install_rules)
