# Files that compile alone in the unity build (ORBALT_UNITY): they include X11's headers, whose
# macros (Bool, None, Status) would break the files after them in a batch. Every other file
# shares its batch: a helper in a file's unnamed namespace takes a name that no other file of its
# package uses, and a helper that several test files need lives in the package's testing/ folder.
set(ORBALT_UNITY_ALONE
  src/desktop/focus.cpp
  src/desktop/focus_test.cpp
  src/desktop/tray.cpp
  src/desktop/tray_test.cpp
)
