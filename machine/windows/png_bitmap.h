// The tile images: the PNG resources compiled into the library (ids 100 to 123, 125 and 126;
// 128 x 128 pixels, except 109 and 110 at 200 x 200), decoded into bitmaps (platform/wingdi.h:
// 32 bits per pixel, blue, green, red and alpha, not premultiplied).
#pragma once

#include "platform/wingdi.h"
#include "platform/windows_types.h"

// The resource `resourceId` (only its low 16 bits count) as a new bitmap in `*bitmap`, which the
// caller deletes with DeleteObject. Null `bitmap`: E_INVALIDARG. When no bitmap could be made the
// result is HRESULT_FROM_WIN32 of the thread's last error, or E_FAIL when that is no failure, and
// `*bitmap` is left as it was: the result is S_OK only with a bitmap.
HRESULT LoadPngBitmap(UINT resourceId, HBITMAP* bitmap);

// The resource as a new bitmap, or null with the last error set: ERROR_RESOURCE_NAME_NOT_FOUND
// for an id without a resource, ERROR_INVALID_DATA for bytes that are no PNG image, or the error
// of the bitmap's creation.
HBITMAP LoadPngResourceAsBitmap(UINT resourceId);

namespace kestrov::util {

// Decodes PNG bytes into a new bitmap, as LoadPngResourceAsBitmap does with a resource.
HBITMAP DecodePngBitmap(const BYTE* data, SIZE_T size);

}  // namespace kestrov::util
