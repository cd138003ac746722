function(opforge_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  # Off by default so a newer compiler's new warnings do not break packagers'
  # builds; scripts/test (and so CI) turns it on.
  if(OPFORGE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ThreadSanitizer cannot share a process with AddressSanitizer.
if(OPFORGE_SANITIZE AND OPFORGE_SANITIZE_THREAD)
  message(FATAL_ERROR
    "OPFORGE_SANITIZE (ASan+UBSan) and OPFORGE_SANITIZE_THREAD (TSan) cannot both be ON; "
    "use a separate build tree for each.")
endif()

if(OPFORGE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(OPFORGE_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
