# Post-build steps for firmware targets, run by fwpost.
#
#   fwpost_sign(<image>
#               [OUTPUT <signed.elf>] [HEX <signed.hex>]
#               [SREC <signed.srec>] [BIN <signed.bin>]
#               [SCHEME <word>...]          e.g. SHA256 | CRC | HMAC SHA256 | CMAC-AES-128
#               [ENCRYPT <cipher>] [KEY <file>|<pkcs11-uri>] [IV <file>]
#               [PIN_ENV <variable>] [PKCS11_MODULE <module.so>]
#               [FILL <byte>] [STEP <target-name>])
#   fwpost_merge(<step-target-name> INPUTS <image>... OUTPUT <merged.elf> [HEX <merged.hex>]
#                [SREC <merged.srec>] [BIN <merged.bin>] [FILL <byte>])
#   fwpost_patch(<image> [OUTPUT <patch.kvacd2>]
#                [ENCRYPT <cipher> KEY <file> [IV <file>]] [FILL <byte>] [STEP <target-name>])
#   fwpost_codeshare(<image> SYMBOLS <symbols.txt> TOOLCHAIN <GCC|ARMCC|IAR>
#                    [OUTPUT <shared.s>] [STEP <target-name>])
#   fwpost_verify(<target-name> IMAGE <signed.elf>
#                 [SCHEME <word>...] [ENCRYPT <cipher>] [KEY <file>] [IV <file>]
#                 [HEX <signed.hex>] [SREC <signed.srec>] [BIN <signed.bin>]
#                 [PATCH <patch.kvacd2> [PATCH_ENCRYPT <cipher> PATCH_KEY <file>
#                                        [PATCH_IV <file>]]] [FILL <byte>])
#
# fwpost_verify checks a signed image (and its HEX and patch files) with
# fwpost -C and fails the build when any check finds a mismatch. SCHEME,
# ENCRYPT, KEY and IV name how the image was signed, as for fwpost_sign; for
# RSASSA-PKCS the KEY may be the public key. It writes only a stamp file,
# <target-name>.verified, so it reruns when any file it checks changes.
#
# FILL is passed as --fill: the value of bytes no segment supplies (e.g. 0xFF).
#
# SREC and BIN are passed as --srec and --bin: the image's HEX rows as
# S-records, and its raw bytes per memory. How many binaries there are depends
# on the image (BIN itself for one memory with data, <BIN stem>-<N>.bin for
# several), so they are byproducts of the step, not listed in FWPOST_OUTPUTS;
# a step that reads them depends on the image, made in the same run. For
# fwpost_verify, BIN is the same name given to fwpost_sign or fwpost_merge.
#
# An <image> is either an executable target (its linked file is used) or the
# path of an ELF file, for instance the OUTPUT of an earlier fwpost_sign in the
# same directory. Relative paths are taken from the current binary directory
# for outputs and from the current source directory for inputs.
#
# Every step is a custom command that declares its output files and depends
# on the input image, the key and IV files and fwpost itself, so the outputs
# are rebuilt whenever any of them changes. A custom target (default name
# <image>_sign, <image>_patch, <image>_codeshare) built by default drives it;
# its FWPOST_OUTPUTS property lists the files. When fwpost fails, its message
# is printed and the build stops.
#
# A KEY that starts with "pkcs11:" names a key in a PKCS#11 token (RFC 7512
# URI, semicolons and all) and is passed through unchanged. PIN_ENV names the
# environment variable that holds the token's PIN (or a PEM key's passphrase)
# when the build runs: fwpost gets "--key-pass env:<variable>", so the PIN
# itself is never written into the build files nor onto a command line.
#
# The fwpost program used is FWPOST_EXECUTABLE, set by find_package(fwpost);
# a project that builds fwpost itself may set it to $<TARGET_FILE:fwpost>.

include_guard(GLOBAL)

function(_fwpost_require_executable)
  if(NOT FWPOST_EXECUTABLE)
    find_program(FWPOST_EXECUTABLE fwpost)
  endif()
  if(NOT FWPOST_EXECUTABLE)
    message(FATAL_ERROR "fwpost: FWPOST_EXECUTABLE is not set and fwpost is not on the search path")
  endif()
endfunction()

# _fwpost_input(<image> <file-var> <depends-var> <name-var>)
# Resolves an image argument to the file to read, what the step depends on,
# and a short name for default outputs and target names.
function(_fwpost_input image file_var deps_var name_var)
  if(TARGET "${image}")
    set(file "$<TARGET_FILE:${image}>")
    set(deps "${image}" "$<TARGET_FILE:${image}>")
    set(name "${image}")
  else()
    get_filename_component(file "${image}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    if(NOT EXISTS "${file}")
      # Not produced yet in the binary tree: maybe a source file.
      get_filename_component(src "${image}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(EXISTS "${src}")
        set(file "${src}")
      endif()
    endif()
    set(deps "${file}")
    get_filename_component(name "${image}" NAME_WE)
  endif()
  set(${file_var} "${file}" PARENT_SCOPE)
  set(${deps_var} "${deps}" PARENT_SCOPE)
  string(MAKE_C_IDENTIFIER "${name}" name)
  set(${name_var} "${name}" PARENT_SCOPE)
endfunction()

function(_fwpost_output path var)
  get_filename_component(abs "${path}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(${var} "${abs}" PARENT_SCOPE)
endfunction()

function(_fwpost_source path var)
  get_filename_component(abs "${path}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${var} "${abs}" PARENT_SCOPE)
endfunction()

# _fwpost_crypto_args(<args-var> <depends-var> <prefix>)
# Appends --encrypt/--key/--iv of the parsed <prefix>_ENCRYPT, _KEY and _IV.
# --encrypt goes first: for the RSA ciphers it makes --key name a PEM file.
macro(_fwpost_crypto_args args_var deps_var prefix)
  if(${prefix}_ENCRYPT)
    list(APPEND ${args_var} --encrypt "${${prefix}_ENCRYPT}")
  endif()
  if(${prefix}_KEY MATCHES "^[Pp][Kk][Cc][Ss]11:")
    # A key in a token: no file to resolve or depend on. Its semicolons are
    # escaped so that the URI stays one element of the argument list.
    string(REPLACE ";" "\\;" _fwpost_uri "${${prefix}_KEY}")
    list(APPEND ${args_var} --key "${_fwpost_uri}")
  elseif(${prefix}_KEY)
    _fwpost_source("${${prefix}_KEY}" _fwpost_key)
    list(APPEND ${args_var} --key "${_fwpost_key}")
    list(APPEND ${deps_var} "${_fwpost_key}")
  endif()
  if(${prefix}_PIN_ENV)
    list(APPEND ${args_var} --key-pass "env:${${prefix}_PIN_ENV}")
  endif()
  if(${prefix}_PKCS11_MODULE)
    list(APPEND ${args_var} --pkcs11-module "${${prefix}_PKCS11_MODULE}")
  endif()
  if(${prefix}_IV)
    _fwpost_source("${${prefix}_IV}" _fwpost_iv)
    list(APPEND ${args_var} --iv "${_fwpost_iv}")
    list(APPEND ${deps_var} "${_fwpost_iv}")
  endif()
endmacro()

# _fwpost_image_file_args(<args-var> <outputs-var> <byproducts-var> <prefix>)
# Appends --srec and --bin of <prefix>_SREC and <prefix>_BIN: the S-record file
# is an output; the binaries, one or several by the image's memories, are
# byproducts (BIN itself and <BIN stem>-<N>.bin are not known before the run).
macro(_fwpost_image_file_args args_var outputs_var byproducts_var prefix)
  set(${byproducts_var})
  if(${prefix}_SREC)
    _fwpost_output("${${prefix}_SREC}" _fwpost_srec)
    list(APPEND ${args_var} --srec "${_fwpost_srec}")
    list(APPEND ${outputs_var} "${_fwpost_srec}")
  endif()
  if(${prefix}_BIN)
    _fwpost_output("${${prefix}_BIN}" _fwpost_bin)
    list(APPEND ${args_var} --bin "${_fwpost_bin}")
    list(APPEND ${byproducts_var} "${_fwpost_bin}")
  endif()
endmacro()

# _fwpost_fill_args(<args-var> <prefix>): appends --fill of <prefix>_FILL when given; 0 counts.
function(_fwpost_fill_args args_var prefix)
  if(NOT "${${prefix}_FILL}" STREQUAL "")
    set(${args_var} ${${args_var}} --fill "${${prefix}_FILL}" PARENT_SCOPE)
  endif()
endfunction()

# _fwpost_step(<target> <comment> OUTPUTS <files>... DEPENDS <deps>... ARGS <args>...)
function(_fwpost_step target comment)
  cmake_parse_arguments(PARSE_ARGV 2 S "" "STAMP" "OUTPUTS;BYPRODUCTS;DEPENDS;ARGS")
  if(TARGET "${target}")
    message(FATAL_ERROR "fwpost: target ${target} already exists; choose another with STEP")
  endif()
  set(tool_deps)
  if(TARGET fwpost)
    # fwpost is built in this project: run and depend on the built program.
    set(tool "$<TARGET_FILE:fwpost>")
    list(APPEND tool_deps fwpost)
  else()
    _fwpost_require_executable()
    set(tool "${FWPOST_EXECUTABLE}")
    list(APPEND tool_deps "${FWPOST_EXECUTABLE}")
  endif()
  set(stamp_command)
  if(S_STAMP)
    # A step that writes nothing of its own marks its success with a stamp file.
    set(stamp_command COMMAND "${CMAKE_COMMAND}" -E touch "${S_STAMP}")
  endif()
  set(byproducts)
  if(S_BYPRODUCTS)
    set(byproducts BYPRODUCTS ${S_BYPRODUCTS})
  endif()
  add_custom_command(
    OUTPUT ${S_OUTPUTS}
    ${byproducts}
    COMMAND "${tool}" ${S_ARGS}
    ${stamp_command}
    DEPENDS ${S_DEPENDS} ${tool_deps}
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${S_OUTPUTS})
  set_property(TARGET ${target} PROPERTY FWPOST_OUTPUTS ${S_OUTPUTS})
  # A step that reads the output of an earlier step waits for that step's
  # target, so the producing command never runs twice in a parallel build.
  foreach(dep IN LISTS S_DEPENDS)
    string(MAKE_C_IDENTIFIER "${dep}" key)
    get_property(producer GLOBAL PROPERTY _FWPOST_PRODUCER_${key})
    if(producer)
      add_dependencies(${target} ${producer})
    endif()
  endforeach()
  foreach(out IN LISTS S_OUTPUTS)
    string(MAKE_C_IDENTIFIER "${out}" key)
    set_property(GLOBAL PROPERTY _FWPOST_PRODUCER_${key} ${target})
  endforeach()
endfunction()

function(fwpost_sign image)
  # PARSE_ARGV keeps the semicolons of a PKCS#11 URI inside its one value.
  cmake_parse_arguments(PARSE_ARGV 1 A ""
                        "OUTPUT;HEX;SREC;BIN;ENCRYPT;KEY;IV;FILL;STEP;PIN_ENV;PKCS11_MODULE"
                        "SCHEME")
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fwpost_sign: unexpected arguments: ${A_UNPARSED_ARGUMENTS}")
  endif()
  _fwpost_input("${image}" in deps name)
  if(NOT A_OUTPUT)
    set(A_OUTPUT "${name}_signed.elf")
  endif()
  if(NOT A_STEP)
    set(A_STEP "${name}_sign")
  endif()
  _fwpost_output("${A_OUTPUT}" out)
  if(out STREQUAL in)
    # Signing in place would rewrite the linker's output and relink every time.
    message(FATAL_ERROR "fwpost_sign: OUTPUT must differ from the input image")
  endif()
  set(outputs "${out}")
  set(args -S "${in}" ${A_SCHEME})
  _fwpost_crypto_args(args deps A)
  list(APPEND args --output "${out}")
  if(A_HEX)
    _fwpost_output("${A_HEX}" hex)
    list(APPEND args --hex "${hex}")
    list(APPEND outputs "${hex}")
  endif()
  _fwpost_image_file_args(args outputs byproducts A)
  _fwpost_fill_args(args A)
  set(scheme ${A_SCHEME} ${A_ENCRYPT})
  string(REPLACE ";" " " scheme "${scheme}")
  if(NOT scheme)
    set(scheme "(no signature scheme)")
  endif()
  _fwpost_step(${A_STEP} "fwpost: signing ${name} ${scheme}"
    OUTPUTS ${outputs} BYPRODUCTS ${byproducts} DEPENDS ${deps} ARGS ${args})
endfunction()

function(fwpost_merge step)
  cmake_parse_arguments(A "" "OUTPUT;HEX;SREC;BIN;FILL" "INPUTS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fwpost_merge: unexpected arguments: ${A_UNPARSED_ARGUMENTS}")
  endif()
  list(LENGTH A_INPUTS count)
  if(count LESS 2)
    message(FATAL_ERROR "fwpost_merge: INPUTS needs at least two images")
  endif()
  if(NOT A_OUTPUT)
    message(FATAL_ERROR "fwpost_merge: OUTPUT is required (the first input is never overwritten)")
  endif()
  set(files)
  set(deps)
  foreach(image IN LISTS A_INPUTS)
    _fwpost_input("${image}" in d name)
    list(APPEND files "${in}")
    list(APPEND deps ${d})
  endforeach()
  _fwpost_output("${A_OUTPUT}" out)
  set(outputs "${out}")
  set(args -M ${files} --output "${out}")
  if(A_HEX)
    _fwpost_output("${A_HEX}" hex)
    list(APPEND args --hex "${hex}")
    list(APPEND outputs "${hex}")
  endif()
  _fwpost_image_file_args(args outputs byproducts A)
  _fwpost_fill_args(args A)
  _fwpost_step(${step} "fwpost: merging ${A_INPUTS}" OUTPUTS ${outputs} BYPRODUCTS ${byproducts}
    DEPENDS ${deps} ARGS ${args})
endfunction()

function(fwpost_patch image)
  cmake_parse_arguments(A "" "OUTPUT;ENCRYPT;KEY;IV;FILL;STEP" "" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fwpost_patch: unexpected arguments: ${A_UNPARSED_ARGUMENTS}")
  endif()
  _fwpost_input("${image}" in deps name)
  if(NOT A_OUTPUT)
    set(A_OUTPUT "${name}.kvacd2")
  endif()
  if(NOT A_STEP)
    set(A_STEP "${name}_patch")
  endif()
  _fwpost_output("${A_OUTPUT}" out)
  set(args -P "${in}")
  _fwpost_crypto_args(args deps A)
  list(APPEND args --output "${out}")
  _fwpost_fill_args(args A)
  set(what "patch file")
  if(A_ENCRYPT)
    set(what "${A_ENCRYPT} encrypted patch file")
  endif()
  _fwpost_step(${A_STEP} "fwpost: ${what} of ${name}" OUTPUTS "${out}" DEPENDS ${deps} ARGS ${args})
endfunction()

function(fwpost_codeshare image)
  cmake_parse_arguments(A "" "SYMBOLS;TOOLCHAIN;OUTPUT;STEP" "" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fwpost_codeshare: unexpected arguments: ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_SYMBOLS OR NOT A_TOOLCHAIN)
    message(FATAL_ERROR "fwpost_codeshare: SYMBOLS and TOOLCHAIN are required")
  endif()
  _fwpost_input("${image}" in deps name)
  if(NOT A_OUTPUT)
    set(A_OUTPUT "${name}_shared.s")
  endif()
  if(NOT A_STEP)
    set(A_STEP "${name}_codeshare")
  endif()
  _fwpost_output("${A_OUTPUT}" out)
  _fwpost_source("${A_SYMBOLS}" symbols)
  list(APPEND deps "${symbols}")
  _fwpost_step(${A_STEP} "fwpost: ${A_TOOLCHAIN} code-share file of ${name}"
    OUTPUTS "${out}" DEPENDS ${deps}
    ARGS -R "${in}" "${symbols}" "${A_TOOLCHAIN}" --output "${out}")
endfunction()

function(fwpost_verify target)
  cmake_parse_arguments(A ""
    "IMAGE;ENCRYPT;KEY;IV;HEX;SREC;BIN;PATCH;PATCH_ENCRYPT;PATCH_KEY;PATCH_IV;FILL" "SCHEME" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fwpost_verify: unexpected arguments: ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_IMAGE)
    message(FATAL_ERROR "fwpost_verify: IMAGE is required")
  endif()
  if((A_PATCH_ENCRYPT OR A_PATCH_KEY OR A_PATCH_IV) AND NOT A_PATCH)
    message(FATAL_ERROR "fwpost_verify: PATCH_ENCRYPT, PATCH_KEY and PATCH_IV need PATCH")
  endif()
  _fwpost_input("${A_IMAGE}" in deps name)
  set(args -C "${in}" ${A_SCHEME})
  _fwpost_crypto_args(args deps A)
  if(A_HEX)
    _fwpost_input("${A_HEX}" hex hex_deps hex_name)
    list(APPEND args --hex "${hex}")
    list(APPEND deps ${hex_deps})
  endif()
  if(A_SREC)
    _fwpost_input("${A_SREC}" srec srec_deps srec_name)
    list(APPEND args --srec "${srec}")
    list(APPEND deps ${srec_deps})
  endif()
  if(A_BIN)
    # The binaries come with the image the step already depends on; their names depend on it.
    _fwpost_output("${A_BIN}" bin)
    list(APPEND args --bin "${bin}")
  endif()
  if(A_PATCH)
    _fwpost_input("${A_PATCH}" patch patch_deps patch_name)
    list(APPEND args --patch "${patch}")
    list(APPEND deps ${patch_deps})
    if(A_PATCH_ENCRYPT)
      list(APPEND args --patch-encrypt "${A_PATCH_ENCRYPT}")
    endif()
    foreach(opt KEY IV)
      if(A_PATCH_${opt})
        _fwpost_source("${A_PATCH_${opt}}" file)
        string(TOLOWER "${opt}" word)
        list(APPEND args --patch-${word} "${file}")
        list(APPEND deps "${file}")
      endif()
    endforeach()
  endif()
  _fwpost_fill_args(args A)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.verified")
  _fwpost_step(${target} "fwpost: verifying ${name}"
    OUTPUTS "${stamp}" STAMP "${stamp}" DEPENDS ${deps} ARGS ${args})
endfunction()
