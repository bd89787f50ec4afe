// A separate process for the biometric-secret tests: stores a password for a SID, or loads the
// one stored and compares it with the expected text, on the machine root of $QV_MACHINE_ROOT.
//
//     qvbiometricsecret store SID PASSWORD      exit 0 when stored
//     qvbiometricsecret load SID PASSWORD       exit 0 when the stored password is PASSWORD,
//                                               3 when it is another one
// A failure prints the exception's code and message on the standard error stream and exits 1;
// a wrong command line exits 2. The password is never printed.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "runtime/exception.h"
#include "runtime/text_conversion.h"
#include "storage/ncrypt/biometric_secret.h"

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "store") != 0 && std::strcmp(argv[1], "load") != 0)) {
        std::fprintf(stderr, "usage: %s store|load SID PASSWORD\n", argv[0]);
        return 2;
    }
    try {
        const nc::SecureWString password = nc::utf8ToWideSecure(argv[3], std::strlen(argv[3]));
        if (std::strcmp(argv[1], "store") == 0) {
            kestrov::ncryptutil::StoreUserBiometricSecret(argv[2], password);
            return 0;
        }
        const nc::SecureWString loaded = kestrov::ncryptutil::LoadUserBiometricSecret(argv[2]);
        return loaded.view() == password.view() ? 0 : 3;
    } catch (const nc::Exception& e) {
        std::fprintf(stderr, "(%d) %s\n", e.getCode(), e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
