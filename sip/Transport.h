#pragma once
// Transports of the SIP stack: UDP (one socket on a port, usually on every
// local address) and TCP (a listening socket and its connections, framed by
// Content-Length). A transport is created bound (the constructor throws
// TransportException when the port cannot be bound) and then given to the
// stack, which owns it and drives it on its thread.
//
// Subclasses (the bridge's multicast UDP transport) may use the socket and
// the bound tuple; everything else is the stack's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sip/Tuple.h"

namespace sip
{
class SipMessage;
class PollSet;

class Transport
{
 public:
   // Receives every message the transport parsed (from the wire, with its
   // source set and its top Via stamped).
   using Sink = std::function<void(std::unique_ptr<SipMessage>)>;

   virtual ~Transport();
   Transport(const Transport&) = delete;
   Transport& operator=(const Transport&) = delete;

   TransportType transport() const { return tuple_.type(); }
   bool isReliable() const { return transport() == TransportType::Tcp; }
   // The bound address and port ("0.0.0.0" when bound to every address).
   const Tuple& getTuple() const { return tuple_; }
   int port() const { return tuple_.port(); }
   // The interface text given at construction.
   const std::string& interfaceName() const { return interface_; }

   // The text of a socket error number, for log lines.
   static std::string error(int err);

   // --- driven by the stack on its thread -------------------------------
   void setSink(Sink sink) { sink_ = std::move(sink); }
   virtual void buildPollSet(PollSet& set) = 0;
   virtual void process(const PollSet& set) = 0;
   // Sends one encoded message to `destination` (for TCP: on the
   // connection it names, else on a connection to that address, opened
   // when needed). False, with a log line, when it cannot be sent.
   virtual bool send(const Tuple& destination, std::string data) = 0;

 protected:
   Transport(TransportType type, int port, std::string interfaceName);
   void setBoundTuple(const Tuple& tuple) { tuple_ = tuple; }
   // The address to bind to ("" or "0.0.0.0": every address), network byte
   // order; throws TransportException when the text is not an IPv4 address.
   static std::uint32_t interfaceAddress(const std::string& text);
   // Parses one message received from `source` and hands it to the sink;
   // logs and drops what does not parse. Stamps the top Via of a request
   // with received and rport.
   void deliver(std::string_view text, const Tuple& source);
   // Sees every request `deliver` passes on, before the sink does.
   virtual void onRequest(const SipMessage& request, const Tuple& source);

 private:
   Tuple tuple_;
   std::string interface_;
   Sink sink_;
};

// Stamps `received` on the top Via of a request when the source address
// differs from the sent-by host, and fills an empty `rport`.
void stampVia(SipMessage& request, const Tuple& source);
}
