// The machine of a qvconf test, document files outside it, and what the reader makes of a text.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "storage/configuration_reader.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/temp_dir.h"

namespace qvtest {

// A document the reader accepts, with values beside the defaults, a second API and a non-ASCII
// text. It ends with a line break, as a file written by an editor does.
inline const std::string ACCEPTED_DOCUMENT = R"({
  "conf_version": 12,
  "version": "v2",
  "platform": "windows",
  "apis": [
    {"id": "api-1", "secret": "0a1b2c3d4e5f", "host": "https://idp.test/realm"},
    {"id": "api-2", "secret": "ffeeddcc", "host": "https://idp2.test/realm"}
  ],
  "access_level": 1,
  "multiple_user": true,
  "request_timeout": 45,
  "user_bypass": ["svc-backup"],
  "custom_error_message": "Zugang verweigert – bitte die IT anrufen"
}
)";

// The message of what the reader raises for `text`; "(accepted)" when it raises nothing.
inline std::string readerMessage(const std::string& text)
{
    try {
        jsonDeserializeConfiguration(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

class QvconfTest : public SimulatedMachineTest {
protected:
    // Writes `text` into a file of a folder outside the machine and returns its path.
    std::string documentFile(const std::string& text, const std::string& name = "document.json")
    {
        return documents_.write(name, text);
    }

    std::string qvconfFile() const { return appFile(".qvconf"); }
    bool qvconfExists() const { return std::filesystem::exists(qvconfFile()); }

    TempDir documents_;
};

}  // namespace qvtest
