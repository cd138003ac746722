# Installed layout: <prefix>/lib/opforge/ holds the executable with skills/,
# hooks/ and libexec/ beside it; <prefix>/bin/opforge links to it. The program
# resolves /proc/self/exe, so the link finds the bundle.
include(GNUInstallDirs)
set(OPFORGE_APP_DIR ${CMAKE_INSTALL_LIBDIR}/opforge)
install(TARGETS opforge RUNTIME DESTINATION ${OPFORGE_APP_DIR})
install(DIRECTORY skills hooks libexec DESTINATION ${OPFORGE_APP_DIR}
        USE_SOURCE_PERMISSIONS PATTERN "__pycache__" EXCLUDE)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../${OPFORGE_APP_DIR}/opforge
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/opforge\" SYMBOLIC)
")
