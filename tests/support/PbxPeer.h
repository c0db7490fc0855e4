#pragma once
// A PBX tunnel endpoint of our own for tests: it listens on TCP and UDP on
// one loopback address and port, unframes what the tunnel link sends, checks
// the first packet ("YSMA": bridge ID, name, password) with a decoder written
// from the protocol JSON files, sends frames of any kind, and records what it
// receives. It runs on a thread of its own, so a test drives the link on its
// thread and waits here for what arrived.
//
// Extension points for later tests (TLS server, UDP channel, SIP relaying):
// onPayload and onUdp see every received payload or datagram on the peer's
// thread; sendRaw writes any bytes; connectionFd gives the current socket.
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/PbxTls.h"
#include "support/PeerCipher.h"

namespace pbx
{
// The shared protocol constants as the peer reads them from the JSON files.
class PeerProtocol
{
 public:
   // protocol/ of the source tree.
   static const PeerProtocol& get();
   // Reads <dir>/string-hash.json and <dir>/password-block.json; throws
   // std::runtime_error when they cannot be read.
   explicit PeerProtocol(const std::string& dir);

   std::uint32_t hash(std::string_view text) const;
   // The 32-bit value hidden in a password block; nothing (and why) when the
   // block is not one the tables can produce.
   std::optional<std::uint32_t> decodePasswordBlock(std::uint32_t word0, std::uint32_t word1,
                                                    std::string* why = nullptr) const;

   std::vector<int> permutation;
   std::map<std::string, std::uint32_t> hashVectors;
   std::uint32_t markerWord0 = 0;
   std::uint32_t markerWord1 = 0;
   int rowWhenSet[3] = {};
   int rowWhenClear[3] = {};
   int oddParity = 0;
   std::vector<std::vector<int>> mixedWordPositions;
   std::vector<std::vector<int>> checkBytePositions;
   std::vector<std::vector<int>> randomBytePositions;
};

struct FirstPacket
{
   std::uint32_t bridgeId = 0;
   std::uint32_t word0 = 0;
   std::uint32_t word1 = 0;
   std::uint32_t passwordHash = 0;   // decoded from the block
   std::uint32_t hostId = 0;
   std::uint32_t mainAddress = 0;    // network byte order
   std::uint32_t fixed = 0;
   std::uint32_t reserved = 0;
   std::string name;
};

// Decodes a "YSMA" payload; nothing (and why) when it is malformed.
std::optional<FirstPacket> decodeFirstPacket(std::string_view payload, std::string* why = nullptr);

// Header (L, ~L little-endian) + payload.
std::string frame(std::string_view payload);

class PbxPeer
{
 public:
   using Clock = std::chrono::steady_clock;
   using PayloadHandler = std::function<void(PbxPeer&, int connection, const std::string& payload)>;
   using UdpHandler = std::function<void(PbxPeer&, const std::string& datagram, const sockaddr_in& from)>;

   struct YsmaCheck
   {
      bool ok = false;
      std::string why;   // empty when ok
      FirstPacket packet;
   };

   // Port 0: a free port (the same number for TCP and UDP).
   explicit PbxPeer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
   ~PbxPeer();
   PbxPeer(const PbxPeer&) = delete;
   PbxPeer& operator=(const PbxPeer&) = delete;

   std::uint16_t port() const { return port_; }
   const std::string& address() const { return address_; }

   // When set, each connection's first payload must be a "YSMA" carrying
   // these (the name as sent: the MD5 text when the bridge hashes it).
   void expectBridge(std::uint32_t id, const std::string& name, const std::string& password);

   // Hooks, run on the peer's thread; the payload is recorded as well.
   // Once either returns (off the peer's thread) no call of the hook it
   // replaced is still running, so its owner may go.
   void onPayload(PayloadHandler handler);
   void onUdp(UdpHandler handler);

   // Connections: accepted so far; the newest is the current one.
   int acceptedCount() const;
   bool waitForConnections(int count, std::chrono::milliseconds timeout);
   bool hasConnection() const;
   // The peer closes the current connection.
   void closeConnection();
   // The peer notices the link closing the current connection.
   bool waitForClose(std::chrono::milliseconds timeout);
   int connectionFd() const;

   // Every payload received, tag first, across connections, in order.
   std::vector<std::string> received() const;
   std::vector<std::string> receivedWithTag(std::string_view tag) const;
   // True once `count` payloads with that tag have arrived.
   bool waitForTag(std::string_view tag, std::chrono::milliseconds timeout, int count = 1);
   std::vector<YsmaCheck> firstPackets() const;
   // Frame headers that were malformed (the connection stops being read).
   std::vector<std::string> frameErrors() const;
   std::size_t bytesReceived() const;

   // Queued for the current connection and written by the peer's thread;
   // false when there is no connection. waitSent waits until written.
   bool sendRaw(std::string_view bytes);
   bool sendFrame(std::string_view payload) { return sendRaw(frame(payload)); }
   // To the connection with that index (as onPayload names it) while it is
   // open, for a peer that serves several links at once.
   bool sendFrameOn(int connection, std::string_view payload);
   bool sendLapk() { return sendFrame("LAPK"); }
   bool sendPing() { return sendFrame("PING"); }
   bool sendAuth(std::uint64_t flags);
   bool sendSip(std::string_view text);
   bool sendRtp(std::string_view entries);
   bool waitSent(std::chrono::milliseconds timeout);
   // A "PING" written and its "PONG" back: the bridge's main loop has made
   // a pass since. A test that moves a fake clock on by whole seconds pings
   // after each step, so that the tunnel's inactivity timer never fires.
   bool pingAnswered();

   // Secure tunnel: how the peer answers "CSR0". With a mode that shares a
   // method with the offer it runs a TLS server on the connection once the
   // answer is written, and every frame after that travels inside TLS.
   struct SecureAnswer
   {
      int ssaMode = -1;     // the "SSA0" mode byte; -1: no answer at all
      std::string rawSsa;   // when not empty, sent as the answer payload instead
      pbxtest::TlsServer::Options tls;
   };
   void answerSecure(SecureAnswer answer);
   bool tlsEstablished() const;
   // TLS errors of the peer's side (a refused client, a broken session).
   std::vector<std::string> tlsErrors() const;
   // The media cipher keys of the current TLS session (context: a "SALT"'s).
   std::optional<pbxtest::PeerCipher::Material> exportKeys(const std::uint8_t* context = nullptr);
   bool sendSalt(std::uint64_t receiveSwitch, std::uint64_t sendSwitch, const std::uint8_t context[4]);
   // UDP "APDU" datagrams are echoed back to their sender.
   void echoApdu(bool on);
   // Each keep-alive ("LAPK") received is answered with one, as a PBX does:
   // a link whose peer stays silent fails after its inactivity limit. Off
   // by default, so that tests see the link's own keep-alives alone.
   void answerKeepAlive(bool on);
   // To the address the last datagram came from; false when none came yet.
   bool sendUdpToLink(std::string_view datagram);

   // UDP on the same address and port.
   bool sendUdp(std::string_view datagram, const sockaddr_in& to);
   std::vector<std::string> udpReceived() const;

   void clearReceived();

 private:
   struct Connection
   {
      int fd = -1;
      int index = 0;
      std::string in;
      std::string out;
      bool sawFirst = false;
      bool broken = false;
      bool startTlsAfterFlush = false;
      std::unique_ptr<pbxtest::TlsServerConnection> tls;
   };

   void run();
   void accept();
   void readConnection(Connection& c);
   // Under the lock: the complete frames of c.in, handled and returned.
   std::vector<std::pair<int, std::string>> parseFramesLocked(Connection& c);
   void answerCsr(Connection& c, const std::string& payload);
   void handlePayload(Connection& c, const std::string& payload);
   void readUdp();
   // The end of one hook call (peer's thread), and the wait for every call
   // under way to end (any other thread).
   void handlerDone();
   void waitForHandlersLocked(std::unique_lock<std::mutex>& lock);
   void closeLocked(Connection& c);
   Connection* currentLocked();
   bool queue(std::string bytes, int connection = -1);

   std::string address_;
   std::uint16_t port_ = 0;
   int listenFd_ = -1;
   int udpFd_ = -1;
   int wakeFds_[2] = {-1, -1};

   mutable std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<Connection> connections_;
   int accepted_ = 0;
   int closedByLink_ = 0;
   std::vector<std::string> received_;
   std::vector<YsmaCheck> firstPackets_;
   std::vector<std::string> frameErrors_;
   std::vector<std::string> udpReceived_;
   std::size_t bytesReceived_ = 0;
   std::optional<FirstPacket> expected_;
   PayloadHandler payloadHandler_;
   UdpHandler udpHandler_;
   int handlersRunning_ = 0;   // copies of a hook being called, outside the lock
   std::optional<SecureAnswer> secureAnswer_;
   std::vector<std::string> tlsErrors_;
   bool echoApdu_ = false;
   bool answerKeepAlive_ = false;
   std::optional<sockaddr_in> lastUdpFrom_;
   bool stop_ = false;
   std::thread thread_;
};
}
