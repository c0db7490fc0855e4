#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/Socket.h"
#include "runtime/Clock.h"
#include "sip/Transport.h"

namespace sip
{
// A listening TCP socket and its connections. The stream is framed by
// Content-Length; responses go back on the connection their request came
// on; requests to a peer reuse a connection to it. A connection whose
// header block grows past kMaxHeaderBytes, whose Content-Length is not a
// number or is too large, or that breaks, is logged and closed.
//
// Idle connections cannot lock phones out: at kMaxConnections the oldest
// connection that has delivered no complete message is closed to make room
// for a new one (the least recently used when every one has), and an
// accepted connection that has delivered no complete message kIdleLimit
// after it was opened is closed. A connection opened here carries a
// request of ours; the peer may answer on another, so it is not timed.
class TcpTransport : public Transport
{
 public:
   static constexpr std::size_t kMaxHeaderBytes = 16384;
   static constexpr std::size_t kMaxConnections = 256;
   static constexpr zuvt::clock::Nanos kIdleLimit = 30 * zuvt::clock::kNanosPerSecond;

   explicit TcpTransport(int port, const std::string& interfaceAddr = {});
   ~TcpTransport() override;

   void buildPollSet(PollSet& set) override;
   void process(const PollSet& set) override;
   bool send(const Tuple& destination, std::string data) override;

   std::size_t connectionCount() const { return connections_.size(); }
   // The connection whose last request named this Via sent-by
   // ("host:port"); 0 when none. A response sent without its transaction
   // goes back on the connection its request came on this way.
   std::uint64_t connectionForSentBy(const std::string& sentBy) const;

 protected:
   void onRequest(const SipMessage& request, const Tuple& source) override;

 private:
   struct Connection;
   void accept();
   // False when the connection must be closed.
   bool readFrom(Connection& c);
   bool writeTo(Connection& c);
   bool frame(Connection& c);
   Connection* findByPeer(const Tuple& peer);
   Connection* connectTo(const Tuple& peer);
   Connection& add(std::unique_ptr<Connection> c);
   void touch(Connection& c);
   // Closes a silent, else the least recently used, connection when the
   // limit is reached.
   void makeRoom();
   // Closes now, or, for the connection being read (a message it delivered
   // may send on another one), once its read is over.
   void close(Connection& c);

   platform::Fd listen_;
   std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
   std::uint64_t nextId_ = 1;
   std::uint64_t useCount_ = 0;
   std::uint64_t reading_ = 0;   // id of the connection being read, 0 when none
};
}
