# The program's icon theme, its desktop entry and the install rules. Included
# from src/ with the quorvalentix target defined: the icons are rendered beside
# the executable (icons/hicolor/...), where the program looks for them first,
# and installed under <prefix>/share/icons with the executable and the entry.
include(GNUInstallDirs)
find_program(QVX_RSVG_CONVERT rsvg-convert REQUIRED)

set(QVX_ICON_SOURCE ${PROJECT_SOURCE_DIR}/data/icons/quorvalentix.svg)
set(QVX_ICON_SIZES 16 22 24 32 48 64 128 256)
set(QVX_ICON_THEME_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)
set(QVX_ICON_FILES ${QVX_ICON_THEME_DIR}/scalable/apps/quorvalentix.svg)
add_custom_command(OUTPUT ${QVX_ICON_THEME_DIR}/scalable/apps/quorvalentix.svg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QVX_ICON_THEME_DIR}/scalable/apps
  COMMAND ${CMAKE_COMMAND} -E copy ${QVX_ICON_SOURCE} ${QVX_ICON_THEME_DIR}/scalable/apps/quorvalentix.svg
  DEPENDS ${QVX_ICON_SOURCE} VERBATIM)
foreach(size ${QVX_ICON_SIZES})
  set(png ${QVX_ICON_THEME_DIR}/${size}x${size}/apps/quorvalentix.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QVX_ICON_THEME_DIR}/${size}x${size}/apps
    COMMAND ${QVX_RSVG_CONVERT} -w ${size} -h ${size} -f png -o ${png} ${QVX_ICON_SOURCE}
    DEPENDS ${QVX_ICON_SOURCE}
    COMMENT "Rendering the ${size}x${size} icon" VERBATIM)
  list(APPEND QVX_ICON_FILES ${png})
endforeach()
add_custom_target(quorvalentix_icons ALL DEPENDS ${QVX_ICON_FILES})
add_dependencies(quorvalentix quorvalentix_icons)

install(TARGETS quorvalentix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET qvx_licenses_page)
  install(FILES "${PROJECT_BINARY_DIR}/src/third-party-licenses.html" DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The decoder modules: the program looks for them beside itself, then in ../lib/quorvalentix.
install(TARGETS qvx_audio_decode qvx_pdf_text LIBRARY DESTINATION lib/quorvalentix)
install(DIRECTORY ${QVX_ICON_THEME_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The entry names the installed executable, so it is written at install time,
# for the prefix `cmake --install --prefix` was given (cmake/InstallDesktopEntry.cmake).
install(CODE "
  set(QVX_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/quorvalentix.desktop.in\")
  set(QVX_DESKTOP_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/desktop-entry\")
  set(QVX_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QVX_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake\")
")
