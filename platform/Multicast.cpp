/*
 * Uses IP_ADD_MEMBERSHIP to have the kernel deliver the group's datagrams, arriving on the given
 * interface, to this socket, and returns setsockopt's errno or 0.
 */
#include "platform/Multicast.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform
{
int joinMulticastGroup(int fd, std::uint32_t groupNet, std::uint32_t interfaceNet)
{
   ip_mreq request{};
   request.imr_multiaddr.s_addr = groupNet;
   request.imr_interface.s_addr = interfaceNet;
   if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
      return errno;
   return 0;
}
}
