// Checks, at the end of a scope, that the COM task memory handed out within it was given back
// once: no block allocated since the start is still live, and no free matched no live block. A
// failure shows the report of the live blocks and the faults. Also the owner of a field
// descriptor received in COM task memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/credentialprovider.h"
#include "platform/ole32.h"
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

// Frees a received field descriptor as LogonUI frees it: its label, then the descriptor.
struct FreeReceivedDescriptor {
    void operator()(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor) const
    {
        if (descriptor == nullptr) return;
        CoTaskMemFree(descriptor->pszLabel);
        CoTaskMemFree(descriptor);
    }
};
// A field descriptor a test received from a provider or a tile.
using ReceivedDescriptor =
    std::unique_ptr<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, FreeReceivedDescriptor>;

}  // namespace qvtest
