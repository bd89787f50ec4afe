// OpenSSL's state of one thread: its error queue and its random generators, made by the first use
// of OpenSSL on the thread (a request's TLS or signature, SQLCipher opening an encrypted file) and
// freed by OpenSSL only from its handler of the thread's end. The C library runs that handler
// after the thread's last C++ destructor, and so after a thread of the module has handed its
// module reference back (runtime/module_thread.h), or long after a thread of the platform has
// left the module's routine: the host may by then have unloaded the module and begun to exit,
// and once OpenSSL's clean-up at exit has run, the handler no longer runs and the state is lost.
//
// Every place where a thread leaves the module's work behind frees it with this one guard: each
// HTTP client call, the body of every thread of the module, and the routine through which the
// biometric framework's thread calls into the module.
#pragma once

namespace nc {

// Frees the calling thread's OpenSSL state when the scope ends, however it ends. A later use of
// OpenSSL on the thread makes it anew. Declared after a routine's module reference, so that the
// state goes while the module is still held.
class OpenSslThreadStateRelease {
public:
    OpenSslThreadStateRelease() = default;
    ~OpenSslThreadStateRelease();
    OpenSslThreadStateRelease(const OpenSslThreadStateRelease&) = delete;
    OpenSslThreadStateRelease& operator=(const OpenSslThreadStateRelease&) = delete;
};

}  // namespace nc
