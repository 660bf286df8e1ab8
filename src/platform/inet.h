#pragma once
// The socket address helpers (inet_pton, ntohl, in_addr, in6_addr, IN6_IS_ADDR_LOOPBACK) from the
// header each system keeps them in.
//
// Windows binding: ws2tcpip.h (ws2_32); inet_pton needs no WSAStartup.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
