/*
 * Carries SIP over TCP: one non-blocking listening socket plus connections in a map keyed by
 * increasing ids. Each id is also stamped into the peer Tuple, so a reply can name the connection
 * a request came on. Each pass, `buildPollSet` closes inbound connections that stayed silent too
 * long and registers the rest. `process` then accepts new connections, finishes connects, flushes
 * queued output, and reads and frames messages by Content-Length before delivering them.
 * `makeRoom` keeps the count under kMaxConnections, evicting connections that never delivered a
 * message before least-recently-used ones. A close requested while a connection is being read only
 * marks it, and `process` erases it afterwards.
 */
#include "sip/TcpTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "sip/DnsUtil.h"
#include "sip/Exception.h"
#include "sip/HeaderLines.h"
#include "sip/OsipConvert.h"
#include "sip/PollSet.h"
#include "sip/SipLog.h"
#include "sip/SipMessage.h"
#include "sip/Headers.h"
#include "runtime/LogRepeat.h"

namespace sip
{
namespace
{
// The key of a line about a peer's connections: a flood from one host
// costs a line a minute, whatever ports it uses.
std::uint64_t hostKey(const Tuple& peer) { return zuvt::log::repeatKey(peer.presentationFormat()); }

// More unsent bytes than this on one connection means the peer does not
// read: the connection is closed rather than buffering without end.
constexpr std::size_t kMaxPendingBytes = 1 << 20;

// The Content-Length of a header block (full or compact name); 0 when
// absent, nullopt when it is not a number or too large.
std::optional<std::size_t> contentLength(std::string_view head)
{
   // Returning false from the callback stops the walk, so the first Content-Length or `l` header
   // found decides the result. No header gives 0, meaning a message with only a header block. A
   // value above SipMessage::kMaxMessageSize gives nullopt.
   std::optional<std::size_t> length = 0;
   forEachHeaderLine(head, [&](std::string_view name, std::string_view value) {
      bool isLength = (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) ||
                      (name.size() == 1 && (name[0] == 'l' || name[0] == 'L'));
      if (!isLength)
         return true;
      auto n = osip::toNumber(value, SipMessage::kMaxMessageSize);
      length = n ? std::optional<std::size_t>(static_cast<std::size_t>(*n)) : std::nullopt;
      return false;
   });
   return length;
}
}

struct TcpTransport::Connection
{
   std::uint64_t id = 0;
   platform::Fd fd;
   Tuple peer;
   // `rx` holds received bytes not yet framed into a message; `tx` holds bytes queued but not yet
   // taken by the kernel.
   std::string rx;
   std::string tx;
   std::string sentBy;   // top Via sent-by of the last request on it
   bool connecting = false;
   // The steady time at which `add` registered the connection. `buildPollSet` measures the idle
   // limit from it.
   zuvt::clock::Nanos opened = 0;
   std::uint64_t lastUse = 0;   // order of the last message in or out
   bool delivered = false;      // a complete message came in on it
   bool outbound = false;       // opened here, for a request of ours
   bool closing = false;        // closed once its read is over
};

namespace
{
// A Via without a port counts as 5060, so "host" and "host:5060" produce the same key.
std::string sentByKey(const Via& via)
{
   return via.sentHost() + ":" + std::to_string(via.sentPort() != 0 ? via.sentPort() : 5060);
}
}

// Stores the top Via sent-by on the connection the request arrived on, so `connectionForSentBy`
// can find that connection later. Each new request on the connection replaces the value.
void TcpTransport::onRequest(const SipMessage& request, const Tuple& source)
{
   auto it = connections_.find(source.connectionId());
   if (it != connections_.end() && !request.vias().empty())
      it->second->sentBy = sentByKey(request.vias().front());
}

// Scans the connections in id order and returns the first match, or 0 when none matches.
std::uint64_t TcpTransport::connectionForSentBy(const std::string& sentBy) const
{
   for (const auto& [id, c] : connections_)
      if (c->sentBy == sentBy)
         return id;
   return 0;
}

// Throws when the socket cannot be created or bound. Binding port 0 lets the kernel pick a port,
// and `getsockname` records the port actually bound in the transport's tuple.
TcpTransport::TcpTransport(int port, const std::string& interfaceAddr)
   : Transport(TransportType::Tcp, port, interfaceAddr)
{
   std::uint32_t address = interfaceAddress(interfaceAddr);
   listen_.reset(::socket(AF_INET, SOCK_STREAM, 0));
   if (!listen_)
      throw TransportException("Cannot create TCP socket: " + error(errno));
   platform::setCloseOnExec(listen_.get());
   platform::setNonBlocking(listen_.get());
   int on = 1;
   ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(static_cast<std::uint16_t>(port));
   sa.sin_addr.s_addr = address;
   if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
       ::listen(listen_.get(), 64) != 0)
   {
      // errno is saved first because building the message calls functions that may overwrite it.
      int err = errno;
      throw TransportException("Cannot listen on TCP port " + std::to_string(port) + " on " +
                               DnsUtil::inet_ntop(address) + ": " + error(err));
   }
   socklen_t len = sizeof sa;
   ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
   setBoundTuple(Tuple(sa.sin_addr.s_addr, ntohs(sa.sin_port), TransportType::Tcp));
   LOG_CAT(zuvt::log::kInfo, log::transport) << "TCP transport on " << getTuple().toString();
}

TcpTransport::~TcpTransport() = default;

void TcpTransport::buildPollSet(PollSet& set)
{
   set.add(listen_.get(), POLLIN);
   // Every pass builds its set, so the silent connections are closed here,
   // in the same walk, whether or not anything became ready in the last wait.
   const zuvt::clock::Nanos now = zuvt::clock::steadyNow();
   for (auto it = connections_.begin(); it != connections_.end();)
   {
      Connection& c = *it->second;
      // Only inbound connections that never delivered a complete message time out. Outbound
      // connections, and any that have delivered one, stay open however quiet they are.
      if (!c.delivered && !c.outbound && now - c.opened >= kIdleLimit)
      {
         LOG_CAT_REPEAT(zuvt::log::kInfo, log::transport, hostKey(c.peer))
            << "Closing TCP connection with " << c.peer.toString() << ": no complete message within "
            << kIdleLimit / zuvt::clock::kNanosPerSecond << " s of opening";
         it = connections_.erase(it);
         continue;
      }
      // POLLOUT is asked for only while a connect is pending or output waits; a socket that is
      // merely writable would otherwise end every wait at once.
      set.add(c.fd.get(), static_cast<short>(POLLIN | ((c.connecting || !c.tx.empty()) ? POLLOUT : 0)));
      ++it;
   }
}

// Ids are snapshotted after accepting, because writing, reading and delivering can erase
// connections or add new ones. An id already erased by its turn is skipped, and connections added
// during the pass wait for the next one.
void TcpTransport::process(const PollSet& set)
{
   if (set.readable(listen_.get()))
      accept();
   std::vector<std::uint64_t> ids;
   ids.reserve(connections_.size());
   for (auto& [id, c] : connections_)
      ids.push_back(id);
   for (auto id : ids)
   {
      auto it = connections_.find(id);
      if (it == connections_.end())
         continue;
      Connection& c = *it->second;
      short ev = set.revents(c.fd.get());
      bool keep = true;
      // A non-blocking connect completes with writability or an error or hangup. `writeTo` checks
      // the socket error and flushes whatever was queued meanwhile.
      if (ev & POLLOUT || (c.connecting && (ev & (POLLERR | POLLHUP))))
         keep = writeTo(c);
      // reading_ marks the connection being read, so a `close` reached through delivery only sets
      // `closing` instead of erasing the Connection that `readFrom` still uses.
      if (keep && !c.connecting && (ev & (POLLIN | POLLHUP | POLLERR)))
      {
         reading_ = id;
         keep = readFrom(c);
         reading_ = 0;
      }
      if (!keep || c.closing)
         connections_.erase(id);
   }
}

// Uses an increasing counter rather than a clock: a lower `lastUse` means an older last message.
// `makeRoom` picks its least-used victim by it.
void TcpTransport::touch(Connection& c) { c.lastUse = ++useCount_; }

// `makeRoom` runs before the insert, so the new connection can never be its own victim. Stamping
// the id into `peer` lets the source tuple of each delivered message name this connection.
TcpTransport::Connection& TcpTransport::add(std::unique_ptr<Connection> c)
{
   makeRoom();
   c->id = nextId_++;
   c->peer.setConnectionId(c->id);
   c->opened = zuvt::clock::steadyNow();
   touch(*c);
   Connection& added = *c;
   connections_.emplace(added.id, std::move(c));
   return added;
}

void TcpTransport::close(Connection& c)
{
   if (c.id == reading_)
      c.closing = true;
   else
      connections_.erase(c.id);
}

void TcpTransport::makeRoom()
{
   while (connections_.size() >= kMaxConnections)
   {
      // A connection that never brought a whole message goes first, oldest
      // first: a flood of new silent connections must not close a phone's,
      // which may be quiet for a whole call and still owes its BYE.
      Connection* silent = nullptr;
      // Connections already marked closing are skipped below, because they are going anyway and
      // closing them again frees no room.
      Connection* leastUsed = nullptr;
      for (auto& [id, c] : connections_)
      {
         if (c->closing)
            continue;
         if (!c->delivered && !c->outbound && silent == nullptr)
            silent = c.get();   // ids grow with age: the first is the oldest
         if (leastUsed == nullptr || c->lastUse < leastUsed->lastUse)
            leastUsed = c.get();
      }
      Connection* victim = silent != nullptr ? silent : leastUsed;
      // Reached when every connection is already marked closing; no further room can be made.
      if (victim == nullptr)
         return;
      const std::uint64_t host = hostKey(victim->peer);
      if (victim == silent)
      {
         LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, host)
            << "Closing TCP connection with " << victim->peer.toString()
            << " that has sent no complete message: " << kMaxConnections << " connections open";
      }
      else
      {
         LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, host)
            << "Closing least recently used TCP connection with " << victim->peer.toString() << ": "
            << kMaxConnections << " connections open";
      }
      // The id is copied first because `close` may erase the Connection and free `victim`.
      std::uint64_t id = victim->id;
      close(*victim);
      if (connections_.count(id) != 0)
         return;   // it goes once its read is over; one over the limit meanwhile
   }
}

void TcpTransport::accept()
{
   // The listening socket is non-blocking, so the loop takes every pending connection in one pass
   // until accept would block.
   for (;;)
   {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = ::accept(listen_.get(), reinterpret_cast<sockaddr*>(&from), &len);
      if (fd < 0)
      {
         // Out of descriptors, this repeats on every pass until one is freed.
         if (!platform::isWouldBlock(errno) && errno != EINTR && errno != ECONNABORTED)
         {
            const int err = errno;
            LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, zuvt::log::repeatKey(this, err))
               << "TCP accept failed: " << error(err);
         }
         return;
      }
      auto c = std::make_unique<Connection>();
      c->fd.reset(fd);
      platform::setNonBlocking(fd);
      platform::setCloseOnExec(fd);
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      c->peer = Tuple(from.sin_addr.s_addr, ntohs(from.sin_port), TransportType::Tcp);
      Connection& added = add(std::move(c));
      LOG_CAT(zuvt::log::kDebug, log::transport) << "TCP connection from " << added.peer.toString();
   }
}

bool TcpTransport::readFrom(Connection& c)
{
   // Reads until the socket would block, framing after each chunk, so complete messages are
   // delivered as they arrive. Returning false makes `process` erase the connection.
   char buffer[16384];
   for (;;)
   {
      ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0)
      {
         c.rx.append(buffer, static_cast<std::size_t>(n));
         if (!frame(c))
            return false;
         continue;
      }
      // A zero-byte read is the peer's orderly close.
      if (n == 0)
      {
         LOG_CAT(zuvt::log::kDebug, log::transport) << "TCP connection closed by " << c.peer.toString();
         return false;
      }
      if (platform::isWouldBlock(errno) || errno == EINTR)
         return true;
      LOG_CAT(zuvt::log::kInfo, log::transport)
         << "TCP connection to " << c.peer.toString() << " broken: " << error(errno);
      return false;
   }
}

bool TcpTransport::frame(Connection& c)
{
   for (;;)
   {
      // Line ends between messages are keep-alives.
      std::size_t skip = 0;
      // For example, an rx of "\r\n\r\n" (a keep-alive) is stripped to empty, and the function
      // waits for more data.
      while (skip < c.rx.size() && (c.rx[skip] == '\r' || c.rx[skip] == '\n'))
         ++skip;
      c.rx.erase(0, skip);
      if (c.rx.empty())
         return true;
      std::size_t headerEnd = c.rx.find("\r\n\r\n");
      if (headerEnd == std::string::npos)
      {
         // Without a blank line there is no complete header yet, so more data is awaited unless
         // the partial header already exceeds the limit.
         if (c.rx.size() > kMaxHeaderBytes)
         {
            LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, hostKey(c.peer))
               << "Closing TCP connection from " << c.peer.toString() << ": header block exceeds "
               << kMaxHeaderBytes << " bytes";
            return false;
         }
         return true;
      }
      // The header limit also applies when the whole header arrived in one chunk, so it holds
      // however the bytes are split.
      if (headerEnd > kMaxHeaderBytes)
      {
         LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, hostKey(c.peer))
            << "Closing TCP connection from " << c.peer.toString() << ": header block exceeds "
            << kMaxHeaderBytes << " bytes";
         return false;
      }
      auto length = contentLength(std::string_view(c.rx).substr(0, headerEnd));
      if (!length)
      {
         LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, hostKey(c.peer))
            << "Closing TCP connection from " << c.peer.toString() << ": bad Content-Length";
         return false;
      }
      // For example, the blank line at offset 300 with Content-Length 12 gives 300 + 4 + 12 = 316
      // bytes. Anything shorter waits for more data.
      std::size_t total = headerEnd + 4 + *length;
      if (c.rx.size() < total)
         return true;
      // `delivered` is set before delivery. This exempts the connection from the idle close and
      // from being evicted first as silent.
      c.delivered = true;
      touch(c);
      // The view points into `rx` and stays valid only until the erase that follows.
      deliver(std::string_view(c.rx).substr(0, total), c.peer);
      c.rx.erase(0, total);
      // `closing` can be set by a `close` reached through delivery; the remaining bytes are then
      // dropped and the connection ends.
      if (c.closing)
         return false;
   }
}

bool TcpTransport::writeTo(Connection& c)
{
   if (c.connecting)
   {
      // A finished non-blocking connect reports its result as the socket's pending error.
      int err = platform::pendingSocketError(c.fd.get());
      if (err != 0)
      {
         LOG_CAT(zuvt::log::kWarning, log::transport)
            << "TCP connect to " << c.peer.toString() << " failed: " << error(err);
         return false;
      }
      c.connecting = false;
   }
   while (!c.tx.empty())
   {
      // MSG_NOSIGNAL turns a peer's reset into an error return instead of a SIGPIPE. A partial
      // send drops only the bytes written, and the rest waits for the next POLLOUT.
      ssize_t n = ::send(c.fd.get(), c.tx.data(), c.tx.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
      {
         c.tx.erase(0, static_cast<std::size_t>(n));
         continue;
      }
      // A zero-byte send or any other error ends the connection.
      if (n < 0 && (platform::isWouldBlock(errno) || errno == EINTR))
         return true;
      LOG_CAT(zuvt::log::kWarning, log::transport)
         << "TCP send to " << c.peer.toString() << " failed: " << error(errno);
      return false;
   }
   return true;
}

// Returns the first connection that is not closing and whose peer `sameAddress` matches, so
// several sends to one peer share a connection.
TcpTransport::Connection* TcpTransport::findByPeer(const Tuple& peer)
{
   for (auto& [id, c] : connections_)
      if (!c->closing && c->peer.sameAddress(peer))
         return c.get();
   return nullptr;
}

// The descriptor lives in an Fd, so it is closed on the early returns. A connect still in progress
// marks the connection as connecting, and its output waits in `tx` until `writeTo` sees the
// connect finish.
TcpTransport::Connection* TcpTransport::connectTo(const Tuple& peer)
{
   platform::Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
   if (!fd)
   {
      LOG_CAT(zuvt::log::kWarning, log::transport) << "Cannot create TCP socket: " << error(errno);
      return nullptr;
   }
   platform::setNonBlocking(fd.get());
   platform::setCloseOnExec(fd.get());
   int on = 1;
   ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
   to.sin_addr.s_addr = peer.address();
   bool connecting = false;
   if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
   {
      if (!platform::isWouldBlock(errno))
      {
         LOG_CAT(zuvt::log::kWarning, log::transport)
            << "TCP connect to " << peer.toString() << " failed: " << error(errno);
         return nullptr;
      }
      connecting = true;
   }
   auto c = std::make_unique<Connection>();
   c->fd = std::move(fd);
   // Only address and port are copied, so a connection id carried by `peer` is not reused; `add`
   // stamps the new one.
   c->peer = Tuple(peer.address(), peer.port(), TransportType::Tcp);
   c->connecting = connecting;
   c->outbound = true;
   Connection& added = add(std::move(c));
   LOG_CAT(zuvt::log::kDebug, log::transport) << "TCP connecting to " << added.peer.toString();
   return &added;
}

// A connection is chosen in this order: the exact connection id carried by the destination, then
// any open connection to that peer, then a new outbound one. Returns false when none can be had or
// the data cannot be queued.
bool TcpTransport::send(const Tuple& destination, std::string data)
{
   Connection* c = nullptr;
   if (destination.connectionId() != 0)
   {
      auto it = connections_.find(destination.connectionId());
      if (it != connections_.end() && !it->second->closing)
         c = it->second.get();
   }
   if (c == nullptr)
      c = findByPeer(destination);
   if (c == nullptr)
      c = connectTo(destination);
   if (c == nullptr)
      return false;
   // With the limit at 1 MiB (1,048,576 bytes), a connection with 1,048,000 bytes queued cannot
   // take a 600-byte message. The connection is closed and the message dropped.
   if (c->tx.size() + data.size() > kMaxPendingBytes)
   {
      LOG_CAT(zuvt::log::kWarning, log::transport)
         << "Closing TCP connection to " << c->peer.toString() << ": peer does not read";
      close(*c);
      return false;
   }
   touch(*c);
   c->tx += data;
   // The data is written at once when possible. While a connect is pending it stays queued until
   // `process` sees POLLOUT.
   if (!c->connecting && !writeTo(*c))
   {
      close(*c);
      return false;
   }
   return true;
}
}
