/*
 * Resolves names through a c-ares channel owned by Dns, in two ways that share one cache of
 * successful A answers. The blocking calls post a query, then loop in wait(), which polls the
 * channel's sockets and runs processChannel, until the answer callback marks the awaited entry
 * done or the time limit passes. The non-blocking lookupA records its waiters per host in
 * lookups_; the owning thread polls sockets(), calls process(), and finish() hands each waiter the
 * result. Every query carries a heap Query that onAnswer takes back and routes by kind to ok_arec,
 * ok_srv or ok_lookup, which parse the reply and fill the awaited entry.
 */
#include "runtime/Dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "runtime/Clock.h"
#include "runtime/Log.h"

namespace zuvt
{
namespace
{
// What one posted query needs when its answer comes back.
struct Query
{
   // Which result operation onAnswer hands the reply to. A and Srv fill an entry that a blocking
   // wait watches, and Lookup ends a non-blocking lookup.
   enum class Kind
   {
      A,        // for ResolveARecord
      Srv,      // for ResolveSRV
      Lookup,   // for lookupA
   };
   // Only dereferenced when an answer arrives. While the channel is being destroyed, onAnswer
   // returns before touching it.
   Dns* dns;
   std::string name;
   Kind kind;
};

// Callback given to ares_query. It takes back ownership of the Query that the poster released, so
// the Query is freed on every path, including the early return on destruction.
void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length)
{
   std::unique_ptr<Query> q(static_cast<Query*>(arg));
   // The channel is going away: nobody waits for this answer any more.
   if (status == ARES_EDESTRUCTION)
      return;
   switch (q->kind)
   {
   case Query::Kind::A:
      q->dns->ok_arec(q->name, status, answer, length);
      break;
   case Query::Kind::Srv:
      q->dns->ok_srv(q->name, status, answer, length);
      break;
   case Query::Kind::Lookup:
      q->dns->ok_lookup(q->name, status, answer, length);
      break;
   }
}

// The IPv4 addresses of an A answer; the status becomes that of the parse.
// A name that exists without an IPv4 address is an answer with no record.
std::vector<std::uint32_t> parseA(int& status, const unsigned char* answer, int length)
{
   std::vector<std::uint32_t> hosts;
   if (status == ARES_SUCCESS)
   {
      // Room for 64 addresses. count goes in as that capacity and comes back as the number parsed,
      // so an answer with more keeps only the first 64.
      ares_addrttl ttls[64];
      int count = 64;
      // The host entry is not wanted (null), so only the addresses with their TTLs are read.
      status = ares_parse_a_reply(answer, length, nullptr, ttls, &count);
      if (status == ARES_SUCCESS)
         for (int i = 0; i < count; ++i)
            hosts.push_back(ttls[i].ipaddr.s_addr);
   }
   // A no-data status, whether from the server or from the parse, becomes success with an empty
   // list, so the caller gets true and no addresses. Other failures keep their code.
   if (status == ARES_ENODATA)
      status = ARES_SUCCESS;
   return hosts;
}

// Dotted-quad text of each address, comma-separated, used only for log lines. An empty list gives
// an empty string.
std::string joinAddresses(const std::vector<std::uint32_t>& addresses)
{
   std::string joined;
   for (std::uint32_t a : addresses)
   {
      // Zeroed so that a failed conversion appends empty text rather than leftover bytes.
      char text[INET_ADDRSTRLEN] = {};
      in_addr in{};
      in.s_addr = a;
      ::inet_ntop(AF_INET, &in, text, sizeof text);
      if (!joined.empty())
         joined += ",";
      joined += text;
   }
   return joined;
}

// Marks the awaited entry of that domain answered; null when nobody waits
// for it any more (its lookup gave up).
DnsCacheEntry* complete(std::map<std::string, DnsCacheEntry>& entries, const std::string& domain,
                        int status)
{
   // A missing entry means the blocking call that posted this query already timed out and erased
   // it, so the late answer is dropped.
   auto it = entries.find(domain);
   if (it == entries.end())
      return nullptr;
   DnsCacheEntry& e = it->second;
   e.done = true;
   // Stores the domain and the library's text for the status next to the code.
   e.domain = domain;
   e.status = status;
   e.message = ares_strerror(status);
   return &e;
}

// Servers for the process's resolver while it has not been built yet. instance() reads this once,
// at construction.
std::string pendingServers;
// Function-local static, so the resolver is built on first use rather than during static
// initialisation.
std::unique_ptr<Dns>& processResolver()
{
   static std::unique_ptr<Dns> dns;
   return dns;
}
}

// Owns the c-ares channel. It is null when initialisation failed, and every operation checks for
// that before using it.
struct Dns::Channel
{
   ares_channel channel = nullptr;
   // ares_destroy runs the callback of each pending query with ARES_EDESTRUCTION, which onAnswer
   // uses to free the Query without reaching back into the Dns being torn down.
   ~Channel()
   {
      if (channel)
         ares_destroy(channel);
   }
};

Dns& Dns::instance()
{
   auto& dns = processResolver();
   if (!dns)
      dns = std::make_unique<Dns>(pendingServers);
   return *dns;
}

// If no resolver exists yet, the list is kept for later and true is returned. Otherwise the
// existing resolver is changed now and the result of that change is returned.
bool Dns::useServersForTesting(const std::string& servers)
{
   pendingServers = servers;
   auto& dns = processResolver();
   return dns ? dns->setServers(servers) : true;
}

Dns::Dns(const std::string& servers, int timeoutMs, int tries) : channel_(std::make_unique<Channel>())
{
   // The library's global init must run once per process, before any channel exists, however many
   // Dns objects are built.
   static std::once_flag libraryStarted;
   std::call_once(libraryStarted, [] { ares_library_init(ARES_LIB_INIT_ALL); });
   ares_options options{};
   options.timeout = timeoutMs;
   options.tries = tries;
   // Only the per-try timeout in milliseconds and the try count are set. Everything else,
   // including the servers, comes from the system configuration.
   int status = ares_init_options(&channel_->channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
   if (status != ARES_SUCCESS)
   {
      SBC_LOG(3) << "[DNS] Can not start the resolver: " << ares_strerror(status);
      // A null channel marks the resolver as unusable: post and lookupA then fail each lookup at
      // once, and setServers returns false.
      channel_->channel = nullptr;
      return;
   }
   // An invalid list is only logged by setServers, and the system's servers stay in use.
   if (!servers.empty())
      setServers(servers);
}

Dns::~Dns() = default;

bool Dns::setServers(const std::string& servers)
{
   if (!channel_->channel)
      return false;
   // Takes comma-separated host[:port] entries and replaces the channel's whole server list.
   int status = ares_set_servers_ports_csv(channel_->channel, servers.c_str());
   if (status != ARES_SUCCESS)
   {
      SBC_LOG(3) << "[DNS] Invalid name server list '" << servers << "': " << ares_strerror(status);
      return false;
   }
   return true;
}

short Dns::Socket::events() const
{
   return static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
}

// Example: if read was requested and revents is POLLHUP, read stays true, while an unrequested
// write stays false whatever came. A zero revents clears both.
void Dns::Socket::keepReady(short revents)
{
   read = read && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
   write = write && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
}

void Dns::post(const std::string& name, bool srv)
{
   if (!channel_->channel)
   {
      // Without a resolver every lookup fails at once.
      DnsCacheEntry& e = srv ? srvStates_[name] : aCache_[name];
      // Marking the entry done makes the following wait return at once, and the nonzero status
      // makes the blocking caller report failure.
      e.done = true;
      e.status = ARES_ENOTINITIALIZED;
      return;
   }
   // release passes ownership to the library; onAnswer takes it back in its unique_ptr.
   auto q = std::make_unique<Query>(Query{this, name, srv ? Query::Kind::Srv : Query::Kind::A});
   ares_query(channel_->channel, name.c_str(), 1 /* IN */, srv ? 33 /* SRV */ : 1 /* A */,
              onAnswer, q.release());
}

// Returns true once a result operation has marked entry done, false after more than kLimitMs. Each
// pass rebuilds the socket list because the library opens and closes sockets as it retries.
bool Dns::wait(const DnsCacheEntry& entry)
{
   clock::Nanos start = clock::steadyNow();
   while (!entry.done)
   {
      // Elapsed time is counted in whole milliseconds, so the limit ends the wait only once 10001
      // ms have passed.
      if ((clock::steadyNow() - start) / clock::kNanosPerMs > kLimitMs)
         return false;
      // poll, not select: with many bridges the library's sockets are
      // numbered past what an fd_set holds.
      std::vector<Socket> socks = channelSockets();
      std::vector<pollfd> polled;
      for (const Socket& s : socks)
         polled.push_back(pollfd{s.fd, s.events(), 0});
      // A poll error (-1) is handled like a time-out: no socket counts as ready.
      int ready = ::poll(polled.data(), polled.size(), kStepMs);
      // Nothing ready: the library still runs its own time-outs and
      // retries (the next name server), which only happen in processing.
      for (std::size_t i = 0; i < socks.size(); ++i)
         socks[i].keepReady(ready > 0 ? polled[i].revents : 0);
      // This also runs the answer callbacks, which is how entry.done becomes true on this thread.
      // Answers of pending non-blocking lookups are delivered here too.
      processChannel(socks);
   }
   return true;
}

bool Dns::ResolveARecord(const std::string& host, std::vector<std::uint32_t>& addresses)
{
   SBC_LOG(6) << "[DNS] Resolving IP address(es) for " << host;
   // Only a finished entry counts as cached. Failures are erased below, so each finished entry
   // holds a success.
   auto it = aCache_.find(host);
   if (it != aCache_.end() && it->second.done)
      SBC_LOG(7) << "[DNS] Found in cache";
   else
   {
      // Starts from a blank entry even if an unfinished one was left, so wait sees done false
      // until this query's answer arrives.
      it = aCache_.insert_or_assign(host, DnsCacheEntry{}).first;
      post(host, false);
      // Map iterators survive insertions, so it stays valid even if answers for other names are
      // stored while waiting.
      if (!wait(it->second))
      {
         SBC_LOG(3) << "[DNS] Got no answer during 10 sec., host resolution failed";
         // Erased so that a later call posts afresh instead of waiting on an entry that nobody
         // completes.
         aCache_.erase(host);
         return false;
      }
   }
   const DnsCacheEntry& entry = it->second;
   if (entry.status != 0)
   {
      SBC_LOG(3) << "[DNS] Failed to resolve host name " << host << "; errcode=" << entry.status;
      // A failure is never cached, so the next call for this host asks again.
      aCache_.erase(it);
      return false;
   }
   // Appends to whatever the caller's vector already holds.
   addresses.insert(addresses.end(), entry.hosts.begin(), entry.hosts.end());
   SBC_LOG(6) << "[DNS] Resolved host name " << host << " to [" << joinAddresses(entry.hosts) << "]";
   return true;
}

bool Dns::ResolveSRV(const std::string& name, std::vector<sockaddr_in>& out)
{
   SBC_LOG(6) << "[DNS] Resolving SRV records for " << name;
   // Reset on every call, so SRV answers are always fetched afresh. operator[] inserts the entry
   // if absent, and the reference stays valid across the wait because map entries do not move.
   DnsCacheEntry& state = srvStates_[name];
   state = DnsCacheEntry{};
   post(name, true);
   if (!wait(state))
   {
      SBC_LOG(3) << "[DNS] Got no answer during 10 sec., SRV resolution failed";
      srvStates_.erase(name);
      return false;
   }
   if (state.status != 0)
   {
      SBC_LOG(3) << "[DNS] Failed to retrieve SRV records for " << name
                 << "; errcode=" << state.status;
      srvStates_.erase(name);
      return false;
   }
   // A member list reused on each call, so targets from an earlier call never mix in.
   srvTargets_.clear();
   for (const DnsSrvRecord& r : state.srv)
   {
      // Insertion sort: ascending priority and, within one priority, descending weight, with equal
      // pairs kept in answer order. Example: (10,5),(10,20),(5,1) gives (5,1),(10,20),(10,5).
      auto pos = srvTargets_.begin();
      while (pos != srvTargets_.end() &&
             !(pos->priority > r.priority || (pos->priority == r.priority && pos->weight < r.weight)))
         ++pos;
      srvTargets_.insert(pos, SrvTarget{r.priority, r.weight, r.target, r.port, {}});
   }
   for (SrvTarget& t : srvTargets_)
   {
      SBC_LOG(6) << "[DNS] Got SRV record: target " << t.target << ":" << t.port
                 << "; priority=" << t.priority << ", weight=" << t.weight;
      // A blocking lookup per target, which uses and fills the A cache. A target that fails is
      // logged and skipped, and the call still returns true.
      if (!ResolveARecord(t.target, t.addresses))
      {
         SBC_LOG(3) << "[DNS] Failed to resolve IP address of " << t.target;
         continue;
      }
      for (std::uint32_t a : t.addresses)
      {
         sockaddr_in sa{};
         sa.sin_family = AF_INET;
         // The record's port is cut to 16 bits and put into network byte order. The addresses are
         // already in network order.
         sa.sin_port = htons(static_cast<std::uint16_t>(t.port));
         sa.sin_addr.s_addr = a;
         out.push_back(sa);
      }
   }
   return true;
}

void Dns::ok_arec(const std::string& domain, int status, const unsigned char* answer, int length)
{
   // parseA may change status: no data becomes success, and a parse error replaces success.
   std::vector<std::uint32_t> hosts = parseA(status, answer, length);
   SBC_LOG(7) << "[DNS] Got DNS A result for " << domain << ": status = " << status;
   // Hosts are stored only if a blocking call is still waiting for this domain.
   if (DnsCacheEntry* e = complete(aCache_, domain, status))
      e->hosts = std::move(hosts);
}

void Dns::ok_srv(const std::string& domain, int status, const unsigned char* answer, int length)
{
   std::vector<DnsSrvRecord> records;
   if (status == ARES_SUCCESS)
   {
      ares_srv_reply* reply = nullptr;
      status = ares_parse_srv_reply(answer, length, &reply);
      // Copies nothing if the parse failed. The list is freed whether or not records were copied.
      for (ares_srv_reply* r = reply; status == ARES_SUCCESS && r; r = r->next)
         records.push_back(DnsSrvRecord{r->priority, r->weight, r->port, r->host ? r->host : ""});
      if (reply)
         ares_free_data(reply);
   }
   // An answer without SRV records is a successful lookup with an empty
   // list: the caller then tries no host lookup of its own.
   if (status == ARES_ENODATA)
      status = ARES_SUCCESS;
   SBC_LOG(7) << "[DNS] Got DNS SRV result for " << domain << ": status = " << status;
   if (DnsCacheEntry* e = complete(srvStates_, domain, status))
      e->srv = std::move(records);
}

// --- lookups without blocking ------------------------------------------------

void Dns::lookupA(const std::string& host, ADone done)
{
   SBC_LOG(6) << "[DNS] Resolving IP address(es) for " << host;
   // A cache hit calls done synchronously, before lookupA returns, not inside process.
   if (const auto* cached = cachedA(host))
   {
      SBC_LOG(7) << "[DNS] Found in cache";
      done(true, *cached);
      return;
   }
   // A second lookup for a host already in flight only joins the waiters. The first one posted the
   // query and set the start time, which governs the limit for every waiter.
   auto [it, added] = lookups_.try_emplace(host);
   it->second.waiting.push_back(std::move(done));
   if (!added)
      return;
   it->second.start = clock::steadyNow();
   if (!channel_->channel)
   {
      // With no channel, the only waiter (this one) is called back at once with failure, again
      // before lookupA returns.
      finish(host, ARES_ENOTINITIALIZED, {});
      return;
   }
   auto q = std::make_unique<Query>(Query{this, host, Query::Kind::Lookup});
   ares_query(channel_->channel, host.c_str(), 1 /* IN */, 1 /* A */, onAnswer, q.release());
}

const std::vector<std::uint32_t>* Dns::cachedA(const std::string& host) const
{
   auto it = aCache_.find(host);
   // An unfinished entry of a blocking call is not a cache hit, and neither is a failure.
   if (it == aCache_.end() || !it->second.done || it->second.status != 0)
      return nullptr;
   return &it->second.hosts;
}

std::vector<Dns::Socket> Dns::sockets() const
{
   // Empty while no non-blocking lookup is pending, so the owning loop does not watch the channel
   // for nothing.
   if (lookups_.empty())
      return {};
   return channelSockets();
}

std::vector<Dns::Socket> Dns::channelSockets() const
{
   std::vector<Socket> out;
   if (!channel_->channel)
      return out;
   ares_socket_t socks[ARES_GETSOCK_MAXNUM];
   // bits holds one readable and one writable flag per slot. Slots with neither flag are unused.
   int bits = ares_getsock(channel_->channel, socks, ARES_GETSOCK_MAXNUM);
   for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i)
   {
      bool read = ARES_GETSOCK_READABLE(bits, i);
      bool write = ARES_GETSOCK_WRITABLE(bits, i);
      if (read || write)
         out.push_back(Socket{socks[i], read, write});
   }
   return out;
}

std::optional<clock::Nanos> Dns::untilNext(clock::Nanos now) const
{
   if (lookups_.empty())
      return std::nullopt;
   // The ceiling is one full limit. Each lookup then shortens it to the moment process will find
   // that lookup past the limit.
   clock::Nanos next = kLimitMs * clock::kNanosPerMs;
   for (const auto& [host, lookup] : lookups_)
      next = std::min(next, lookup.start + (kLimitMs + 1) * clock::kNanosPerMs - now);
   timeval tv{};
   // ares_timeout returns null when the library has nothing timed. Otherwise tv holds the wait
   // until its next retry or time-out.
   if (channel_->channel && ares_timeout(channel_->channel, nullptr, &tv) != nullptr)
      next = std::min(next, tv.tv_sec * clock::kNanosPerSecond + tv.tv_usec * 1000);
   // A limit already passed gives zero, so the caller's wait returns at once and process ends the
   // lookup.
   return std::max<clock::Nanos>(next, 0);
}

void Dns::processChannel(const std::vector<Socket>& ready)
{
   if (!channel_->channel)
      return;
   // Each socket is processed on its own, with its fd given only for the directions that came
   // ready.
   for (const Socket& s : ready)
      ares_process_fd(channel_->channel, s.read ? s.fd : ARES_SOCKET_BAD, s.write ? s.fd : ARES_SOCKET_BAD);
   // Retries and the library's own time-outs happen only in processing.
   ares_process_fd(channel_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

void Dns::process(const std::vector<Socket>& ready)
{
   processChannel(ready);
   clock::Nanos now = clock::steadyNow();
   std::vector<ADone> failed;
   for (auto it = lookups_.begin(); it != lookups_.end();)
   {
      // Same whole-millisecond rule as untilNext: a lookup ends once more than kLimitMs have
      // elapsed since it started.
      if ((now - it->second.start) / clock::kNanosPerMs <= kLimitMs)
      {
         ++it;
         continue;
      }
      SBC_LOG(3) << "[DNS] Got no answer during 10 sec., host resolution failed";
      for (auto& done : it->second.waiting)
         failed.push_back(std::move(done));
      // Because the lookup is erased, a late answer finds nothing in finish and is dropped.
      it = lookups_.erase(it);
   }
   // Called after the walk: a callback may start a lookup of its own.
   for (auto& done : failed)
      done(false, {});
}

void Dns::ok_lookup(const std::string& domain, int status, const unsigned char* answer, int length)
{
   std::vector<std::uint32_t> hosts = parseA(status, answer, length);
   SBC_LOG(7) << "[DNS] Got DNS A result for " << domain << ": status = " << status;
   finish(domain, status, std::move(hosts));
}

void Dns::finish(const std::string& host, int status, std::vector<std::uint32_t> hosts)
{
   auto it = lookups_.find(host);
   if (it == lookups_.end())
      return;   // answered after its lookup gave up
   // Waiters are moved out and the lookup erased before any callback runs, so a callback may start
   // a new lookup for the same host. After a success, that new lookup is answered from the cache.
   std::vector<ADone> waiting = std::move(it->second.waiting);
   lookups_.erase(it);
   if (status == 0)
   {
      SBC_LOG(6) << "[DNS] Resolved host name " << host << " to [" << joinAddresses(hosts) << "]";
      // Replaces any entry, including one a blocking call left unfinished, with a finished
      // success.
      DnsCacheEntry& entry = aCache_[host];
      entry = DnsCacheEntry{};
      entry.done = true;
      entry.domain = host;
      entry.hosts = hosts;
   }
   else
   {
      SBC_LOG(3) << "[DNS] Failed to resolve host name " << host << "; errcode=" << status;
      // On failure, waiters get an empty list whatever parseA returned.
      hosts.clear();
   }
   for (auto& done : waiting)
      done(status == 0, hosts);
}
}
