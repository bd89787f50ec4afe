// Bitmaps of the stand-in for the Windows graphics library: device-dependent bitmaps of 32 bits
// per pixel (blue, green, red, alpha bytes, rows top-down without padding), each carrying its
// size. A bitmap lives until DeleteObject; the simulated machine counts the live ones
// (liveBitmaps in platform/sim/memory.h).
#pragma once

#include "platform/windows_types.h"

struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using HGDIOBJ = void*;

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};
static_assert(sizeof(BITMAP) == 32);

extern "C" {

// A bitmap of `width` x `height` pixels (both above 0), one plane of 32 bits per pixel; `bits`
// (width * height * 4 bytes) gives the pixels, null leaves them zero. Other formats fail with
// ERROR_INVALID_PARAMETER and return null.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);

// For a bitmap: with `object` null the size of a BITMAP; otherwise, when `size` is at least that,
// fills the BITMAP (bmBits null, as for every device-dependent bitmap) and returns its size.
// Anything else gives 0.
int GetObjectW(HGDIOBJ handle, int size, LPVOID object);

// Copies up to `size` bytes of the pixels; the number of bytes copied, 0 for a handle that is not
// a live bitmap.
LONG GetBitmapBits(HBITMAP bitmap, LONG size, LPVOID bits);

// Deletes a bitmap; FALSE for a handle that is not a live bitmap.
BOOL DeleteObject(HGDIOBJ object);
}
