/*
 * Answers the reset page's address from the method alone: a form for GET, a confirmation for POST
 * and a refusal for the rest. Nothing is stored, and the submitted user name does not even reach
 * this code.
 */
#include "tools/testidp/reset_page.h"

namespace qvtestidp {
namespace {

qvtestserver::Answer htmlAnswer(std::string body)
{
    qvtestserver::Answer answer;
    answer.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
    answer.body = std::move(body);
    return answer;
}

// The path is the server's own configuration, never a request's text, so it goes into the form
// as it is.
std::string formPage(const std::string& path)
{
    // The zero body margin puts the marker at the window's top left corner. Its size and colour
    // repeat the kResetMarker constants of the header, so change both together or screenshot
    // searches will miss it.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Password reset</title>"
           "<style>body{margin:0;background:#ffffff}"
           "#marker{width:400px;height:120px;background:#1E6BD6}</style></head>"
           "<body><div id=\"marker\"></div>"
           "<form method=\"post\" action=\"" +
           path +
           "\"><label>User name <input name=\"user\" autocomplete=\"off\"></label>"
           "<button type=\"submit\">Reset password</button></form></body></html>\n";
}

}  // namespace

qvtestserver::Answer resetPageAnswer(const std::string& method, const std::string& path)
{
    if (method == "GET") return htmlAnswer(formPage(path));
    if (method == "POST")
        return htmlAnswer(
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            "<title>Password reset requested</title></head>"
            "<body><p>Password reset requested.</p></body></html>\n");
    qvtestserver::Answer refused;
    refused.status = 405;
    // HTTP requires a 405 answer to list the permitted methods in Allow.
    refused.headers = {{"Allow", "GET, POST"}};
    return refused;
}

}  // namespace qvtestidp
