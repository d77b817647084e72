# embed_files(target library_name symbol path [symbol path ...]): links into `target` a library whose object holds
# each file's bytes under `symbol` and `symbol_size` (see framework/embedded.h).
function(embed_files target library)
  set(asm "${CMAKE_BINARY_DIR}/generated/${library}.S")
  set(content "    .section .rodata\n")
  set(depends)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args symbol path)
    get_filename_component(absolute "${path}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    list(APPEND depends "${absolute}")
    string(APPEND content
      "    .global ${symbol}\n    .global ${symbol}_size\n    .balign 16\n${symbol}:\n"
      "    .incbin \"${absolute}\"\n${symbol}_end:\n    .byte 0\n    .balign 8\n${symbol}_size:\n"
      "    .quad ${symbol}_end - ${symbol}\n")
  endwhile()
  string(APPEND content "    .section .note.GNU-stack,\"\",@progbits\n")
  file(WRITE "${asm}.in" "${content}")
  configure_file("${asm}.in" "${asm}" COPYONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${depends}")
  add_library(${library} STATIC "${asm}")
  target_link_libraries(${target} PUBLIC ${library})
endfunction()
