# A program's command line is described once, in a Markdown table file (tools/usage/Usage.h
# describes its form); at build time usagegen renders it into a header, from which the
# program prints --help and --version, and into its manual page, installed gzipped in
# section 1. So the help text and the manual page cannot drift apart.
#
#   tx_usage(<target> <file.usage.md>)
#
# The program includes "usage/<file>.usage.h" (namespace usage: kHelp, kVersionLine,
# kRows). The target's property TX_MANPAGE holds the path of the generated manual page.
function(tx_usage target input)
  set(source "${CMAKE_CURRENT_SOURCE_DIR}/${input}")
  get_filename_component(stem "${input}" NAME_WE)
  file(STRINGS "${source}" heading REGEX "^# " LIMIT_COUNT 1)
  string(REGEX REPLACE "^# +" "" program "${heading}")
  string(STRIP "${program}" program)
  if(program STREQUAL "")
    message(FATAL_ERROR "${input}: the first heading must name the program (\"# name\")")
  endif()

  set(out "${PROJECT_BINARY_DIR}/usage")
  set(header "${out}/usage/${stem}.usage.h")
  set(manpage "${out}/man1/${program}.1")
  file(RELATIVE_PATH source_name "${PROJECT_SOURCE_DIR}" "${source}")
  add_custom_command(
    OUTPUT "${header}" "${manpage}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out}/usage" "${out}/man1"
    COMMAND usagegen "${source}" "${source_name}" "${PROJECT_NAME}" "${PROJECT_VERSION}" "${header}" "${manpage}"
    DEPENDS usagegen "${source}"
    COMMENT "Generating the help text and manual page of ${program}"
    VERBATIM)
  # Debian installs manual pages compressed; -n keeps the name and time out, so that the
  # same source gives the same bytes.
  add_custom_command(
    OUTPUT "${manpage}.gz"
    COMMAND gzip -9 -n -f -k "${manpage}"
    DEPENDS "${manpage}"
    VERBATIM)
  target_sources(${target} PRIVATE "${header}" "${manpage}.gz")
  target_include_directories(${target} PRIVATE "${out}")
  set_target_properties(${target} PROPERTIES TX_MANPAGE "${manpage}")
  install(FILES "${manpage}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)
endfunction()
