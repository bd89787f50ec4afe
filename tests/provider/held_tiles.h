// The tiles a test holds as LogonUI holds them: each taken from its provider with
// GetCredentialAt (or handed over with the reference it came with) and driven by the LogonUI
// stand-in's tile driver, advised, until LogonUI's end gives every one back and checks that it
// left no COM task memory and no reference to its sink behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "machine/windows/utilities.h"
#include "provider/provider.h"
#include "tests/tiles/test_tile.h"
#include "tools/logonui/tile_driver.h"

namespace qvtest {

class HeldTiles {
public:
    HeldTiles() = default;
    HeldTiles(const HeldTiles&) = delete;
    HeldTiles& operator=(const HeldTiles&) = delete;
    ~HeldTiles() { releaseAll(); }

    // Tile `index` of the provider's list as LogonUI takes it, advised and with its fields read.
    qvlogonui::TileDriver& take(kestrov::Provider& provider, DWORD index)
    {
        ICredentialProviderCredential* tile = nullptr;
        EXPECT_EQ(provider.GetCredentialAt(index, &tile), S_OK);
        return hold(tile, "tile " + std::to_string(index));
    }

    // `tile` with the reference the caller hands over, advised and with its fields read.
    qvlogonui::TileDriver& hold(ICredentialProviderCredential* tile, const std::string& name)
    {
        drivers_.push_back(std::make_unique<qvlogonui::TileDriver>(
            tile, tileFieldDescriptors(), !kestrov::util::IsLowerThanWindows8(), name));
        EXPECT_EQ(drivers_.back()->advise(), S_OK);
        return *drivers_.back();
    }

    // LogonUI's end: every tile it holds released, the latest first.
    void releaseAll()
    {
        for (auto it = drivers_.rbegin(); it != drivers_.rend(); ++it) {
            const auto& driver = *it;
            if (!driver->finish().released) {
                driver->unadvise();
                driver->release();
            }
            EXPECT_TRUE(driver->finish().clean())
                << ::testing::PrintToString(driver->finish().problems());
        }
        drivers_.clear();
    }

private:
    std::vector<std::unique_ptr<qvlogonui::TileDriver>> drivers_;
};

}  // namespace qvtest
