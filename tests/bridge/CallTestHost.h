#pragma once
// A bridge stand-in for the call code: records what goes to the LAN and to
// the tunnel, and serves the media maps with real media sessions on
// 127.0.0.1 socket pairs. Also builds the SIP messages of a call.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MediaUdpPeer.h"
#include "bridge/CallBridgeHost.h"
#include "bridge/CallHost.h"
#include "bridge/CallRegistry.h"
#include "bridge/CallSession.h"
#include "bridge/MediaSessions.h"
#include "bridge/Rtp.h"
#include "sip/SipMessage.h"

namespace zuvt::test
{
inline constexpr const char* kPbxIp = "127.0.0.2";
inline constexpr int kPbxPort = 5062;
inline constexpr const char* kPhoneIp = "127.0.0.1";
inline constexpr const char* kOwnRecordRoute =
   "<sip:VIDARO@127.0.0.1:5070;user=proxy;tnlid=sbc.0000abcd>";

// Constructed before the host's media side, which refers to it.
struct CallTestMedia
{
   std::recursive_mutex callsLock;
   std::recursive_mutex mediaLock;
   MediaSessions media{callsLock, mediaLock};
};

class CallTestHost : public CallTestMedia, public CallMediaHost
{
 public:
   explicit CallTestHost(unsigned portSlot = 2) : CallMediaHost(media)
   {
      EXPECT_TRUE(media.openSockets(testPortBase(portSlot), 2, "127.0.0.1"));
   }

   void sendToStack(const sip::SipMessage& message) override
   {
      std::lock_guard<std::mutex> lock(sentMutex);
      toLan.push_back(std::make_unique<sip::SipMessage>(message));
   }
   bool sendToTunnel(sip::SipMessage& message) override
   {
      std::lock_guard<std::mutex> lock(sentMutex);
      if (!connected)
         return false;
      toTunnel.push_back(std::make_unique<sip::SipMessage>(message));
      return true;
   }
   void postAbandon(const std::string& tid) override { abandoned.push_back(tid); }
   void addRecordRoute(sip::SipMessage& request) override
   {
      auto& rr = request.recordRoutes();
      rr.insert(rr.begin(), *sip::NameAddr::parse(kOwnRecordRoute));
   }
   bool tunnelConnected() const override { return connected; }
   std::string pbxSipIp() const override { return kPbxIp; }
   int pbxSipPort() const override { return kPbxPort; }
   CallRegistry& calls() override { return registry; }

   std::uint16_t pairPort(std::size_t i) { return media.pair(i)->rtpPort(); }

   // What was sent, as a request's method or a response's code: "CANCEL", "491".
   static std::string kind(const sip::SipMessage& m)
   {
      return m.isRequest() ? m.method() : std::to_string(m.statusCode());
   }
   std::vector<std::string> kinds(const std::vector<std::unique_ptr<sip::SipMessage>>& sent)
   {
      std::lock_guard<std::mutex> lock(sentMutex);
      std::vector<std::string> out;
      for (auto& m : sent)
         out.push_back(kind(*m));
      return out;
   }
   std::vector<std::string> lanKinds() { return kinds(toLan); }
   std::vector<std::string> tunnelKinds() { return kinds(toTunnel); }

   bool connected = true;
   std::vector<std::string> abandoned;
   std::mutex sentMutex;
   std::vector<std::unique_ptr<sip::SipMessage>> toLan;
   std::vector<std::unique_ptr<sip::SipMessage>> toTunnel;

   CallRegistry registry{*this, callsLock};
};

// SDP of a phone or of the far side: one audio line (followed by
// `extraAudio`, e.g. an "rtcp" attribute or a connection line), optionally
// a video line.
inline std::string sdp(const std::string& ip, unsigned audioPort, unsigned videoPort = 0,
                       bool withVideo = false, const std::string& extraAudio = {})
{
   std::string s = "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip +
                   "\r\nt=0 0\r\nm=audio " + std::to_string(audioPort) + " RTP/AVP 0\r\n" +
                   extraAudio;
   if (withVideo)
      s += "m=video " + std::to_string(videoPort) + " RTP/AVP 96\r\n";
   return s;
}

// One message of a call between phone 100 on the LAN and 200 behind the
// PBX. `lan` marks a message from the wire (the LAN side); a request from
// the tunnel gets the phone as its forced target, as the bridge prepares it.
struct CallMessages
{
   std::string callId = "call-1@127.0.0.1";
   std::string phoneTag = "ph-tag";
   std::string pbxTag = "pbx-tag";

   std::unique_ptr<sip::SipMessage> request(bool lan, const std::string& method,
                                            const std::string& branch, unsigned cseq,
                                            const std::string& body = {},
                                            const std::string& extraHeaders = {},
                                            const std::string& cseqMethod = {}) const
   {
      std::string text;
      if (lan)
      {
         text = method + " sip:200@" + kPbxIp + ":" + std::to_string(kPbxPort) + " SIP/2.0\r\n" +
                "Via: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bK" + branch + "\r\n" +
                "From: <sip:100@127.0.0.1>;tag=" + phoneTag + "\r\n" + "To: <sip:200@" + kPbxIp +
                ">" + (method == "INVITE" && cseq == 1 ? "" : ";tag=" + pbxTag) + "\r\n" +
                "Contact: <sip:100@127.0.0.1:5090>\r\n";
      }
      else
      {
         text = method + " sip:100@127.0.0.1:5090 SIP/2.0\r\n" +
                "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bK" + branch + "\r\n" +
                "From: <sip:200@" + kPbxIp + ">;tag=" + pbxTag + "\r\n" +
                "To: <sip:100@127.0.0.1>" +
                (method == "INVITE" && cseq == 1 ? "" : ";tag=" + phoneTag) + "\r\n" +
                "Contact: <sip:200@10.1.1.1:5060>\r\n";
      }
      text += "Call-ID: " + callId + "\r\n" + "CSeq: " + std::to_string(cseq) + " " +
              (cseqMethod.empty() ? method : cseqMethod) + "\r\nMax-Forwards: 70\r\n" +
              extraHeaders;
      return finish(text, body, lan, !lan);
   }

   // A response from `lan` (true: the phone) to a request that went the other
   // way; the branch is the request's.
   std::unique_ptr<sip::SipMessage> response(bool lan, int code, const std::string& method,
                                             const std::string& branch, unsigned cseq,
                                             const std::string& body = {}) const
   {
      std::string text = "SIP/2.0 " + std::to_string(code) + " Whatever\r\n";
      if (lan)
      {
         // Answers a request from the tunnel: PBX is the caller.
         text += "Via: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bK" + branch + "\r\n" +
                 "From: <sip:200@" + kPbxIp + ">;tag=" + pbxTag + "\r\n" +
                 "To: <sip:100@127.0.0.1>;tag=" + phoneTag + "\r\n";
      }
      else
      {
         text += "Via: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bK" + branch + "\r\n" +
                 "From: <sip:100@127.0.0.1>;tag=" + phoneTag + "\r\n" + "To: <sip:200@" + kPbxIp +
                 ">;tag=" + pbxTag + "\r\n";
      }
      text += "Call-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
              "Contact: <sip:x@127.0.0.1>\r\n";
      return finish(text, body, lan, false);
   }

   // A phone's INVITE with a CSTA body (XML, not SDP).
   static std::unique_ptr<sip::SipMessage> cstaInvite(const std::string& callId,
                                                      const std::string& user = "100")
   {
      std::string text = "INVITE sip:200@127.0.0.2:5062 SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:5090;branch=z9hG4bKc1\r\n"
                         "From: <sip:" + user + "@127.0.0.1>;tag=a\r\nTo: <sip:200@127.0.0.2>\r\n"
                         "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\n";
      return finish(text, "<x/>", true, false, "application/csta+xml");
   }

   static std::unique_ptr<sip::SipMessage> finish(std::string text, const std::string& body,
                                                  bool external, bool forceTarget,
                                                  const std::string& type = "application/sdp")
   {
      if (!body.empty())
         text += "Content-Type: " + type + "\r\n";
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto m = sip::SipMessage::make(text, external);
      EXPECT_TRUE(m) << text;
      if (m && forceTarget)
         m->setForceTarget(m->requestUri());
      return m;
   }
};
}
