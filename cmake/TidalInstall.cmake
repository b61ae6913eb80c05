# Installing the libraries so that other projects build against them without our sources:
#
#   <prefix>/lib/libtidal-<name>.a                 the static library
#   <prefix>/include/tidal/<folder>/*.h             its public headers, and of internal/ only
#                                                   those a public header includes
#   <prefix>/lib/cmake/tidal/                       find_package(tidal): targets tidal::<name>,
#                                                   each with its dependencies
#   <prefix>/lib/pkgconfig/tidal-<name>.pc          the same for pkg-config
#
#   tx_install_library(<target> <name> DESCRIPTION <text>)
#
# called in a library's folder after its target_link_libraries, below what it links. Every
# library a tidal library links must be installed too, or be one of the outside libraries
# named in the table below (which gives its find_package name and its pkg-config form).
# Downstream code includes by folder, as we do: #include "bson/Tarnix.Bson.h".

# Outside dependencies: link item, find_package name ("" for none), pkg-config form: a
# module name for Requires, or "-l..."/"-pthread" flags for Libs.
set(TX_OUTSIDE_DEPENDENCIES
  "Threads::Threads|Threads|-pthread"
  "dl||-ldl"
  # The record store's databases: Debian ships sqlite3.pc and libpq.pc.
  "SQLite::SQLite3|SQLite3|sqlite3"
  "PostgreSQL::PostgreSQL|PostgreSQL|libpq")

set(TX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/tidal")
set(TX_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The internal headers of FOLDER that the headers in AHEADERS include, directly or through
# one another: they are part of what a public header needs to compile.
function(tx_reached_internal_headers folder out)
  set(pending ${ARGN})
  set(found "")
  while(pending)
    list(POP_FRONT pending header)
    file(STRINGS "${header}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"${folder}/internal/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"${folder}/(internal/[^\"]+)\".*$" "\\1" relative "${line}")
      set(path "${PROJECT_SOURCE_DIR}/${folder}/${relative}")
      if(NOT path IN_LIST found)
        if(NOT EXISTS "${path}")
          message(FATAL_ERROR "${header} includes ${folder}/${relative}, which does not exist")
        endif()
        list(APPEND found "${path}")
        list(APPEND pending "${path}")
      endif()
    endforeach()
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(tx_install_library target name)
  cmake_parse_arguments(L "" "DESCRIPTION" "" ${ARGN})
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "tidal-${name}" EXPORT_NAME "${name}"
                                             TX_PKG_NAME "tidal-${name}")
  add_library(tidal::${name} ALIAS ${target})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} INTERFACE "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tidal>")
  install(TARGETS ${target} EXPORT tidalTargets
          ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)

  file(GLOB public_headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  tx_reached_internal_headers(${folder} internal_headers ${public_headers})
  install(FILES ${public_headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tidal/${folder}"
          COMPONENT Development)
  if(internal_headers)
    install(FILES ${internal_headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tidal/${folder}/internal"
            COMPONENT Development)
  endif()

  # pkg-config: what the target links, in the same order.
  set(requires "")
  set(libs "")
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(item IN LISTS links)
    if(TARGET ${item})
      get_target_property(item_pkg ${item} TX_PKG_NAME)
      if(item_pkg)
        list(APPEND requires "${item_pkg}")
        continue()
      endif()
    endif()
    set(mapped FALSE)
    foreach(row IN LISTS TX_OUTSIDE_DEPENDENCIES)
      string(REPLACE "|" ";" row "${row}")
      list(GET row 0 row_item)
      list(GET row 1 row_package)
      list(GET row 2 row_pkg)
      if(item STREQUAL row_item)
        set(mapped TRUE)
        if(row_pkg MATCHES "^-")
          list(APPEND libs "${row_pkg}")
        else()
          list(APPEND requires "${row_pkg}")
        endif()
        if(row_package)
          set_property(GLOBAL APPEND PROPERTY TX_FIND_DEPENDENCIES "${row_package}")
        endif()
      endif()
    endforeach()
    if(NOT mapped)
      message(FATAL_ERROR "tx_install_library(${target}): it links ${item}, which is neither an installed "
                          "tidal library nor in TX_OUTSIDE_DEPENDENCIES (cmake/TidalInstall.cmake)")
    endif()
  endforeach()
  list(JOIN requires ", " TX_PC_REQUIRES)
  list(JOIN libs " " TX_PC_LIBS)
  set(TX_PC_NAME "tidal-${name}")
  set(TX_PC_DESCRIPTION "${L_DESCRIPTION}")
  # The prefix is found from the file's own place, so that the installed tree can move.
  file(RELATIVE_PATH TX_PC_PREFIX_FROM_PCFILEDIR "/p/${TX_INSTALL_PKGCONFIGDIR}" "/p")
  string(REGEX REPLACE "/$" "" TX_PC_PREFIX_FROM_PCFILEDIR "${TX_PC_PREFIX_FROM_PCFILEDIR}")
  set(pc "${PROJECT_BINARY_DIR}/pkgconfig/tidal-${name}.pc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/tidal-library.pc.in" "${pc}" @ONLY)
  install(FILES "${pc}" DESTINATION "${TX_INSTALL_PKGCONFIGDIR}" COMPONENT Development)
  set_property(GLOBAL APPEND PROPERTY TX_INSTALLED_LIBRARIES "${name}")
endfunction()

# The CMake package, once every library is declared.
function(tx_install_package)
  include(CMakePackageConfigHelpers)
  get_property(TX_FIND_DEPENDENCIES GLOBAL PROPERTY TX_FIND_DEPENDENCIES)
  list(REMOVE_DUPLICATES TX_FIND_DEPENDENCIES)
  get_property(TX_INSTALLED_LIBRARIES GLOBAL PROPERTY TX_INSTALLED_LIBRARIES)
  install(EXPORT tidalTargets NAMESPACE tidal:: DESTINATION "${TX_INSTALL_CMAKEDIR}" COMPONENT Development)
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/tidalConfig.cmake.in"
                                "${PROJECT_BINARY_DIR}/cmake/tidalConfig.cmake"
                                INSTALL_DESTINATION "${TX_INSTALL_CMAKEDIR}")
  # 0.x: a minor version may change the interfaces.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/tidalConfigVersion.cmake"
                                   COMPATIBILITY SameMinorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/cmake/tidalConfig.cmake"
                "${PROJECT_BINARY_DIR}/cmake/tidalConfigVersion.cmake"
          DESTINATION "${TX_INSTALL_CMAKEDIR}" COMPONENT Development)
endfunction()
