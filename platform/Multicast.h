#pragma once
#include <cstdint>

namespace platform
{
// Adds membership of an IPv4 multicast group on one interface to a UDP
// socket (addresses in network byte order). Returns 0 or the error number.
int joinMulticastGroup(int fd, std::uint32_t groupNet, std::uint32_t interfaceNet);
}
