# encoderd_bracket(OUT text): text as a bracket argument of CMake ([=[text]=], with as
# many = as it takes) that its contents cannot end early, for CMake files that the
# build writes (the tests' registrations).
function(encoderd_bracket out text)
  set(level "=")
  while(text MATCHES "]${level}]")
    string(APPEND level "=")
  endwhile()
  set(${out} "[${level}[${text}]${level}]" PARENT_SCOPE)
endfunction()
