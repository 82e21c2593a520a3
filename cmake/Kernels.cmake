# Compiles the compute kernels named in a list file to SPIR-V 1.3 and generates the embedded table.
# List file lines: <table name> <source file> [DEFINE=VALUE ...]; '#' starts a comment; order is table order.
# The modules are not optimised: the registry reads every declared binding and the local size from them.
# Each module is checked with spirv-val (package spirv-tools) when it is installed.
find_program(SPIRV_VAL spirv-val)
if(NOT SPIRV_VAL)
  message(WARNING "spirv-val not found (Debian package spirv-tools): kernels are embedded unchecked")
endif()

function(tesk_embed_kernels target list_file)
  get_filename_component(kernel_dir ${list_file} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/kernels)
  file(MAKE_DIRECTORY ${out_dir})
  set(spv_files)
  set(table_names)
  file(GLOB kernel_headers CONFIGURE_DEPENDS ${kernel_dir}/*.glsl)
  # A kernel source added later must enter the table without a manual re-configure.
  file(GLOB kernel_sources CONFIGURE_DEPENDS ${kernel_dir}/*.comp)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields 0 name)
    list(GET fields 1 source)
    list(LENGTH fields n)
    set(defines)
    if(n GREATER 2)
      list(SUBLIST fields 2 -1 def_fields)
      foreach(d IN LISTS def_fields)
        list(APPEND defines "-D${d}")
      endforeach()
    endif()
    if(NOT EXISTS ${kernel_dir}/${source})
      # Not written yet: left out of the table until its source exists.
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${name}" ident)
    set(spv ${out_dir}/${ident}.spv)
    # Compiled to a temporary name first so that a module that fails validation is never left as up to date.
    set(check_command)
    if(SPIRV_VAL)
      set(check_command COMMAND ${SPIRV_VAL} --target-env vulkan1.1 ${spv}.tmp)
    endif()
    add_custom_command(
      OUTPUT ${spv}
      COMMAND ${GLSLC} -fshader-stage=compute --target-env=vulkan1.1 -I${kernel_dir} ${defines}
              -o ${spv}.tmp ${kernel_dir}/${source}
      ${check_command}
      COMMAND ${CMAKE_COMMAND} -E rename ${spv}.tmp ${spv}
      DEPENDS ${kernel_dir}/${source} ${kernel_headers}
      COMMENT "glslc ${name}"
      VERBATIM)
    list(APPEND spv_files ${spv})
    list(APPEND table_names "${name}=${spv}")
  endforeach()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedKernels.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${generated}" "-DENTRIES=${table_names}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedKernels.cmake
    DEPENDS ${spv_files} ${PROJECT_SOURCE_DIR}/cmake/EmbedKernels.cmake ${list_file}
    COMMENT "Generating the embedded kernel table"
    VERBATIM)
  target_sources(${target} PRIVATE ${generated})
endfunction()
