// The DCT units' length checks are assertions that abort in every build,
// whatever NDEBUG the build defines, with the platform's own report. Include
// this header after every other one in the unit: a later <cassert> would
// follow NDEBUG again. Everything else in the unit still sees NDEBUG as the
// build set it. (No include guard: like <cassert>, each inclusion counts.)
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <cassert>
#pragma pop_macro("NDEBUG")
