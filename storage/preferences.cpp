/*
 * Opens one keyed key-value file and reads or writes two values in it through the typed get and
 * set of KeyValueDB. The constructor does the opening and the schema work, so the accessors start
 * from a ready file. A non-zero code given to checkError becomes this class's own exception type.
 */
#include "storage/preferences.h"

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/paths.h"
#include "runtime/scope_trace.h"
#include "storage/master_key.h"

namespace nc {
namespace {

constexpr const char* kFileName = ".qvpref";
constexpr const char* kLastUsedAuthenticationMethod = "last_used_authentication_method";
constexpr const char* kLastAuthenticatedUserSid = "last_used_authenticated_user_sid";

}  // namespace

std::ostream& operator<<(std::ostream& os, LastUsedAuthenticationMethod method)
{
    // Without a default label, compilers that warn about unhandled enumerators can point out a new
    // one that has no text here.
    switch (method) {
    case kPassword: return os << "Password";
    case kSmartcard: return os << "Smartcard";
    case kBiometricFacial: return os << "Biometric Facial";
    case kBiometricFingerprint: return os << "Biometric Fingerprint";
    }
    return os;
}

Preferences::Preferences() : Preferences(std::string()) {}

Preferences::Preferences(const std::string& owner) : KeyValueDB(owner)
{
    QV_TRACE(logging::DEBUG);
    const std::string path = path::ensureApplicationDataPath(kFileName);
    const std::string key = getMasterKey();
    // Must be read before openFile: OPEN_CREATE makes a missing file, which would then seem to
    // have existed.
    const bool existed = path::fileExists(path);
    openFile(path, SqliteDatabase::OPEN_READWRITE | SqliteDatabase::OPEN_CREATE, key);
    if (!existed || isBlank()) CreateSchema();
}

void Preferences::checkError(int code, const std::string& message)
{
    if (code != 0) throw PreferencesException(code, message);
}

namespace {

void requireOwner(const std::string& owner)
{
    if (owner.empty())
        throw InvalidArgument("Preferences::SetLastUsedAuthenticationMethod", "owner",
                              err::GENERIC_ERROR);
}

}  // namespace

int Preferences::GetLastUsedAuthenticationMethod()
{
    requireOwner(owner());
    return get<int>(kLastUsedAuthenticationMethod);
}

void Preferences::SetLastUsedAuthenticationMethod(int method)
{
    requireOwner(owner());
    set<int>(kLastUsedAuthenticationMethod, method);
}

std::string Preferences::GetLastAuthenticatedUserSid()
{
    // No requireOwner here: this value is kept under the empty owner, which that check would
    // refuse.
    return get<std::string>(kLastAuthenticatedUserSid);
}

void Preferences::SetLastAuthenticatedUserSid(const std::string& sid)
{
    set<std::string>(kLastAuthenticatedUserSid, sid);
}

}  // namespace nc
