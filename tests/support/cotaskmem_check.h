// Checks, at the end of a scope, that the COM task memory handed out within it was given back
// once: no block allocated since the start is still live, and no free matched no live block. A
// failure shows the report of the live blocks and the faults.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/sim/memory.h"

namespace qvtest {

class CoTaskMemCheck {
public:
    CoTaskMemCheck() : start_(qvsim::coTaskMemSerial()), faults_(qvsim::coTaskMemFaults().size())
    {
    }
    ~CoTaskMemCheck()
    {
        EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start_).empty())
            << qvsim::coTaskMemReport(start_);
        EXPECT_EQ(qvsim::coTaskMemFaults().size(), faults_)
            << "CoTaskMemFree of a block freed already or never handed out";
    }
    CoTaskMemCheck(const CoTaskMemCheck&) = delete;
    CoTaskMemCheck& operator=(const CoTaskMemCheck&) = delete;

    // The allocations before the check began.
    std::uint64_t start() const { return start_; }

private:
    std::uint64_t start_;
    std::size_t faults_;
};

}  // namespace qvtest
