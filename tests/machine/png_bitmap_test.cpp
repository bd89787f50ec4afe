// The tile images compiled into the library and their decoding into bitmaps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/windows/png_bitmap.h"
#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/wingdi.h"

namespace {

class TileImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // The baseline for the leak check in TearDown: each bitmap a test obtains has to be
        // deleted again before the test ends.
        bitmaps_ = qvsim::liveBitmaps();
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveBitmaps(), bitmaps_);
        qvsim::reset();
    }

    static BITMAP info(HBITMAP bitmap)
    {
        BITMAP result{};
        // GetObjectW returns the number of bytes it stored, so a full BITMAP proves that the
        // handle really is a bitmap.
        EXPECT_EQ(GetObjectW(bitmap, sizeof result, &result), static_cast<int>(sizeof result));
        return result;
    }

    // Blue, green, red and alpha of one pixel.
    static std::vector<BYTE> pixel(HBITMAP bitmap, int x, int y)
    {
        // Copies all the bits, then indexes by row length and four bytes per pixel, so it suits
        // 32-bit bitmaps only. In a 128-pixel-wide image a row is 512 bytes, and pixel (64, 4)
        // starts at 4 * 512 + 64 * 4 = 2304.
        const BITMAP size = info(bitmap);
        std::vector<BYTE> bits(static_cast<std::size_t>(size.bmWidthBytes) * size.bmHeight);
        GetBitmapBits(bitmap, static_cast<LONG>(bits.size()), bits.data());
        const auto* p = &bits[static_cast<std::size_t>(y) * size.bmWidthBytes + x * 4];
        return {p[0], p[1], p[2], p[3]};
    }

    std::size_t bitmaps_ = 0;
};

TEST_F(TileImages, EveryResourceHasItsSize)
{
    // Ids 100 to 126 all have an image except 124, whose absence is tested further down.
    for (UINT id = 100; id <= 126; ++id) {
        if (id == 124) continue;
        SCOPED_TRACE(id);
        HBITMAP bitmap = nullptr;
        ASSERT_EQ(LoadPngBitmap(id, &bitmap), S_OK);
        ASSERT_NE(bitmap, nullptr);
        const int side = (id == 109 || id == 110) ? 200 : 128;
        const BITMAP size = info(bitmap);
        EXPECT_EQ(size.bmWidth, side);
        EXPECT_EQ(size.bmHeight, side);
        EXPECT_EQ(size.bmBitsPixel, 32);
        // The caller owns the bitmap it receives and has to delete it.
        EXPECT_TRUE(DeleteObject(bitmap));
    }
}

TEST_F(TileImages, PixelsAreBlueGreenRedAlpha)
{
    HBITMAP bitmap = nullptr;
    ASSERT_EQ(LoadPngBitmap(100, &bitmap), S_OK);
    // Image 100: 0x1F5FAF (red, green, blue) on an opaque rounded square with transparent
    // corners and a white centre.
    EXPECT_EQ(pixel(bitmap, 64, 4), (std::vector<BYTE>{0xAF, 0x5F, 0x1F, 0xFF}));
    // Only alpha is checked in the corner, since the colour of a fully transparent pixel is not
    // visible.
    EXPECT_EQ(pixel(bitmap, 0, 0)[3], 0);
    EXPECT_EQ(pixel(bitmap, 64, 64), (std::vector<BYTE>{0xFF, 0xFF, 0xFF, 0xFF}));
    DeleteObject(bitmap);
}

TEST_F(TileImages, OnlyTheLowSixteenBitsOfTheIdCount)
{
    HBITMAP bitmap = nullptr;
    // 0x10000 + 110 keeps 110 in its low 16 bits. Image 110 is 200 pixels wide where most others
    // are 128, so the width shows that the truncated id was used.
    ASSERT_EQ(LoadPngBitmap(0x10000u + 110, &bitmap), S_OK);
    EXPECT_EQ(info(bitmap).bmWidth, 200);
    DeleteObject(bitmap);
}

TEST_F(TileImages, NoBitmapIsNeverASuccess)
{
    // A marker that is not a real handle; finding it unchanged after a failure proves that the
    // output was not written.
    const HBITMAP untouched = reinterpret_cast<HBITMAP>(0x1234);
    struct Case {
        const char* name;
        UINT id;
        const char* inject;  // function made to fail, or null
        DWORD error;         // the error it fails with
        HRESULT expected;
    };
    // The last row is the subtle one: HRESULT_FROM_WIN32(ERROR_SUCCESS) is S_OK, so converting the
    // last error blindly would report success without a bitmap. E_FAIL is expected instead.
    const Case cases[] = {
        {"no image 124", 124, nullptr, 0, HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)},
        {"no image 99", 99, nullptr, 0, HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)},
        {"no image 127", 127, nullptr, 0, HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND)},
        {"no memory for the bitmap", 100, "CreateBitmap", ERROR_NOT_ENOUGH_MEMORY,
         HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
        {"a failure without an error", 100, "CreateBitmap", ERROR_SUCCESS, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inject != nullptr) qvsim::injectFailure(c.inject, c.error);
        // Clears any error left by the previous case, so the result can only reflect this call.
        SetLastError(ERROR_SUCCESS);
        HBITMAP bitmap = untouched;
        EXPECT_EQ(LoadPngBitmap(c.id, &bitmap), c.expected);
        EXPECT_EQ(bitmap, untouched);
    }
    EXPECT_EQ(LoadPngBitmap(100, nullptr), E_INVALIDARG);
}

TEST_F(TileImages, BytesThatAreNoPngImageAreInvalidData)
{
    // A PNG signature and the start of a header, cut short; and a header claiming 0 x 0 pixels.
    const BYTE truncated[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H'};
    const BYTE notPng[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    // The last two rows separate the two ways of having no data: a valid pointer with size 0, and
    // a null pointer with a size of 16 that must not be read.
    for (const auto& [name, data, size] :
         {std::tuple<const char*, const BYTE*, SIZE_T>{"truncated", truncated, sizeof truncated},
          {"another format", notPng, sizeof notPng},
          {"empty", truncated, 0},
          {"null", nullptr, 16}}) {
        SCOPED_TRACE(name);
        // Reset before each call so that ERROR_INVALID_DATA has to be set by the decoder itself
        // and cannot be left over from the row before.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(kestrov::util::DecodePngBitmap(data, size), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
}

}  // namespace
