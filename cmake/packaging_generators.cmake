# Read by CPack once per generator.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/tolkaris")
else()
  # The archive is the installed tree itself, entries relative to its root.
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
