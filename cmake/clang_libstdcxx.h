// Included first into every C++ file of the clang build. libstdc++ 12 calls its own deprecated
// std::get_temporary_buffer inside std::stable_sort, and clang 19 in C++23 reports that as a
// -Wdeprecated-declarations warning in every file that sorts stably, pointing into the library's
// stl_tempbuf.h. Clang looks up a warning's setting at the place it points to, so reading the
// header here with the warning off silences it in that header alone.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#pragma clang diagnostic pop
