# Writes the package's copyright file: our own notice, then the notices of
# the projects whose code or fonts go into the program, each as the Debian
# package it is built from states it (/usr/share/doc/<package>/copyright).
#   cmake -DOWN=<our notice> -DPACKAGES=<a;b;...> -DOUT=<file> -P gather_copyright.cmake
file(READ "${OWN}" text)
foreach(package IN LISTS PACKAGES)
  set(notice /usr/share/doc/${package}/copyright)
  if(NOT EXISTS "${notice}")
    message(FATAL_ERROR "${notice} is missing: install ${package} (scripts/setup)")
  endif()
  file(READ "${notice}" part)
  string(APPEND text "\n----------------------------------------------------------------------\n"
    "${package}: ${notice}\n\n${part}")
endforeach()
file(WRITE "${OUT}" "${text}")
