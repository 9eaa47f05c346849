# The suite's kinds of target, for the CMakeLists.txt of every directory.

# suite_unit(<name> <sources>...): the unit's object files (target <name>_objs).
function(suite_unit name)
  add_library(${name}_objs OBJECT ${ARGN})
  target_include_directories(${name}_objs PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
endfunction()

# suite_module(<name> <sources>... [UNITS <unit>...]): a unit that is also a
# deliverable, combined (with the objects of the units it carries along) into
# one relocatable object build/obj/<name>.o that outside code can link. Its
# path is SUITE_MODULE_<name> in every directory, and in the global property
# SUITE_MODULES with the others (installed by cmake/install.cmake).
function(suite_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "UNITS")
  suite_unit(${name} ${arg_UNPARSED_ARGUMENTS})
  set(objs $<TARGET_OBJECTS:${name}_objs>)
  foreach(unit ${arg_UNITS})
    list(APPEND objs $<TARGET_OBJECTS:${unit}_objs>)
  endforeach()
  set(out ${SUITE_OBJ_DIR}/${name}.o)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_LINKER} -r -o ${out} ${objs}
    DEPENDS ${objs}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Combining module ${name}.o")
  add_custom_target(${name} ALL DEPENDS ${out})
  add_dependencies(${name} ${name}_objs)
  foreach(unit ${arg_UNITS})
    add_dependencies(${name} ${unit}_objs)
  endforeach()
  set_source_files_properties(${out} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(SUITE_MODULE_${name} ${out} CACHE INTERNAL "build/obj/${name}.o")
  set_property(GLOBAL APPEND PROPERTY SUITE_MODULES ${out})
endfunction()

# suite_link_runtime(<program>): libpng, zlib and the C++ runtime linked in
# where their static builds are installed (the same Debian releases as the
# shared ones): a program then starts in about 1.5 ms instead of 3.5, which
# counts for programs started once per picture. Sanitizer and cross builds
# keep the shared libraries.
if(NOT SUITE_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  find_library(SUITE_PNG_STATIC NAMES libpng16.a libpng.a)
  find_library(SUITE_Z_STATIC NAMES libz.a)
endif()
function(suite_link_runtime program)
  if(SUITE_PNG_STATIC AND SUITE_Z_STATIC)
    target_link_libraries(${program} PRIVATE ${SUITE_PNG_STATIC} ${SUITE_Z_STATIC}
      Threads::Threads m)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  else()
    target_link_libraries(${program} PRIVATE PNG::PNG Threads::Threads m)
  endif()
endfunction()
