// The calls of the diversion kit's user library vq_redir.dll that the library
// makes, declared here from their documented signatures (Windows only).
#pragma once

#include <windows.h>

#include "divert/divert_address.h"

#if defined(VQ_REDIR_STANDIN)
#define VQ_REDIR_API extern "C" __declspec(dllexport)
#else
#define VQ_REDIR_API extern "C" __declspec(dllimport)
#endif

// Header records the packet parser points into.
struct divert_ipv4_header;
struct divert_ipv6_header;
struct divert_icmp_header;
struct divert_icmpv6_header;
struct divert_tcp_header;
struct divert_udp_header;

VQ_REDIR_API HANDLE WinDivertOpen(const char* filter, vqb::divert_layer layer, INT16 priority, UINT64 flags);
VQ_REDIR_API BOOL WinDivertSetParam(HANDLE handle, vqb::divert_param param, UINT64 value);
VQ_REDIR_API BOOL WinDivertRecv(HANDLE handle, void* packet, UINT packet_length, UINT* received_length,
                                vqb::divert_address* address);
VQ_REDIR_API BOOL WinDivertSend(HANDLE handle, const void* packet, UINT packet_length, UINT* sent_length,
                                const vqb::divert_address* address);
VQ_REDIR_API BOOL WinDivertShutdown(HANDLE handle, vqb::divert_shutdown how);
VQ_REDIR_API BOOL WinDivertClose(HANDLE handle);
VQ_REDIR_API BOOL WinDivertHelperParsePacket(const void* packet, UINT packet_length, divert_ipv4_header** ipv4,
                                             divert_ipv6_header** ipv6, UINT8* protocol, divert_icmp_header** icmp,
                                             divert_icmpv6_header** icmpv6, divert_tcp_header** tcp,
                                             divert_udp_header** udp, void** data, UINT* data_length,
                                             void** next, UINT* next_length);
VQ_REDIR_API BOOL WinDivertHelperCalcChecksums(void* packet, UINT packet_length, vqb::divert_address* address,
                                               UINT64 flags);
