# Runs at install time, when the prefix is known (`cmake --install --prefix` may change it): the
# launcher starts the installed program by its full path, whatever the PATH holds.
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
file(READ "${CMAKE_CURRENT_LIST_DIR}/org.larkmoor.Kindrell.desktop.in" entry)
string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/bin" entry "${entry}")
file(MAKE_DIRECTORY "${dest}")
message(STATUS "Installing: ${dest}/org.larkmoor.Kindrell.desktop")
file(WRITE "${dest}/org.larkmoor.Kindrell.desktop" "${entry}")
