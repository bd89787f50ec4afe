// The text form of a SID as the platform gives it, for tests that compare SIDs as strings.
#pragma once

#include <string>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/text.h"

namespace qvtest {

// The SID's text through ConvertSidToStringSidW, in UTF-8, or "" when it fails.
inline std::string sidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "";
    std::string result = qvplatform::toUtf8(text);
    LocalFree(text);
    return result;
}

}  // namespace qvtest
