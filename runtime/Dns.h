#pragma once
// Blocking A and SRV lookups for the tunnel link. A query goes to the
// asynchronous resolver library, which this class drives with its own wait
// (poll, so that descriptors numbered past FD_SETSIZE are watched) in 100 ms
// steps until the answer is there or 10 seconds have passed.
// Successful A answers are kept for the life of the object (the process's
// resolver lives as long as the process); SRV answers are always asked
// afresh, ordered by priority, then weight (highest first), and each target
// is resolved to its IPv4 addresses.
//
// A thread with a wait loop of its own (the SIP thread) uses its own
// resolver without blocking instead: lookupA posts the query, the thread
// waits on `sockets` as well as on its own and calls `process` after each
// wait; the answer arrives through the lookup's callback.
//
// No locks: a resolver belongs to one thread (the process's resolver to the
// main thread); the result operations run inside the wait loop or inside
// `process` on that thread.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Clock.h"

namespace zuvt
{
struct DnsSrvRecord
{
   int priority = 0;
   int weight = 0;
   int port = 0;
   std::string target;
};

struct DnsCacheEntry
{
   bool done = false;   // false while the answer is awaited
   std::string domain;
   int status = 0;      // 0 is success
   std::string message;
   std::vector<std::uint32_t> hosts;   // IPv4, network byte order
   std::vector<DnsSrvRecord> srv;
};

struct SrvTarget
{
   int priority = 0;
   int weight = 0;
   std::string target;
   int port = 0;
   std::vector<std::uint32_t> addresses;
};

class Dns
{
 public:
   static constexpr int kLibraryTimeoutMs = 3000;
   static constexpr int kLibraryTries = 2;
   static constexpr std::int64_t kLimitMs = 10000;
   static constexpr int kStepMs = 100;

   // The process's resolver, made at its first use with the system's name
   // servers (or those given to useServersForTesting before).
   static Dns& instance();
   // Test-only: the name servers ("127.0.0.1:5353,127.0.0.2:5353") of the
   // process's resolver, so that no test asks the machine's own resolver.
   static bool useServersForTesting(const std::string& servers);

   // servers empty: the system's configuration.
   explicit Dns(const std::string& servers = {}, int timeoutMs = kLibraryTimeoutMs,
                int tries = kLibraryTries);
   ~Dns();
   Dns(const Dns&) = delete;
   Dns& operator=(const Dns&) = delete;

   bool setServers(const std::string& servers);

   // Appends the host's IPv4 addresses (network byte order) in the order of
   // the answer; true when an answer with status 0 is at hand.
   bool ResolveARecord(const std::string& host, std::vector<std::uint32_t>& addresses);
   // Appends {AF_INET, record port, address} for every address of every
   // target, in SRV order; true when the SRV answer had status 0, whatever
   // the targets gave.
   bool ResolveSRV(const std::string& name, std::vector<sockaddr_in>& out);

   // --- Lookups without blocking --------------------------------------------
   // ok false: no answer with status 0 (failed, or none within kLimitMs).
   using ADone = std::function<void(bool ok, const std::vector<std::uint32_t>& addresses)>;
   // A cached name is answered before this returns. Otherwise one query is
   // posted per name, however many lookups wait for it, and `done` runs
   // inside `process` once the answer is there or kLimitMs have passed.
   // Successful answers join the cache that ResolveARecord uses.
   void lookupA(const std::string& host, ADone done);
   // The addresses of a name resolved before; null when not cached.
   const std::vector<std::uint32_t>* cachedA(const std::string& host) const;
   bool lookupsPending() const { return !lookups_.empty(); }

   struct Socket
   {
      int fd;
      bool read;
      bool write;

      // What to poll it for.
      short events() const;
      // After the poll: keeps of `read` and `write` what came (a hang-up or
      // an error counts as both, for the library to find out).
      void keepReady(short revents);
   };
   // The sockets the pending lookups wait on.
   std::vector<Socket> sockets() const;
   // Time until the library's next retry or the first lookup's limit;
   // nullopt when no lookup is pending.
   std::optional<clock::Nanos> untilNext(clock::Nanos now) const;
   // After a wait: reads the answers on the sockets found ready (read:
   // readable, write: writable), runs the library's retries and ends the
   // lookups past the limit.
   void process(const std::vector<Socket>& ready);

   // Result operations, called from inside the library's processing.
   void ok_arec(const std::string& domain, int status, const unsigned char* answer, int length);
   void ok_srv(const std::string& domain, int status, const unsigned char* answer, int length);
   void ok_lookup(const std::string& domain, int status, const unsigned char* answer, int length);

 private:
   struct Channel;
   struct Lookup
   {
      clock::Nanos start = 0;
      std::vector<ADone> waiting;
   };
   // Runs the library until the entry is done or the limit has passed.
   bool wait(const DnsCacheEntry& entry);
   // Every socket the library waits on, whoever asked.
   std::vector<Socket> channelSockets() const;
   // Reads the answers on the sockets found ready and runs the library's
   // retries and time-outs.
   void processChannel(const std::vector<Socket>& ready);
   void post(const std::string& name, bool srv);
   // Ends a lookup: caches a success, logs, calls everyone waiting.
   void finish(const std::string& host, int status, std::vector<std::uint32_t> hosts);

   std::unique_ptr<Channel> channel_;
   std::map<std::string, DnsCacheEntry> srvStates_;
   std::list<SrvTarget> srvTargets_;
   std::map<std::string, DnsCacheEntry> aCache_;
   std::map<std::string, Lookup> lookups_;
};
}
