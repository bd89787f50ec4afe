// A tile of class Tile whose set-up fails after the real one's: its creation answers E_FAIL and
// the provider adds nothing for it. The tile makers of the tests' own hand it out for the users,
// kinds or readers a test names.
#pragma once

#include "platform/windows_types.h"

namespace qvtest {

template <typename Tile>
class FailingTile : public Tile {
public:
    using Tile::Tile;
    HRESULT initialize() override
    {
        const HRESULT hr = Tile::initialize();
        return FAILED(hr) ? hr : E_FAIL;
    }
};

}  // namespace qvtest
