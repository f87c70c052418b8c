// The GeoIP country database (a MaxMind DB file, memory-mapped): is an
// address in it?
#pragma once

#include <sys/socket.h>

// Opens the database, closing one that is open. 0, or -1 after logging.
int vq_ipgeo_acl_init(const char* path);

// 0 when the address has a country code in the open database, -1 otherwise
// (no database, no entry, a lookup error, no code).
int vq_ipgeo_acl_action(const sockaddr* addr);

void vq_ipgeo_acl_close();
