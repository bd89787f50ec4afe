// The test identity server's configuration as a JSON document (the users file of the qvtestidp
// program):
//
//   {
//     "apis": {"<API id>": "<hexadecimal secret>", ...},
//     "realm": "qvrealm",              or "url_path": "/a/R" (exactly as in the client's URL)
//     "host": "127.0.0.1",             optional
//     "versions": ["v1", "v2"],        optional
//     "check_freshness": true,         optional
//     "same_request_id": true,         optional
//     "api_enabled": true,             optional
//     "ingress_node": "node-1",        optional; "" sets no INGRESSCOOKIE
//     "answer_delays": {"PushPoll": 250},   optional; milliseconds of real time (up to 600000)
//                                      added before every answer of an endpoint, by its name
//                                      (endpointName of test_identity_server.h)
//     "users": {
//       "<user id>": {                 every member optional
//         "factors": [ {factor object}, ... ],
//         "password": "...", "pin": "...", "passcode": "...",
//         "oath": {"<factor id>": {"key": "<Base32>", "tokentype": "totp", "interval": 30,
//                                  "offset": 0, "length": 6}},    "hotp": "counter" for "interval"
//         "kba": {"<question id>": "<answer>"},
//         "yubikey": ["<code>", ...],
//         "fido": [{"id": "<standard base64>", "public_key": "<P-256 public key PEM>",  both needed
//                   "sign_count": 0}],                 "sign_count" optional, default 0
//         "fido_user_verification": "preferred",       or "required", "discouraged"
//         "approval_script": ["PENDING", "ACCEPTED"],
//         "adaptive": {adaptive answer},
//         "account_state": "password_expired",
//         "allow_passcode_reuse": false      true: a "totp" passcode passes again within its window
//       }
//     }
//   }
//
// Members not listed are refused, so that a misspelt one does not go unnoticed.
#pragma once

#include <string>

#include "tools/testidp/server_config.h"

namespace qvtestidp {

// Throws std::runtime_error naming the member at fault.
ServerConfig parseServerConfig(const std::string& text);
// The same from a file; also throws when it cannot be read.
ServerConfig loadServerConfig(const std::string& path);

}  // namespace qvtestidp
