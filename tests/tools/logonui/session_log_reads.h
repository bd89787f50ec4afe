// What the session tests read from a session's call log: the calls into the module and where a
// call stands in the log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/logonui/call_log.h"
#include "tools/logonui/session.h"

namespace qvtest {

// "object.method" of the calls into the module that are not field reads.
inline std::vector<std::string> moduleCalls(const qvlogonui::Session& session)
{
    std::vector<std::string> names;
    for (const auto& record : session.log().records())
        if (record.direction == qvlogonui::CallDirection::ToModule &&
            !(record.method.starts_with("Get") && record.object.starts_with("tile")))
            names.push_back(record.object + "." + record.method);
    return names;
}

// The position in the log of the `nth` record (0: the first) of "object.method" `call`; -1 when
// there is none.
inline long position(const qvlogonui::Session& session, const std::string& call, int nth = 0)
{
    const auto records = session.log().records();
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].object + "." + records[i].method == call && nth-- == 0)
            return static_cast<long>(i);
    return -1;
}

}  // namespace qvtest
