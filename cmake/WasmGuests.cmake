# Compiling WebAssembly test guests from C with Debian's clang and lld.
#
#   wasm_guest(<name> KIND <wasm32|wasm64|shared32> SOURCES <c files...>
#              [DEFINES <defs...>] [INCLUDES <dirs...>] [EXPORTS <symbols...>] [FLAGS <flags...>]
#              [MAX_MEMORY <bytes>] [BUNDLE] [BUNDLE_FILES <dir>])
#       wasm32    wasm32-wasi reactor with wasi-libc: exports memory, malloc, clap_entry,
#                 the function table (growable) and _initialize
#       wasm64    freestanding memory64 module (no libc; guests/common/freestanding.c gives
#                 malloc/free/memcpy/memset/memmove/memcmp/strlen)
#       shared32  freestanding wasm32 module with an imported shared memory, atomics, the
#                 "wasi" "thread-spawn" import and a wasi_thread_start export
#     FLAGS come after the default -O2 (so -O3 there wins).
#     Produces ${WASM_GUEST_DIR}/<name>.wasm, or with BUNDLE the folder
#     ${WASM_GUEST_DIR}/<name>.wclap/ holding module.wasm (and the files of BUNDLE_FILES).
#
#   wasm_wat(<name> <file.wat>)   WAT text to ${WASM_GUEST_DIR}/<name>.wasm with wabt
#
# Every guest is a dependency of the target `wasm_guests`.

find_program(WASM_CLANG NAMES clang-14 clang REQUIRED)
find_program(WASM_LLD NAMES wasm-ld-14 wasm-ld REQUIRED)
find_program(WAT2WASM wat2wasm REQUIRED)

set(WASM_GUEST_DIR "${CMAKE_BINARY_DIR}/guests" CACHE INTERNAL "")
set(WASM_SYSROOT "${CMAKE_BINARY_DIR}/wasm-sysroot")
file(MAKE_DIRECTORY "${WASM_SYSROOT}/include" "${WASM_SYSROOT}/lib" "${WASM_GUEST_DIR}")
if(NOT EXISTS "${WASM_SYSROOT}/include/wasm32-wasi")
  file(CREATE_LINK /usr/include/wasm32-wasi "${WASM_SYSROOT}/include/wasm32-wasi" SYMBOLIC)
  file(CREATE_LINK /usr/lib/wasm32-wasi "${WASM_SYSROOT}/lib/wasm32-wasi" SYMBOLIC)
endif()
file(GLOB WASM64_BUILTINS /usr/lib/llvm-*/lib/clang/*/lib/wasi/libclang_rt.builtins-wasm64.a)
file(GLOB WASM32_BUILTINS /usr/lib/llvm-*/lib/clang/*/lib/wasi/libclang_rt.builtins-wasm32.a)

set(WASM_GUEST_COMMON "${CMAKE_SOURCE_DIR}/guests/common")

if(NOT TARGET wasm_guests)
  add_custom_target(wasm_guests ALL)
endif()

function(wasm_guest name)
  cmake_parse_arguments(G "BUNDLE" "KIND;MAX_MEMORY;BUNDLE_FILES" "SOURCES;DEFINES;INCLUDES;EXPORTS;FLAGS" ${ARGN})
  if(NOT G_KIND)
    set(G_KIND wasm32)
  endif()
  set(srcs)
  foreach(s IN LISTS G_SOURCES)
    get_filename_component(abs "${s}" ABSOLUTE)
    list(APPEND srcs "${abs}")
  endforeach()
  set(flags -O2 -g0 -Wall -Wextra -I${WASM_GUEST_COMMON} -I${CLAP_INCLUDE_DIR} ${G_FLAGS})
  foreach(d IN LISTS G_DEFINES)
    list(APPEND flags -D${d})
  endforeach()
  # The headers of the include folders are dependencies too (a generated one among them).
  set(include_headers)
  foreach(i IN LISTS G_INCLUDES)
    get_filename_component(abs "${i}" ABSOLUTE)
    list(APPEND flags -I${abs})
    file(GLOB headers CONFIGURE_DEPENDS "${abs}/*.h")
    list(APPEND include_headers ${headers})
  endforeach()
  set(exports clap_entry malloc ${G_EXPORTS})
  set(ldflags -Wl,--export-table -Wl,--growable-table)
  foreach(e IN LISTS exports)
    list(APPEND ldflags -Wl,--export=${e})
  endforeach()

  if(G_KIND STREQUAL "wasm32")
    list(APPEND flags --target=wasm32-wasi --sysroot=${WASM_SYSROOT} -mexec-model=reactor)
  elseif(G_KIND STREQUAL "wasm64")
    list(APPEND flags --target=wasm64-unknown-unknown -nostdlib -ffreestanding -DWASM_GUEST_FREESTANDING=1)
    list(APPEND ldflags -Wl,--no-entry)
    list(APPEND srcs "${WASM_GUEST_COMMON}/freestanding.c")
    set(libs ${WASM64_BUILTINS})
  elseif(G_KIND STREQUAL "shared32")
    if(NOT G_MAX_MEMORY)
      set(G_MAX_MEMORY 67108864)
    endif()
    list(APPEND flags --target=wasm32-unknown-unknown -nostdlib -ffreestanding -matomics -mbulk-memory
         -DWASM_GUEST_FREESTANDING=1 -DWASM_GUEST_SHARED=1)
    list(APPEND ldflags -Wl,--no-entry -Wl,--shared-memory -Wl,--import-memory
         -Wl,--max-memory=${G_MAX_MEMORY} -Wl,--export=wasi_thread_start)
    list(APPEND srcs "${WASM_GUEST_COMMON}/freestanding.c")
    set(libs ${WASM32_BUILTINS})
  else()
    message(FATAL_ERROR "wasm_guest(${name}): unknown KIND ${G_KIND}")
  endif()

  if(G_BUNDLE)
    set(out "${WASM_GUEST_DIR}/${name}.wclap/module.wasm")
  else()
    set(out "${WASM_GUEST_DIR}/${name}.wasm")
  endif()
  get_filename_component(outdir "${out}" DIRECTORY)
  set(copy_cmd)
  set(extra_deps)
  if(G_BUNDLE_FILES)
    get_filename_component(bf "${G_BUNDLE_FILES}" ABSOLUTE)
    file(GLOB_RECURSE bundle_files CONFIGURE_DEPENDS "${bf}/*")
    set(copy_cmd COMMAND ${CMAKE_COMMAND} -E copy_directory "${bf}" "${outdir}")
    set(extra_deps ${bundle_files})
  endif()
  file(GLOB common_headers CONFIGURE_DEPENDS "${WASM_GUEST_COMMON}/*.h")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    ${copy_cmd}
    COMMAND ${WASM_CLANG} ${flags} ${ldflags} -o "${out}" ${srcs} ${libs}
    DEPENDS ${srcs} ${common_headers} ${include_headers} ${extra_deps}
    COMMENT "WebAssembly guest ${name} (${G_KIND})"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(guest_${name} DEPENDS "${out}")
  add_dependencies(wasm_guests guest_${name})
endfunction()

function(wasm_wat name file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${WASM_GUEST_DIR}/${name}.wasm")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${WAT2WASM} --enable-all -o "${out}" "${abs}"
    DEPENDS "${abs}"
    COMMENT "WebAssembly text ${name}" VERBATIM)
  add_custom_target(guest_${name} DEPENDS "${out}")
  add_dependencies(wasm_guests guest_${name})
endfunction()
