#pragma once
// What a bridge needs from the application that holds it. The application
// object lives above the bridges (app/ depends on bridge/, never the other way
// round), so it hands every bridge one of these; tests hand a fake.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/TunnelTcp.h"

namespace sip
{
class SipMessage;
}

namespace zuvt
{
class ConfigSection;

class BridgeHost
{
 public:
   virtual ~BridgeHost() = default;

   // The process-wide stop flag: set once, never cleared.
   virtual const std::atomic<bool>& stopFlag() const = 0;
   bool stopping() const { return stopFlag().load(); }
   // Asks every loop of the process to end; safe from any thread.
   virtual void stop(const char* reason) = 0;
   // Hands a download URL to the application's update ("UPDT").
   virtual void update(const std::string& url) = 0;
   // Replaces the configuration file with text pushed by the PBX ("CONF");
   // true when the new file is in place.
   virtual bool writeConfig(bool legacy, std::string_view text, const std::string& failover) = 0;

   // The process-wide main network interface address (dotted IPv4 text, may
   // be empty). Written by each bridge's configuration reader at start-up
   // while threads of earlier bridges may read it, so both must be
   // thread-safe.
   virtual std::string mainInterfaceAddress() const = 0;
   virtual void setMainInterfaceAddress(const std::string& address) = 0;

   // The loaded configuration's root (the tunnel reads "[General]" from it);
   // may be null.
   virtual const ConfigSection* configRoot() const = 0;

   // The "[General]" keys of `root`, read once for all bridges (on the main
   // thread, at start-up), so that a value that can't be used is reported
   // once rather than once per bridge.
   const GeneralSettings& generalSettings(const ConfigSection& root)
   {
      if (!general_ || generalRoot_ != &root)
      {
         general_ = readGeneralSettings(root);
         generalRoot_ = &root;
      }
      return *general_;
   }

   // A test connection: the local IPv4 address of a TCP connection to host
   // and port, empty when it fails. The application uses the runtime's
   // ConnectTo; tests replace it so that no connection leaves the machine.
   virtual std::string connectTo(const std::string& host, unsigned port) = 0;

   // Each SIP message the tunnel has taken, on the thread that handed it
   // over, once the tunnel's lock is released. The application has nothing
   // to do here; a test answers for the PBX before the sender goes on, as a
   // PBX that answers faster than the sending thread is scheduled again.
   virtual void sentToTunnel(const sip::SipMessage&) {}

 private:
   std::optional<GeneralSettings> general_;
   const ConfigSection* generalRoot_ = nullptr;
};
}
