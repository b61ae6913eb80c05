# The project's headers are included by folder ("foundation/Tarnix.Hash.h"). So that the
# layering of the libraries is enforced by the compiler, no target sees the whole source
# tree: each library gets an include root of its own, a folder in the build tree holding
# one link named after the library's folder, and passes it on to what links the library.
# A header of a library that a target does not link is then not found: an include that
# points up the layering fails to compile.
#
#   tx_include_root(<target> <folder> [PUBLIC|PRIVATE|INTERFACE])   (PUBLIC by default)
function(tx_include_root target folder)
  set(scope PUBLIC)
  if(ARGC GREATER 2)
    set(scope ${ARGV2})
  endif()
  set(root "${PROJECT_BINARY_DIR}/include-roots/${folder}")
  string(REPLACE "/" "_" link_name "${folder}")
  get_filename_component(parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(NOT EXISTS "${root}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "$<BUILD_INTERFACE:${root}>")
endfunction()
