// libfido2's object types, declared without its header (which only the sources include).
#pragma once

struct fido_dev;
struct fido_cbor_info;
struct fido_assert;
struct fido_cred;
typedef struct fido_dev fido_dev_t;
typedef struct fido_cbor_info fido_cbor_info_t;
typedef struct fido_assert fido_assert_t;
typedef struct fido_cred fido_cred_t;
