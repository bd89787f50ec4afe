// The PNG resources compiled into the library; the table is generated at build time
// (make_tile_images.cpp).
#pragma once

#include <cstddef>

namespace kestrov::util::detail {

struct PngResource {
    unsigned id;
    const unsigned char* data;
    std::size_t size;
};

extern const PngResource kPngResources[];
extern const std::size_t kPngResourceCount;

}  // namespace kestrov::util::detail
