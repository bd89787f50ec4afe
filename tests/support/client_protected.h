// A text protected with CredProtectW for this machine root, as a client (or the module) protects a
// password before packing it: the protected characters without their terminator.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/wincred.h"

namespace qvtest {

inline std::u16string clientProtected(std::u16string clear)
{
    const auto chars = static_cast<DWORD>(clear.size() + 1);
    DWORD needed = 0;
    EXPECT_FALSE(CredProtectW(FALSE, clear.data(), chars, nullptr, &needed, nullptr));
    std::u16string text(needed, u'\0');
    EXPECT_TRUE(CredProtectW(FALSE, clear.data(), chars, text.data(), &needed, nullptr));
    text.resize(needed > 0 ? needed - 1 : 0);
    return text;
}

}  // namespace qvtest
