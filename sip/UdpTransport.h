#pragma once
#include <string>

#include "platform/Socket.h"
#include "sip/Transport.h"

namespace sip
{
// One UDP socket. Datagrams larger than kMaxDatagram are dropped with a log
// line (they would arrive truncated).
class UdpTransport : public Transport
{
 public:
   static constexpr std::size_t kMaxDatagram = 8192;

   // Binds to `interfaceAddr`:`port` ("0.0.0.0" or "": every address);
   // throws TransportException when it cannot.
   explicit UdpTransport(int port, const std::string& interfaceAddr = "0.0.0.0");
   ~UdpTransport() override;

   // The socket, for options such as IP_ADD_MEMBERSHIP.
   int socket() const { return socket_.get(); }

   void buildPollSet(PollSet& set) override;
   void process(const PollSet& set) override;
   bool send(const Tuple& destination, std::string data) override;

 private:
   platform::Fd socket_;
};
}
