// NOCASE for UTF-16LE text without translating it: the engine's own NOCASE
// works on UTF-8, and a UTF-16 database converts both texts of every
// comparison.
#pragma once

// Orders exactly as the engine's own NOCASE orders the same text as UTF-8 (so
// indexes written by either stay in order for the other); a collation for
// sqlite3_create_collation with SQLITE_UTF16LE.
int CompareNoCaseUtf16(void* context, int length1, const void* text1, int length2,
                       const void* text2);
