/* SHA-256 of a byte string as 64 lower-case hexadecimal characters: the
 * binding digest a host application computes for the binding it issues. */
#ifndef ORV_HOST_EXAMPLE_SHA256_H
#define ORV_HOST_EXAMPLE_SHA256_H

#include <stddef.h>

/* Writes 64 characters and a NUL into `hex`. */
void sha256_hex(const void* data, size_t len, char hex[65]);

#endif
