// Counted strings and locally unique ids of the stand-in, in the Windows x64 layout: the pieces
// the LSA's logon structures are made of, and RtlInitUnicodeString, which measures a text into a
// counted string.
#pragma once

#include <cstddef>

#include "platform/windows_types.h"

// A counted UTF-16 text; the lengths are in bytes, the text need not end in a NUL.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Length) == 0);
static_assert(offsetof(UNICODE_STRING, MaximumLength) == 2);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);

using PCHAR = CHAR*;
using PUCHAR = UCHAR*;

// A counted 8-bit text (package names); the lengths are in bytes.
struct STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using LSA_STRING = STRING;
using PLSA_STRING = LSA_STRING*;
static_assert(sizeof(LSA_STRING) == 16);
static_assert(offsetof(LSA_STRING, MaximumLength) == 2);
static_assert(offsetof(LSA_STRING, Buffer) == 8);

// An id unique on this machine until it restarts (a logon session's, for example).
struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;
static_assert(sizeof(LUID) == 8);
static_assert(offsetof(LUID, HighPart) == 4);

extern "C" {

// Points `destination` at `source`: Length is 2 × the characters before its NUL, MaximumLength
// Length + 2; a null source gives 0, 0 and a null Buffer. Nothing is copied. A text too long for
// a 16-bit count (over 32766 characters) is cut to the longest even count that fits, as the
// measure cannot fail.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
}
