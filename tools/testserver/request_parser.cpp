/*
 * Collects one request piece by piece: Beast's basic_parser calls these overrides while it reads,
 * and they copy the text into a single RecordedRequest. The arrival time and connection number are
 * left for the connection to fill in.
 */
#include "tools/testserver/request_parser.h"

namespace qvtestserver {

RequestParser::RequestParser()
{
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int, error_code&)
{
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&)
{
    request_.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&)
{
    request_.body.append(body.data(), body.size());
    // The count tells the parser how many bytes were consumed; a smaller one would make it offer
    // the rest again.
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&)
{
    request_.body.append(body.data(), body.size());
    return body.size();
}

}  // namespace qvtestserver
