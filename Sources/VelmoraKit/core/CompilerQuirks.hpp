// g++ 12 at -O3 misreads libstdc++'s string code after inlining and reports an overlapping copy in
// `"text" + std::string` or in assigning a short literal to a string (-Wrestrict) that cannot happen.
// These two wrap the one statement where it fires and silence only that warning, only for g++ 12;
// every other compiler and version, and every other statement, keeps it.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define VELMORA_PRAGMA(text) _Pragma(#text)
#define VELMORA_GCC12_BOGUS_RESTRICT_BEGIN \
    VELMORA_PRAGMA(GCC diagnostic push) VELMORA_PRAGMA(GCC diagnostic ignored "-Wrestrict")
#define VELMORA_GCC12_BOGUS_RESTRICT_END VELMORA_PRAGMA(GCC diagnostic pop)
#else
#define VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
#define VELMORA_GCC12_BOGUS_RESTRICT_END
#endif
