# Files that compile alone in the unity build (ORBALT_UNITY): each defines, in its own unnamed
# namespace, a name that another file of its package defines too, or includes a header that
# defines macros (X11's Bool, None, Status) that would break the files after it. Renaming such a
# helper, or moving a shared one into the package's testing/ folder, lets the file join the others.
set(ORBALT_UNITY_ALONE
  src/desktop/focus.cpp
  src/desktop/focus_test.cpp
  src/desktop/gui.cpp
  src/desktop/tray.cpp
  src/desktop/tray_test.cpp
  src/desktop/unlock.cpp
)
