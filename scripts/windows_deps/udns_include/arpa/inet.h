/* udns finds inet_pton and inet_ntop here; on Windows Winsock has them. */
#include <winsock2.h>
#include <ws2tcpip.h>
