# Run by `cmake --install`: writes the desktop entry for the installed
# executable under the prefix being installed into, and installs it.
set(executable "${CMAKE_INSTALL_PREFIX}/${QVX_INSTALL_BINDIR}/quorvalentix")
# Exec holds the path as a quoted argument (", `, $ and \ escaped inside the
# quotes, % doubled); the string rule of the entry then doubles every \.
set(quoted "${executable}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" QVX_DESKTOP_EXEC "\"${quoted}\"")
string(REPLACE "\\" "\\\\" QVX_DESKTOP_TRY_EXEC "${executable}")
configure_file("${QVX_DESKTOP_TEMPLATE}" "${QVX_DESKTOP_STAGE}/quorvalentix.desktop" @ONLY)
file(INSTALL "${QVX_DESKTOP_STAGE}/quorvalentix.desktop"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${QVX_INSTALL_DATADIR}/applications")
