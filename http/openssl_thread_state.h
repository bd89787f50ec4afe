// OpenSSL's state of one thread: its error queue and its random generators, made by the first use
// of OpenSSL on the thread (a request's TLS, its signature) and freed by OpenSSL only from its
// handler of the thread's end. The C library runs that handler after the thread's last C++
// destructor, and so after a thread of the module has handed its module reference back
// (runtime/module_thread.h): the host may by then have unloaded the module and begun to exit, and
// once OpenSSL's clean-up at exit has run, the handler no longer runs and the state is lost.
#pragma once

namespace nc::http {

// Frees the calling thread's OpenSSL state when the scope ends, however it ends. A later use of
// OpenSSL on the thread makes it anew.
class OpenSslThreadStateRelease {
public:
    OpenSslThreadStateRelease() = default;
    ~OpenSslThreadStateRelease();
    OpenSslThreadStateRelease(const OpenSslThreadStateRelease&) = delete;
    OpenSslThreadStateRelease& operator=(const OpenSslThreadStateRelease&) = delete;
};

}  // namespace nc::http
