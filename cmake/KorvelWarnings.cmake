# Warnings for our own targets only (third-party headers come in as SYSTEM).
add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra>)

# Attach the common settings to one of our targets.
function(korvel_target_defaults target)
  target_link_libraries(${target} PRIVATE korvel_warnings)
endfunction()
