// Bitmaps of the stand-in: each handle is the address of a live bitmap record.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/memory.h"
#include "platform/wingdi.h"

namespace {

struct Bitmap {
    LONG width;
    LONG height;
    std::vector<BYTE> pixels;  // 4 bytes per pixel, rows top-down
};

// The map owns the records and uses each record's own address as its key. A handle is only
// compared with those keys before use, so an unknown or already deleted handle is turned away
// without being dereferenced.
struct Bitmaps {
    std::mutex mutex;  // guards live
    std::unordered_map<const void*, std::unique_ptr<Bitmap>> live;
};

// The registry is built on the first call, so it is ready even for code that runs during static
// initialisation.
Bitmaps& bitmaps()
{
    static Bitmaps all;
    return all;
}

constexpr UINT kBitsPerPixel = 32;

}  // namespace

namespace qvsim {

std::size_t liveBitmaps()
{
    auto& all = bitmaps();
    std::lock_guard lock(all.mutex);
    return all.live.size();
}

}  // namespace qvsim

extern "C" {

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits)
{
    if (qvsim::detail::failedByTest("CreateBitmap")) return nullptr;
    // At most 2^14 pixels a side keeps every size within a LONG.
    constexpr int kMaxSide = 1 << 14;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || planes != 1 ||
        bitsPerPixel != kBitsPerPixel) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->width = width;
    bitmap->height = height;
    // The sides are widened before multiplying. At the limit this gives 16384 * 16384 * 4 = 2^30
    // bytes, which still fits the LONG that GetBitmapBits returns. New bytes are zero, so a null
    // `bits` yields an all-zero bitmap.
    bitmap->pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // No length comes with `bits`: the caller must provide width * height * 4 readable bytes.
    if (bits != nullptr) std::memcpy(bitmap->pixels.data(), bits, bitmap->pixels.size());
    auto* handle = reinterpret_cast<HBITMAP>(bitmap.get());
    auto& all = bitmaps();
    std::lock_guard lock(all.mutex);
    // The key is computed before emplace runs, and std::move is only a cast, so the key still
    // holds the address when ownership passes to the map.
    all.live.emplace(bitmap.get(), std::move(bitmap));
    return handle;
}

int GetObjectW(HGDIOBJ handle, int size, LPVOID object)
{
    auto& all = bitmaps();
    std::lock_guard lock(all.mutex);
    const auto it = all.live.find(handle);
    if (it == all.live.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A null buffer asks for the size needed, but only a live handle gets that answer.
    if (object == nullptr) return static_cast<int>(sizeof(BITMAP));
    if (size < static_cast<int>(sizeof(BITMAP))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const Bitmap& bitmap = *it->second;
    BITMAP info{};
    info.bmType = 0;
    info.bmWidth = bitmap.width;
    info.bmHeight = bitmap.height;
    info.bmWidthBytes = bitmap.width * 4;
    info.bmPlanes = 1;
    info.bmBitsPixel = kBitsPerPixel;
    info.bmBits = nullptr;
    std::memcpy(object, &info, sizeof info);
    return static_cast<int>(sizeof(BITMAP));
}

LONG GetBitmapBits(HBITMAP handle, LONG size, LPVOID bits)
{
    auto& all = bitmaps();
    std::lock_guard lock(all.mutex);
    const auto it = all.live.find(handle);
    if (it == all.live.end() || bits == nullptr || size <= 0) return 0;
    const auto& pixels = it->second->pixels;
    // A short buffer gets the leading bytes only: 100 bytes of a 10 x 10 bitmap (400 bytes) are
    // two and a half rows.
    const std::size_t count = std::min(pixels.size(), static_cast<std::size_t>(size));
    std::memcpy(bits, pixels.data(), count);
    return static_cast<LONG>(count);
}

BOOL DeleteObject(HGDIOBJ object)
{
    // Declared before the lock, so it is destroyed after the lock: the pixels are freed once the
    // mutex is released.
    std::unique_ptr<Bitmap> doomed;
    auto& all = bitmaps();
    std::lock_guard lock(all.mutex);
    const auto it = all.live.find(object);
    if (it == all.live.end()) return FALSE;
    doomed = std::move(it->second);
    all.live.erase(it);
    return TRUE;
}
}
