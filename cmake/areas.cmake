# add_area_folders(): adds every folder below the current source folder that holds a CMakeLists.txt of its own.
# Tests, benchmarks and fuzz targets keep one folder per area, so a new area needs no edit here.
function(add_area_folders)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${lists})
    get_filename_component(area ${list} DIRECTORY)
    add_subdirectory(${area})
  endforeach()
endfunction()
