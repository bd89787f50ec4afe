// A Beast request parser that keeps the request as it came: the method and target text, every
// header field in received order with its name as written, and the body bytes. (Beast's own
// message container regroups repeated fields, so it cannot give the received order.)
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include "tools/testserver/recorded_request.h"

namespace qvtestserver {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    static constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
    static constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

    RequestParser();

    // The request read so far; complete once the parser is done.
    RecordedRequest& request() { return request_; }

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int,
                         error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}

    RecordedRequest request_;
};

}  // namespace qvtestserver
