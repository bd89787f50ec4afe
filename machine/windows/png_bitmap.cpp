// The tile images: PNG resources of the library decoded with libpng into bitmaps.
#include "machine/windows/png_bitmap.h"

#include <png.h>

#include <vector>

#include "machine/windows/png_resources.h"
#include "platform/kernel32.h"

namespace {

// Larger images are not tile images; their pixels are not worth the memory.
constexpr png_uint_32 kMaxSide = 4096;

// The result points into the compiled-in table, so the caller must not free it.
const kestrov::util::detail::PngResource* findResource(UINT resourceId)
{
    // With the high bits masked off, 0x10064 finds the same resource as 0x64, which is id 100.
    const unsigned id = resourceId & 0xFFFFu;
    for (std::size_t i = 0; i < kestrov::util::detail::kPngResourceCount; ++i)
        if (kestrov::util::detail::kPngResources[i].id == id)
            return &kestrov::util::detail::kPngResources[i];
    return nullptr;
}

// LoadPngBitmap builds its HRESULT from the last error, so the decoder's own refusals pass through
// here to leave one behind.
HBITMAP invalidData()
{
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
}

}  // namespace

namespace kestrov::util {

HBITMAP DecodePngBitmap(const BYTE* data, SIZE_T size)
{
    if (data == nullptr || size == 0) return invalidData();
    png_image image{};
    // libpng checks this field and refuses the read when it is not set beforehand.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return invalidData();
    // Only the header has been read so far, so the limit also bounds the allocation below: at most
    // 4096 x 4096 x 4 bytes, or 64 MiB.
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
        image.height > kMaxSide) {
        png_image_free(&image);
        return invalidData();
    }
    // The format must be set before PNG_IMAGE_SIZE, which computes from it: 128 x 128 pixels of 4
    // bytes give 65536.
    image.format = PNG_FORMAT_BGRA;
    std::vector<BYTE> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, the layout CreateBitmap is given.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return invalidData();
    }
    // CreateBitmap copies the pixels, so the vector may go when the function returns.
    return CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 32,
                        pixels.data());
}

}  // namespace kestrov::util

HBITMAP LoadPngResourceAsBitmap(UINT resourceId)
{
    const kestrov::util::detail::PngResource* resource = findResource(resourceId);
    if (resource == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return kestrov::util::DecodePngBitmap(resource->data, resource->size);
}

HRESULT LoadPngBitmap(UINT resourceId, HBITMAP* bitmap)
{
    if (bitmap == nullptr) return E_INVALIDARG;
    if (HBITMAP loaded = LoadPngResourceAsBitmap(resourceId)) {
        *bitmap = loaded;
        return S_OK;
    }
    // Only a bitmap makes a success, whatever the last error says.
    const HRESULT result = HRESULT_FROM_WIN32(GetLastError());
    return FAILED(result) ? result : E_FAIL;
}
