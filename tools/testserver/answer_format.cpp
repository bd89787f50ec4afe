/*
 * Builds the whole response as one string. Raw bytes pass through untouched; otherwise the missing
 * framing and connection fields are added to a copy of the answer's headers, the head is formatted
 * from them, and the body follows in the chosen framing unless the request was a HEAD.
 */
#include "tools/testserver/answer_format.h"

#include <algorithm>

#include <boost/beast/http/status.hpp>

namespace qvtestserver {
namespace {

constexpr std::size_t kChunkSize = 8192;

bool hasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string hex(std::size_t value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // The body runs at least once, so that zero gives "0" and not an empty text.
    do {
        text.insert(text.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return text;
}

std::string chunked(const std::string& body)
{
    std::string text;
    // A body of 10000 bytes goes out as chunks of 8192 (size line "2000") and 1808 ("710"). An
    // empty body skips the loop and leaves just the closing zero chunk.
    for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
        const std::size_t size = std::min(kChunkSize, body.size() - at);
        text += hex(size) + "\r\n";
        text.append(body, at, size);
        text += "\r\n";
    }
    return text + "0\r\n\r\n";
}

}  // namespace

std::string_view standardReason(int status)
{
    namespace http = boost::beast::http;
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    // Beast has a placeholder phrase for unknown codes, which must not reach the status line.
    if (known == http::status::unknown) return {};
    const auto phrase = http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

std::string formatHead(int status, std::string_view reason, const HeaderList& headers)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    text += reason;
    text += "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

std::string formatAnswer(const Answer& answer, bool headRequest)
{
    if (answer.raw) return *answer.raw;

    HeaderList headers = answer.headers;
    // Either field written by the answer itself suppresses both automatic ones, so a deliberately
    // wrong Content-Length is sent as given.
    const bool framed = !hasNoBody(answer.status) && !findHeader(headers, "Content-Length") &&
                        !findHeader(headers, "Transfer-Encoding");
    if (framed && answer.framing == Framing::ContentLength)
        headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
    if (framed && answer.framing == Framing::Chunked)
        headers.emplace_back("Transfer-Encoding", "chunked");
    if (!findHeader(headers, "Connection")) headers.emplace_back("Connection", "close");
    std::string text = formatHead(
        answer.status, answer.reason ? *answer.reason : standardReason(answer.status), headers);

    // Checked only after the fields are complete, so a HEAD answer still announces the length of
    // the body it leaves out.
    if (headRequest) return text;
    if (answer.framing == Framing::Chunked && !hasNoBody(answer.status))
        return text + chunked(answer.body);
    return text + answer.body;
}

}  // namespace qvtestserver
