#pragma once
// The bridge's LAN UDP transport: the SIP layer's UDP transport on every
// local address, which also joins the SIP multicast group on every IPv4
// interface and learns the address it is bound to.
//
// Lock: mutex_ guards boundIp_ and port_, which the main thread may re-learn
// while the SIP thread reads them; held only to copy or set them.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sip/Message.h"
#include "sip/UdpTransport.h"

class UdpAndMCastTransport : public sip::UdpTransport
{
 public:
   static constexpr const char* kSipMulticastGroup = "224.0.1.75";

   // mainInterfaceAddress gives the process-wide main interface address,
   // which stands for the bound address while the socket is bound to
   // 0.0.0.0. Throws sip::TransportException when the port cannot be bound.
   UdpAndMCastTransport(int port, std::function<std::string()> mainInterfaceAddress);
   ~UdpAndMCastTransport() override;

   // Joins the group on every IPv4 interface; true once any join succeeded.
   bool JoinSipMCast();
   // Learns port and bound address; true when the address is known (neither
   // empty nor 0.0.0.0).
   bool getBoundIp();

   std::string boundIp() const;
   int boundPort() const;
   bool joined() const { return joined_.load(); }

 private:
   std::function<std::string()> mainInterfaceAddress_;
   mutable std::mutex mutex_;
   std::string boundIp_;
   int port_ = 0;
   std::atomic<bool> joined_{false};
};

// Makes the SIP thread abandon a server transaction when the stack hands it
// back (posted with a delay).
class AbandonServerTXMessage : public sip::ApplicationMessage
{
 public:
   explicit AbandonServerTXMessage(std::string transactionId) : tid_(std::move(transactionId)) {}

   std::unique_ptr<sip::Message> clone() const override
   {
      return std::make_unique<AbandonServerTXMessage>(tid_);
   }
   std::ostream& encode(std::ostream& out) const override { return encodeBrief(out); }
   std::ostream& encodeBrief(std::ostream& out) const override;
   std::string getTransactionId() const override { return tid_; }

 private:
   std::string tid_;
};
