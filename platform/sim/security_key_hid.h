// The USB front end of the software security keys: the four I/O functions libfido2 calls on a
// device (its fido_dev_io_t), speaking CTAPHID over 64-byte reports. The path is
// "qvsim-hid:<key name>". libfido2 writes 65 bytes (report id 0, then the report) and reads 64.
//
// INIT on the broadcast channel opens a channel; CBOR, CANCEL and PING are served, WINK answered
// empty, anything else answered with ERROR 0x01. A key works on one request at a time: another
// channel's command meanwhile gets ERROR 0x06. A CBOR request's work, its wait for presence
// included, runs in the reads of the handle that sent it; a read with `ms` >= 0 answers -1 once
// that much steady time has passed without a report (the request goes on at the next read), with
// `ms` < 0 it waits. Once the key is pulled out, the handle's reads and writes fail, and so does
// every new open.
#pragma once

#include <cstddef>

namespace qvsim::detail::keys {

inline constexpr const char* kHidPathPrefix = "qvsim-hid:";

void* hidOpen(const char* path);
void hidClose(void* handle);
int hidRead(void* handle, unsigned char* buffer, std::size_t length, int ms);
int hidWrite(void* handle, const unsigned char* buffer, std::size_t length);

}  // namespace qvsim::detail::keys
