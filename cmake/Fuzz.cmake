# Coverage-guided fuzzing of the parsers needs clang's libFuzzer. The whole
# library is instrumented (and checked by ASan and UBSan) so the fuzzer sees
# the parsers' branches; fuzz/ links each target with -fsanitize=fuzzer.
if(OPFORGE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OPFORGE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(OPFORGE_SANITIZE_THREAD)
    message(FATAL_ERROR "OPFORGE_FUZZ uses AddressSanitizer, which cannot share a build with OPFORGE_SANITIZE_THREAD")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
