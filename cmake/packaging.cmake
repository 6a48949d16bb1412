# The installed application and its packages. `cmake --install` lays out one self-contained tree
# (the update packages replace it whole):
#   bin/tolkaris-ui, bin/tolkaris-api-brain, bin/tolkaris-ca-bundle.pem
#   resources/installers/...              files the shell runs (Windows: the virtual cable's installer;
#                                         on Linux the shell makes the virtual microphone itself)
#   share/applications/<id>.desktop, share/icons/hicolor/<size>/apps/<id>.png|svg
# CPack makes a .tar.gz of that tree (entries relative, no top folder: the updater's package) and
# a .deb that puts it in /opt/tolkaris and links the program, entry and icons into /usr.

set(TOLKARIS_APP_ID "com.ostrenvale.tolkaris")
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/tolkaris" CACHE PATH "Install root of the application tree" FORCE)
endif()
# Installing and packaging take the two programs as built; they never build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(shell_dir ${PROJECT_SOURCE_DIR}/desktop/shell)

install(TARGETS tolkaris-ui tolkaris-api-brain RUNTIME DESTINATION bin)
install(FILES ${TOLKARIS_CA_BUNDLE_SOURCE} DESTINATION bin RENAME tolkaris-ca-bundle.pem)
if(EXISTS ${PROJECT_SOURCE_DIR}/resources/installers)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/installers DESTINATION resources
    USE_SOURCE_PERMISSIONS)
endif()
install(FILES ${shell_dir}/packaging/${TOLKARIS_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${shell_dir}/icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME ${TOLKARIS_APP_ID}.png)
install(FILES ${shell_dir}/icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME ${TOLKARIS_APP_ID}.png)
install(FILES ${shell_dir}/icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps
  RENAME ${TOLKARIS_APP_ID}.png)
install(FILES ${shell_dir}/icons/tolkaris.svg DESTINATION share/icons/hicolor/scalable/apps RENAME ${TOLKARIS_APP_ID}.svg)

set(CPACK_PACKAGE_NAME "tolkaris")
set(CPACK_PACKAGE_VENDOR "Ostrenvale")
set(CPACK_PACKAGE_VERSION "${TOLKARIS_APP_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live spoken translation in your own voice")
set(CPACK_PACKAGE_CONTACT "Tolkaris team <support@tolkaris.example>")
set(CPACK_PACKAGE_FILE_NAME "tolkaris-${TOLKARIS_APP_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${shell_dir}/packaging/postinst;${shell_dir}/packaging/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging_generators.cmake)
include(CPack)
