# What `cmake --install` puts where (GNUInstallDirs), and the Debian package CPack makes from it.
# zelk-cli looks for its modules beside itself, then at ZELK_MODULE_DIR_FROM_BIN from its own folder
# (set in the top CMakeLists.txt from the same ZELK_MODULE_INSTALL_DIR used here).

install(TARGETS zelk-servo-programmer zelk-cli
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zelk_cli_firmware zelk_cli_servo
  LIBRARY DESTINATION ${ZELK_MODULE_INSTALL_DIR}
  RUNTIME DESTINATION ${ZELK_MODULE_INSTALL_DIR})

if(UNIX AND NOT APPLE)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/zelk-servo-programmer.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/${size}x${size}/zelk-servo-programmer.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# The README (usage, command-line tools, licence) and the copyright note as the documentation.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelk-servo-programmer)

# ---------------------------------------------------------------- Debian package
set(CPACK_PACKAGE_NAME zelk-servo-programmer)
set(CPACK_PACKAGE_VENDOR "Maroden")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Configuration tool for ZELK serial-bus servos")
set(CPACK_PACKAGE_DESCRIPTION
  "ZELK Servo Programmer EX reads and writes servo parameters, scans and renumbers servos, captures\n\
neutral and travel, synchronises linked servos, drives a servo while watching telemetry and writes\n\
new firmware through the servo's boot loader, over a USB serial adapter on the Zelk bus.\n\
zelk-cli offers the same servo commands and firmware file tools on the command line.")
set(CPACK_PACKAGE_CONTACT "Maroden <support@zelk-servo.example>")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${ZELK_FIRMWARE_HOST}/")
# Libraries from dpkg-shlibdeps; the font the window draws its texts (Japanese too) with is
# not linked, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk")
# Qt picks its platform plugin at run time: xcb for X11 sessions and Xvfb, wayland where offered.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Windows' installer generator (NSIS or WiX) is chosen there; see README.md.
if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
