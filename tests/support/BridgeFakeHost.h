#pragma once
// A BridgeHost for tests: records what a bridge asks of the application and
// answers test connections from a table, so no connection leaves the machine.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/BridgeHost.h"

namespace zuvt::test
{
class FakeBridgeHost : public BridgeHost
{
 public:
   const std::atomic<bool>& stopFlag() const override { return stopped; }
   void stop(const char* reason) override
   {
      std::lock_guard<std::mutex> lock(mutex);
      stopReasons.emplace_back(reason);
      stopped = true;
   }
   void update(const std::string& url) override
   {
      std::lock_guard<std::mutex> lock(mutex);
      updates.push_back(url);
   }
   bool writeConfig(bool legacy, std::string_view text, const std::string& failover) override
   {
      std::lock_guard<std::mutex> lock(mutex);
      writes.push_back({legacy, std::string(text), failover});
      return writeResult;
   }
   std::string mainInterfaceAddress() const override
   {
      std::lock_guard<std::mutex> lock(mutex);
      return mainIf;
   }
   void setMainInterfaceAddress(const std::string& address) override
   {
      std::lock_guard<std::mutex> lock(mutex);
      mainIf = address;
   }
   const ConfigSection* configRoot() const override { return root; }
   // "host:port" -> local address; anything not listed fails (empty).
   std::string connectTo(const std::string& host, unsigned port) override
   {
      std::lock_guard<std::mutex> lock(mutex);
      std::string key = host + ":" + std::to_string(port);
      connects.push_back(key);
      auto it = connectResults.find(key);
      return it == connectResults.end() ? std::string() : it->second;
   }

   void sentToTunnel(const sip::SipMessage& message) override
   {
      if (onSentToTunnel)
         onSentToTunnel(message);
   }

   struct Write
   {
      bool legacy;
      std::string text;
      std::string failover;
   };

   mutable std::mutex mutex;
   std::atomic<bool> stopped{false};
   std::vector<std::string> stopReasons;
   std::vector<std::string> updates;
   std::vector<Write> writes;
   bool writeResult = true;
   std::string mainIf;
   const ConfigSection* root = nullptr;
   std::map<std::string, std::string> connectResults;
   std::vector<std::string> connects;
   // Set before the bridge starts: called on the sending thread for each
   // SIP message the tunnel took.
   std::function<void(const sip::SipMessage&)> onSentToTunnel;
};
}
