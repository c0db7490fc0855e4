/*
 * A fake PBX for bridge tests. It loads protocol tables from JSON files in the source tree and
 * checks the bridge's first framed packet against them. A background thread serves one TCP
 * listener and a UDP socket on the same port, along with a wake pipe and every open connection.
 * That thread splits each TCP stream into length-framed payloads and records them. It answers CSR0
 * and LAPK and echoes APDU datagrams itself, then hands payloads and datagrams to the test's
 * handlers outside the lock. Test threads queue outgoing bytes and wait on `changed_` for counts,
 * tags and closes, with mutex_ guarding the shared state.
 */
#include "PbxPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pbx
{
namespace
{
// Just enough JSON for the two protocol files: objects, arrays, strings and
// non-negative integers.
struct Json
{
   enum Kind
   {
      Number,
      String,
      Array,
      Object
   } kind = Number;
   long long number = 0;
   std::string text;
   std::vector<Json> items;
   std::map<std::string, Json> members;

   // Throws for a missing key, and also when called on a non-object, whose members map is empty.
   const Json& at(const std::string& key) const
   {
      auto it = members.find(key);
      if (kind != Object || it == members.end())
         throw std::runtime_error("JSON: missing key " + key);
      return it->second;
   }
   // Takes `number` from every item, so items that are not numbers give 0.
   std::vector<int> ints() const
   {
      std::vector<int> out;
      for (const Json& j : items)
         out.push_back(static_cast<int>(j.number));
      return out;
   }
};

class JsonReader
{
 public:
   explicit JsonReader(std::string text) : s_(std::move(text)) {}
   // The whole text must be one value; anything other than whitespace after it throws.
   Json parse()
   {
      Json v = value();
      skip();
      if (pos_ != s_.size())
         fail("trailing text");
      return v;
   }

 private:
   [[noreturn]] void fail(const char* what)
   {
      throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(pos_));
   }
   void skip()
   {
      while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])))
         ++pos_;
   }
   char peek()
   {
      skip();
      if (pos_ >= s_.size())
         fail("unexpected end");
      return s_[pos_];
   }
   void expect(char c)
   {
      if (peek() != c)
         fail("unexpected character");
      ++pos_;
   }
   // A backslash only makes the next character literal. An escaped quote or backslash comes out
   // right, but an escaped n gives the letter n and no unicode escape is decoded.
   std::string string()
   {
      expect('"');
      std::string out;
      while (pos_ < s_.size() && s_[pos_] != '"')
      {
         if (s_[pos_] == '\\')
            ++pos_;
         out.push_back(s_[pos_++]);
      }
      expect('"');
      return out;
   }
   // Dispatches on the first character after whitespace. Only digits start a number, so negatives,
   // fractions, true, false and null all throw. A repeated object key keeps its last value.
   Json value()
   {
      Json v;
      char c = peek();
      if (c == '{')
      {
         v.kind = Json::Object;
         ++pos_;
         if (peek() == '}')
            return ++pos_, v;
         for (;;)
         {
            std::string key = string();
            expect(':');
            v.members[key] = value();
            if (peek() == ',')
               ++pos_;
            else
               break;
         }
         expect('}');
      }
      else if (c == '[')
      {
         v.kind = Json::Array;
         ++pos_;
         if (peek() == ']')
            return ++pos_, v;
         for (;;)
         {
            v.items.push_back(value());
            if (peek() == ',')
               ++pos_;
            else
               break;
         }
         expect(']');
      }
      else if (c == '"')
      {
         v.kind = Json::String;
         v.text = string();
      }
      else if (std::isdigit(static_cast<unsigned char>(c)))
      {
         while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
            v.number = v.number * 10 + (s_[pos_++] - '0');
      }
      else
         fail("unsupported value");
      return v;
   }

   std::string s_;
   std::size_t pos_ = 0;
};

// Throws when the file cannot be opened or its text does not parse.
Json readJson(const std::string& path)
{
   std::ifstream in(path);
   if (!in)
      throw std::runtime_error("cannot read " + path);
   std::stringstream ss;
   ss << in.rdbuf();
   return JsonReader(ss.str()).parse();
}

// Reads a JSON string as hexadecimal; std::stoul throws when no hex digits can be read.
std::uint32_t hexValue(const Json& j) { return static_cast<std::uint32_t>(std::stoul(j.text, nullptr, 16)); }

// Reads four bytes little-endian, so bytes 01 02 03 04 give 0x04030201. There is no bounds check;
// each caller checks the length first.
std::uint32_t le32(std::string_view s, std::size_t at)
{
   std::uint32_t v = 0;
   for (int i = 3; i >= 0; --i)
      v = v << 8 | static_cast<unsigned char>(s[at + i]);
   return v;
}
}

// ---- Protocol tables -----------------------------------------------------------

const PeerProtocol& PeerProtocol::get()
{
   // Loaded on first use from the source tree's protocol directory. If the load throws, the next
   // call tries again, because a static whose initializer throws is not yet initialized.
   static const PeerProtocol tables(std::string(VIDARO_SOURCE_DIR) + "/protocol");
   return tables;
}

// Reads the hash permutation and its test vectors from one file and the password-block layout from
// another. Throws unless there are 256 permutation entries and 8 rows in each position table, one
// row per value of the 3-bit row number.
PeerProtocol::PeerProtocol(const std::string& dir)
{
   Json hashFile = readJson(dir + "/string-hash.json");
   permutation = hashFile.at("permutation").ints();
   for (const auto& [text, value] : hashFile.at("vectors").members)
      hashVectors[text] = hexValue(value);
   Json block = readJson(dir + "/password-block.json");
   markerWord0 = hexValue(block.at("markerPattern").at("word0"));
   markerWord1 = hexValue(block.at("markerPattern").at("word1"));
   const Json& rows = block.at("rowMarkers");
   for (int b = 0; b < 3; ++b)
   {
      const Json& m = rows.at("bit" + std::to_string(b));
      rowWhenSet[b] = static_cast<int>(m.at("whenSet").number);
      rowWhenClear[b] = static_cast<int>(m.at("whenClear").number);
   }
   oddParity = static_cast<int>(rows.at("oddParity").number);
   for (const Json& r : block.at("mixedWordPositions").items)
      mixedWordPositions.push_back(r.ints());
   for (const Json& r : block.at("checkBytePositions").items)
      checkBytePositions.push_back(r.ints());
   for (const Json& r : block.at("randomBytePositions").items)
      randomBytePositions.push_back(r.ints());
   if (permutation.size() != 256 || mixedWordPositions.size() != 8 ||
       checkBytePositions.size() != 8 || randomBytePositions.size() != 8)
      throw std::runtime_error("protocol tables have unexpected sizes");
}

// Four byte lanes start as the first four permutation entries. Each input character updates every
// lane to permutation[c XOR lane]. The lanes are packed with b[0] in the top byte, so an empty
// text hashes to the first four entries themselves.
std::uint32_t PeerProtocol::hash(std::string_view text) const
{
   int b[4] = {permutation[0], permutation[1], permutation[2], permutation[3]};
   for (unsigned char c : text)
      for (int& bi : b)
         bi = permutation[c ^ bi];
   return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
          static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

// Treats w1:w0 as one 64-bit block and records in `allowed` every position the layout accounts
// for. All marker bits must be set, and each row bit is stored as a set/clear pair. A parity bit
// checks the row, and the row chooses which positions hold a 32-bit mixed word and 8-bit check and
// random bytes. Any set bit outside `allowed` rejects the block, and `why` names the first rule
// broken.
std::optional<std::uint32_t> PeerProtocol::decodePasswordBlock(std::uint32_t w0, std::uint32_t w1,
                                                               std::string* why) const
{
   auto fail = [why](const char* text) -> std::optional<std::uint32_t> {
      if (why)
         *why = text;
      return std::nullopt;
   };
   std::uint64_t block = static_cast<std::uint64_t>(w1) << 32 | w0;
   auto bit = [block](int p) { return static_cast<unsigned>(block >> p & 1); };
   std::uint64_t allowed = static_cast<std::uint64_t>(markerWord1) << 32 | markerWord0;
   if ((block & allowed) != allowed)
      return fail("marker pattern missing");
   unsigned row = 0;
   for (int b = 0; b < 3; ++b)
   {
      // A row bit is read at its whenSet position, and its whenClear position must hold the
      // opposite bit. 1,1 or 0,0 is ambiguous. For example, bits 0 and 2 set give row 5 (binary
      // 101), and its two set bits need parity bit 0.
      if (bit(rowWhenSet[b]) == bit(rowWhenClear[b]))
         return fail("row marker ambiguous");
      row |= bit(rowWhenSet[b]) << b;
      allowed |= std::uint64_t{1} << rowWhenSet[b] | std::uint64_t{1} << rowWhenClear[b];
   }
   if (bit(oddParity) != static_cast<unsigned>(std::popcount(row) % 2))
      return fail("row parity wrong");
   allowed |= std::uint64_t{1} << oddParity;
   std::uint32_t mixed = 0;
   std::uint32_t check = 0;
   std::uint32_t random = 0;
   // Position lists run from most significant to least: entry 0 of a row supplies bit 31 of
   // `mixed`, and entry 7 of the byte lists supplies bit 0.
   for (int i = 0; i < 32; ++i)
   {
      mixed |= bit(mixedWordPositions[row][i]) << (31 - i);
      allowed |= std::uint64_t{1} << mixedWordPositions[row][i];
   }
   for (int i = 0; i < 8; ++i)
   {
      check |= bit(checkBytePositions[row][i]) << (7 - i);
      random |= bit(randomBytePositions[row][i]) << (7 - i);
      allowed |= std::uint64_t{1} << checkBytePositions[row][i];
      allowed |= std::uint64_t{1} << randomBytePositions[row][i];
   }
   if ((block & ~allowed) != 0)
      return fail("bits outside the row's positions");
   // `mixed` is XORed with a mask whose bytes, from low to high, are random, check, ~check and
   // ~random. For example, random 0x12 and check 0x34 give the mask 0xEDCB3412.
   std::uint32_t value =
      mixed ^ (random | check << 8 | (~check & 0xFF) << 16 | (~random & 0xFF) << 24);
   // The check must equal 8 × (set bits of value mod 32) + (set bits of random mod 8), at most 8 ×
   // 31 + 7 = 255. For example, a value with 5 set bits and random 0x12 (2 bits) needs check 42.
   if (check != static_cast<std::uint32_t>(8 * (std::popcount(value) % 32) + std::popcount(random) % 8))
      return fail("check byte mismatch");
   return value;
}

// The layout is the 4-byte YSMA tag, seven little-endian 32-bit fields at offsets 4 to 28, a
// name-length byte at 32, the name from 33, and a zero byte. A packet is therefore exactly 34 + n
// bytes; name "b" needs 35 bytes with the zero at 34. mainAddress is copied byte for byte. A bad
// password block is reported ahead of wrong fixed fields.
std::optional<FirstPacket> decodeFirstPacket(std::string_view p, std::string* why)
{
   auto fail = [why](std::string text) -> std::optional<FirstPacket> {
      if (why)
         *why = std::move(text);
      return std::nullopt;
   };
   if (p.size() < 34 || p.substr(0, 4) != "YSMA")
      return fail("not a YSMA packet of at least 34 bytes");
   std::size_t n = static_cast<unsigned char>(p[32]);
   if (p.size() != 34 + n)
      return fail("length " + std::to_string(p.size()) + " does not match name length " +
                  std::to_string(n));
   if (p[33 + n] != '\0')
      return fail("name not followed by a zero byte");
   FirstPacket f;
   f.bridgeId = le32(p, 4);
   f.word0 = le32(p, 8);
   f.word1 = le32(p, 12);
   f.hostId = le32(p, 16);
   std::memcpy(&f.mainAddress, p.data() + 20, 4);
   f.fixed = le32(p, 24);
   f.reserved = le32(p, 28);
   f.name = std::string(p.substr(33, n));
   std::string blockWhy;
   auto password = PeerProtocol::get().decodePasswordBlock(f.word0, f.word1, &blockWhy);
   if (!password)
      return fail("password block: " + blockWhy);
   f.passwordHash = *password;
   if (f.fixed != 0x54000064 || f.reserved != 0)
      return fail("fixed fields wrong");
   return f;
}

// Puts a 4-byte header before the payload: its 16-bit length little-endian, then the complement of
// that length. A 5-byte payload gets 05 00 FA FF, which is the form parseFramesLocked checks.
std::string frame(std::string_view payload)
{
   std::uint16_t l = static_cast<std::uint16_t>(payload.size());
   std::uint16_t c = static_cast<std::uint16_t>(~l);
   std::string out{static_cast<char>(l & 0xFF), static_cast<char>(l >> 8),
                   static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
   out.append(payload);
   return out;
}

// ---- The peer --------------------------------------------------------------------

PbxPeer::PbxPeer(const std::string& address, std::uint16_t port) : address_(address)
{
   sockaddr_in sa{};
   sa.sin_family = AF_INET;
   if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
      throw std::runtime_error("PbxPeer: not an IPv4 address: " + address);
   // The TCP listener binds first, and port 0 lets the kernel pick. A UDP socket must then bind
   // the same port. If it cannot, both sockets are closed, and another port is tried only when the
   // kernel chose the first one, up to 20 times in all. A failure to bind or listen on TCP throws
   // at once.
   for (int attempt = 0; attempt < 20; ++attempt)
   {
      listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sa.sin_port = htons(port);
      if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(listenFd_, 16) != 0)
         throw std::runtime_error("PbxPeer: cannot listen on " + address);
      socklen_t len = sizeof sa;
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
      udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::bind(udpFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
         break;
      ::close(udpFd_);
      ::close(listenFd_);
      udpFd_ = listenFd_ = -1;
      if (port != 0)
         break;
   }
   if (udpFd_ < 0)
      throw std::runtime_error("PbxPeer: cannot bind TCP and UDP on one port");
   port_ = ntohs(sa.sin_port);
   // Hundreds of bridges' UDP channels authenticate at the same moment; the
   // default buffer drops some of that burst. Forced where the test may
   // (root in its namespace), else as large as the system allows.
   const int rcvbuf = 8 << 20;
   if (::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
      ::setsockopt(udpFd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
   // The wake pipe cuts short the thread's 50 ms poll. Its read end is polled first, and writers
   // put in one byte.
   if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error("PbxPeer: pipe");
   // The thread starts last, after every descriptor it polls exists.
   thread_ = std::thread([this] { run(); });
}

// stop_ is set under the lock and the pipe is written, so the thread leaves on its next pass
// rather than after a poll time-out. Descriptors are closed only after the join, so the thread
// never polls a closed one.
PbxPeer::~PbxPeer()
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
   }
   char b = 0;
   (void)!::write(wakeFds_[1], &b, 1);
   thread_.join();
   for (Connection& c : connections_)
      if (c.fd >= 0)
         ::close(c.fd);
   ::close(listenFd_);
   ::close(udpFd_);
   ::close(wakeFds_[0]);
   ::close(wakeFds_[1]);
}

// Only the ID, name and password hash are filled in, and handlePayload compares just these three.
// Until this is called, any first packet that decodes passes.
void PbxPeer::expectBridge(std::uint32_t id, const std::string& name, const std::string& password)
{
   std::lock_guard<std::mutex> lock(mutex_);
   FirstPacket f;
   f.bridgeId = id;
   f.name = name;
   f.passwordHash = PeerProtocol::get().hash(password);
   expected_ = f;
}

// Waits until no handler call is in flight. After this returns, the old handler is not called
// again, because every later call copies the new one under the lock.
void PbxPeer::onPayload(PayloadHandler handler)
{
   std::unique_lock<std::mutex> lock(mutex_);
   payloadHandler_ = std::move(handler);
   waitForHandlersLocked(lock);
}

// Does the same wait as onPayload, for datagram handlers.
void PbxPeer::onUdp(UdpHandler handler)
{
   std::unique_lock<std::mutex> lock(mutex_);
   udpHandler_ = std::move(handler);
   waitForHandlersLocked(lock);
}

void PbxPeer::waitForHandlersLocked(std::unique_lock<std::mutex>& lock)
{
   // The peer's thread calls hooks outside the lock: a hook's owner that
   // goes (e.g. PbxSip at teardown, while the bridge still sends) must not
   // be called after. A hook replaced from inside a hook has nothing to wait
   // for.
   if (std::this_thread::get_id() != thread_.get_id())
      changed_.wait(lock, [&] { return handlersRunning_ == 0; });
}

// Each pass snapshots the descriptors under the lock, then polls without it for up to 50 ms. A
// connection asks for POLLOUT only while it has queued output. A poll error just starts a new
// pass.
void PbxPeer::run()
{
   for (;;)
   {
      std::vector<pollfd> fds;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         if (stop_)
            return;
         fds.push_back({wakeFds_[0], POLLIN, 0});
         fds.push_back({listenFd_, POLLIN, 0});
         fds.push_back({udpFd_, POLLIN, 0});
         for (const Connection& c : connections_)
            if (c.fd >= 0)
               fds.push_back(
                  {c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      }
      if (::poll(fds.data(), fds.size(), 50) < 0)
         continue;
      // Drains the pipe fully so that its readiness does not wake every later poll.
      if (fds[0].revents)
      {
         char buf[64];
         while (::read(wakeFds_[0], buf, sizeof buf) > 0)
         {
         }
      }
      if (fds[1].revents & POLLIN)
         accept();
      if (fds[2].revents & POLLIN)
         readUdp();
      // Entries are matched by descriptor because the list may have changed since the snapshot. A
      // connection closed in between has fd -1 and matches nothing.
      for (std::size_t i = 3; i < fds.size(); ++i)
      {
         if (!fds[i].revents)
            continue;
         std::unique_lock<std::mutex> lock(mutex_);
         for (Connection& c : connections_)
         {
            if (c.fd != fds[i].fd)
               continue;
            // A plain connection sends what the socket takes now and keeps the rest for later. A
            // TLS connection hands its output to the TLS object's flush, and a failed flush is
            // recorded in tlsErrors_.
            if (fds[i].revents & POLLOUT && !c.out.empty())
            {
               if (c.tls)
               {
                  if (!c.tls->flush(c.out))
                     tlsErrors_.push_back(c.tls->error);
               }
               else
               {
                  ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                  if (n > 0)
                     c.out.erase(0, static_cast<std::size_t>(n));
               }
               // The answer to "CSR0" is out: the rest of the stream is TLS.
               if (c.out.empty() && c.startTlsAfterFlush && secureAnswer_)
               {
                  c.startTlsAfterFlush = false;
                  c.tls = std::make_unique<pbxtest::TlsServerConnection>(c.fd, secureAnswer_->tls);
               }
               changed_.notify_all();
            }
            // The lock is released around readConnection because it calls test handlers.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            {
               lock.unlock();
               readConnection(c);
               lock.lock();
            }
            break;
         }
      }
   }
}

// A new connection is non-blocking with Nagle disabled. `index` counts every accept, so it stays
// unique after earlier connections close. connections_ only grows, and closed entries keep fd -1.
void PbxPeer::accept()
{
   int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
   if (fd < 0)
      return;
   int one = 1;
   ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   std::lock_guard<std::mutex> lock(mutex_);
   Connection c;
   c.fd = fd;
   c.index = accepted_++;
   connections_.push_back(std::move(c));
   changed_.notify_all();
}

// Runs on the peer's thread without the lock; the connection vector only
// grows on this thread, so `c` stays valid, but its fields are touched under
// the lock.
void PbxPeer::readConnection(Connection& c)
{
   // Reads one batch into c.in and parses whole frames under the lock. It then calls the payload
   // handler once per payload without the lock. handlersRunning_ is raised before the calls so
   // that a handler swap waits for them.
   std::vector<std::pair<int, std::string>> payloads;
   PayloadHandler handler;
   {
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      if (c.tls)
      {
         lock.lock();
         if (c.fd < 0)
            return;
         std::size_t before = c.in.size();
         if (!c.tls->onReadable(c.in))
         {
            tlsErrors_.push_back(c.tls->error);
            closeLocked(c);
            ++closedByLink_;
            changed_.notify_all();
            return;
         }
         // TLS connections count the plaintext that onReadable appended, while plain ones count
         // raw bytes.
         bytesReceived_ += c.in.size() - before;
      }
      else
      {
         // Under the lock: the test's thread may close the connection, and
         // a descriptor closed meanwhile could already name another socket.
         char buf[65536];
         lock.lock();
         if (c.fd < 0)
            return;
         ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
         // A zero read means the bridge closed the connection, and so does any error other than
         // would-block or an interrupt. closedByLink_ counts these closes for waitForClose.
         if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
         {
            closeLocked(c);
            ++closedByLink_;
            changed_.notify_all();
            return;
         }
         if (n < 0)
            return;
         bytesReceived_ += static_cast<std::size_t>(n);
         // After a bad header the connection is broken: bytes are still counted but no longer
         // parsed.
         if (!c.broken)
            c.in.append(buf, static_cast<std::size_t>(n));
      }
      if (c.broken)
         c.in.clear();
      payloads = parseFramesLocked(c);
      handler = payloadHandler_;
      if (handler)
         ++handlersRunning_;
      changed_.notify_all();
   }
   if (!handler)
      return;
   for (auto& [index, payload] : payloads)
      handler(*this, index, payload);
   // The copy of the handler is released before handlerDone, so a waiting onPayload cannot return
   // while this thread still holds it.
   handler = nullptr;
   handlerDone();
}

void PbxPeer::handlerDone()
{
   std::lock_guard<std::mutex> lock(mutex_);
   --handlersRunning_;
   changed_.notify_all();
}

// Takes complete frames from the front of c.in and leaves a partial one for the next read. The
// header's top half must be the complement of its length: 05 00 FA FF reads as 0xFFFA0005 and
// passes. Any other header marks the connection broken and records the header in frameErrors_.
std::vector<std::pair<int, std::string>> PbxPeer::parseFramesLocked(Connection& c)
{
   std::vector<std::pair<int, std::string>> payloads;
   while (c.in.size() >= 4)
   {
      std::uint32_t header = le32(c.in, 0);
      std::uint32_t length = header & 0xFFFF;
      if ((length ^ 0xFFFF) != header >> 16)
      {
         char text[64];
         std::snprintf(text, sizeof text, "bad frame header 0x%08x", header);
         frameErrors_.push_back(text);
         c.broken = true;
         c.in.clear();
         break;
      }
      if (c.in.size() < 4 + length)
         break;
      std::string payload = c.in.substr(4, length);
      c.in.erase(0, 4 + length);
      handlePayload(c, payload);
      payloads.emplace_back(c.index, std::move(payload));
   }
   return payloads;
}

// Does nothing unless answerSecure set a mode or raw bytes. Raw bytes are sent as given and never
// start TLS. Otherwise the answer is "SSA0" plus the mode byte. TLS starts after it is flushed
// only if the mode shares one of its low three bits with the byte offered at index 4, which is 0
// when there is none. For example, mode 3 and offer 6 share 2, so TLS starts.
void PbxPeer::answerCsr(Connection& c, const std::string& payload)
{
   if (!secureAnswer_ || (secureAnswer_->ssaMode < 0 && secureAnswer_->rawSsa.empty()))
      return;
   const int offered = payload.size() > 4 ? static_cast<unsigned char>(payload[4]) : 0;
   std::string answer = secureAnswer_->rawSsa;
   if (answer.empty())
   {
      answer = "SSA0";
      answer += static_cast<char>(secureAnswer_->ssaMode);
   }
   c.out += frame(answer);
   c.startTlsAfterFlush = secureAnswer_->rawSsa.empty() && (secureAnswer_->ssaMode & offered & 7) != 0;
}

void PbxPeer::handlePayload(Connection& c, const std::string& payload)
{
   // Only the first payload of each connection is checked as a first packet. A failure is recorded
   // in firstPackets_ and the connection carries on. The expected fields are compared in order
   // (ID, name, password), and only the first mismatch is kept.
   if (!c.sawFirst)
   {
      c.sawFirst = true;
      YsmaCheck check;
      std::string why;
      auto decoded = decodeFirstPacket(payload, &why);
      if (!decoded)
         check.why = why;
      else
      {
         check.packet = *decoded;
         if (expected_ && decoded->bridgeId != expected_->bridgeId)
            check.why = "bridge ID " + std::to_string(decoded->bridgeId);
         else if (expected_ && decoded->name != expected_->name)
            check.why = "name '" + decoded->name + "'";
         else if (expected_ && decoded->passwordHash != expected_->passwordHash)
            check.why = "password";
      }
      check.ok = check.why.empty();
      firstPackets_.push_back(std::move(check));
   }
   // CSR0 is answered only before TLS; a later one is just recorded.
   if (payload.compare(0, 4, "CSR0") == 0 && !c.tls)
      answerCsr(c, payload);
   // When enabled, LAPK keep-alives are echoed back, framed.
   if (answerKeepAlive_ && payload == "LAPK")
      c.out += frame(payload);
   received_.push_back(payload);
}

// Reads one datagram per ready poll. The sender is remembered for sendUdpToLink, and APDU
// datagrams are echoed straight back when enabled. The handler then runs outside the lock, counted
// in handlersRunning_ like payload handlers.
void PbxPeer::readUdp()
{
   char buf[65536];
   sockaddr_in from{};
   socklen_t len = sizeof from;
   ssize_t n = ::recvfrom(udpFd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
   if (n < 0)
      return;
   std::string datagram(buf, static_cast<std::size_t>(n));
   UdpHandler handler;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      lastUdpFrom_ = from;
      if (echoApdu_ && datagram.compare(0, 4, "APDU") == 0)
         ::sendto(udpFd_, datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&from), sizeof from);
      udpReceived_.push_back(datagram);
      handler = udpHandler_;
      if (handler)
         ++handlersRunning_;
      changed_.notify_all();
   }
   if (!handler)
      return;
   handler(*this, datagram, from);
   handler = nullptr;
   handlerDone();
}

// Sets fd to -1 instead of removing the entry, so references and indexes into connections_ stay
// valid.
void PbxPeer::closeLocked(Connection& c)
{
   if (c.fd >= 0)
      ::close(c.fd);
   c.fd = -1;
}

// Only the newest connection can be current. If it has closed there is none, even when an older
// connection is still open.
PbxPeer::Connection* PbxPeer::currentLocked()
{
   if (connections_.empty() || connections_.back().fd < 0)
      return nullptr;
   return &connections_.back();
}

int PbxPeer::acceptedCount() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return accepted_;
}

// Counts every accept ever made, including connections that have since closed.
bool PbxPeer::waitForConnections(int count, std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool PbxPeer::hasConnection() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return !connections_.empty() && connections_.back().fd >= 0;
}

void PbxPeer::closeConnection()
{
   std::lock_guard<std::mutex> lock(mutex_);
   if (Connection* c = currentLocked())
      closeLocked(*c);
}

// closedByLink_ is never reset, so after the bridge's first close this returns true at once.
bool PbxPeer::waitForClose(std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout, [&] { return closedByLink_ > 0; });
}

// Returns -1 both when there is no connection and when the newest one has closed.
int PbxPeer::connectionFd() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return connections_.empty() ? -1 : connections_.back().fd;
}

std::vector<std::string> PbxPeer::received() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return received_;
}

// Compares a payload's first four bytes with the whole tag, so a tag must be four characters long
// to match.
std::vector<std::string> PbxPeer::receivedWithTag(std::string_view tag) const
{
   std::lock_guard<std::mutex> lock(mutex_);
   std::vector<std::string> out;
   for (const std::string& p : received_)
      if (p.compare(0, 4, tag) == 0)
         out.push_back(p);
   return out;
}

// Counts every recorded payload with the tag, including those from before the call. To wait for a
// new one, pass the current count plus one, as pingAnswered does.
bool PbxPeer::waitForTag(std::string_view tag, std::chrono::milliseconds timeout, int count)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const std::string& p : received_)
         n += p.compare(0, 4, tag) == 0;
      return n >= count;
   });
}

std::vector<PbxPeer::YsmaCheck> PbxPeer::firstPackets() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return firstPackets_;
}

std::vector<std::string> PbxPeer::frameErrors() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return frameErrors_;
}

std::size_t PbxPeer::bytesReceived() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return bytesReceived_;
}

// Connection -1 means the current one; any other number selects the open connection with that
// accept index. The wake byte makes the thread poll again with POLLOUT. Returns false when there
// is no such open connection.
bool PbxPeer::queue(std::string bytes, int connection)
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      Connection* c = nullptr;
      if (connection < 0)
         c = currentLocked();
      else
         for (Connection& each : connections_)
            if (each.index == connection && each.fd >= 0)
               c = &each;
      if (!c)
         return false;
      c->out += bytes;
   }
   char b = 0;
   (void)!::write(wakeFds_[1], &b, 1);
   return true;
}

bool PbxPeer::sendRaw(std::string_view bytes) { return queue(std::string(bytes)); }

// Rejects negative numbers so that -1 cannot fall through to the current connection.
bool PbxPeer::sendFrameOn(int connection, std::string_view payload)
{
   return connection >= 0 && queue(frame(payload), connection);
}

// The 64-bit flags follow the tag, least significant byte first.
bool PbxPeer::sendAuth(std::uint64_t flags)
{
   std::string p = "AUTH";
   for (int i = 0; i < 8; ++i)
      p.push_back(static_cast<char>(flags >> (8 * i) & 0xFF));
   return sendFrame(p);
}

bool PbxPeer::sendSip(std::string_view text) { return sendFrame("Sip0" + std::string(text)); }

bool PbxPeer::sendRtp(std::string_view entries) { return sendFrame("RTP0" + std::string(entries)); }

// Also true when there is no current connection.
bool PbxPeer::waitSent(std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout, [&] {
      Connection* c = currentLocked();
      return !c || c->out.empty();
   });
}

// PONGs are counted first, so a reply received earlier does not count.
bool PbxPeer::pingAnswered()
{
   using namespace std::chrono_literals;
   const int pongs = static_cast<int>(receivedWithTag("PONG").size());
   return sendPing() && waitSent(2s) && waitForTag("PONG", 5s, pongs + 1);
}

bool PbxPeer::sendUdp(std::string_view datagram, const sockaddr_in& to)
{
   return ::sendto(udpFd_, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(datagram.size());
}

std::vector<std::string> PbxPeer::udpReceived() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return udpReceived_;
}

// Leaves the counters, TLS errors and the last UDP sender as they are.
void PbxPeer::clearReceived()
{
   std::lock_guard<std::mutex> lock(mutex_);
   received_.clear();
   firstPackets_.clear();
   frameErrors_.clear();
   udpReceived_.clear();
}

void PbxPeer::answerSecure(SecureAnswer answer)
{
   std::lock_guard<std::mutex> lock(mutex_);
   secureAnswer_ = std::move(answer);
}

bool PbxPeer::tlsEstablished() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return !connections_.empty() && connections_.back().tls && connections_.back().tls->established();
}

std::vector<std::string> PbxPeer::tlsErrors() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return tlsErrors_;
}

// Returns nothing unless the newest connection has an established TLS session.
std::optional<pbxtest::PeerCipher::Material> PbxPeer::exportKeys(const std::uint8_t* context)
{
   std::lock_guard<std::mutex> lock(mutex_);
   if (connections_.empty() || !connections_.back().tls || !connections_.back().tls->established())
      return std::nullopt;
   return pbxtest::PeerCipher::exportMaterial(connections_.back().tls->ssl(), context);
}

bool PbxPeer::sendSalt(std::uint64_t receiveSwitch, std::uint64_t sendSwitch,
                       const std::uint8_t context[4])
{
   // The payload is the tag, the two switches as 8 little-endian bytes each, then 4 context bytes:
   // 24 bytes in all.
   std::string p = "SALT";
   for (int i = 0; i < 8; ++i)
      p.push_back(static_cast<char>(receiveSwitch >> (8 * i) & 0xFF));
   for (int i = 0; i < 8; ++i)
      p.push_back(static_cast<char>(sendSwitch >> (8 * i) & 0xFF));
   p.append(reinterpret_cast<const char*>(context), 4);
   return sendFrame(p);
}

void PbxPeer::echoApdu(bool on)
{
   std::lock_guard<std::mutex> lock(mutex_);
   echoApdu_ = on;
}

void PbxPeer::answerKeepAlive(bool on)
{
   std::lock_guard<std::mutex> lock(mutex_);
   answerKeepAlive_ = on;
}

// Fails when no datagram has arrived yet, since there is then no address to send to.
bool PbxPeer::sendUdpToLink(std::string_view datagram)
{
   std::optional<sockaddr_in> to;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      to = lastUdpFrom_;
   }
   return to && sendUdp(datagram, *to);
}
}
