// The checks every API request of the identity server passes: its HMAC-SHA256 signature under
// the API id's secret, its time stamp, and the headers every client request carries.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tools/testidp/server_config.h"
#include "tools/testserver/recorded_request.h"

namespace qvtestidp {

// The X-QV-Ext-Date text ("Sun, 05 Jan 2025 7:03:09.045 GMT": day of the week, two-digit day,
// month, four-digit year, hour without a leading zero, minutes, seconds and milliseconds) as
// milliseconds since 1970; nothing for any other text or a date that does not exist.
std::optional<std::int64_t> parseSigningDate(const std::string& text);

class RequestCheck {
public:
    // `realm` is the one requests are signed with; the configuration must outlive the check.
    RequestCheck(const ServerConfig& config, std::string realm);

    // Why `request`, whose target has the path `path` (still percent-encoded, without query),
    // is refused; empty when it passes. `apiId` receives the API id once it is read.
    std::string refusal(const qvtestserver::RecordedRequest& request, const std::string& path,
                        std::string* apiId);

private:
    std::string signatureRefusal(const qvtestserver::RecordedRequest& request,
                                 const std::string& path, std::string* apiId) const;
    std::string headerRefusal(const qvtestserver::RecordedRequest& request);

    const ServerConfig& config_;
    const std::string realm_;
    std::mutex mutex_;
    std::optional<std::string> firstRequestId_;
};

}  // namespace qvtestidp
