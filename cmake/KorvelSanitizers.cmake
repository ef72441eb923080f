# KORVEL_SANITIZE: empty, "address;undefined" or "thread". Applied to every target,
# so a sanitised build instruments the libraries and the tests alike.
set(KORVEL_SANITIZE "" CACHE STRING "Sanitizers for every target (address;undefined or thread)")
if(KORVEL_SANITIZE)
  list(JOIN KORVEL_SANITIZE "," _korvel_san)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=${_korvel_san}>
                      $<$<COMPILE_LANGUAGE:C,CXX>:-fno-omit-frame-pointer>
                      $<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize-recover=all>)
  add_link_options(-fsanitize=${_korvel_san})
endif()
