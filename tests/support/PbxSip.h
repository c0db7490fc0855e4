#pragma once
// The PBX's SIP side for tests, on top of a PbxPeer: it parses every "Sip0"
// message the bridge relays over the tunnel, answers requests itself and can
// send requests of its own toward the LAN. Like the far end of the tunnel it
// pushes a Via of its own on each request it receives (so that the bridge can
// pop it from the answer) and pops the top Via of each response it receives
// (the bridge's own, put on the requests it relays to the LAN).
//
// Answers: REGISTER, BYE, CANCEL and other requests 200; INVITE 180 then 200
// with an SDP body and the Record-Route copied; ACK none. After the ACK of an
// answered INVITE it hangs up with a BYE to the phone's Contact when asked to.
//
// Lock: mutex_ guards everything below it; the peer's thread records and
// answers, the test's thread reads and waits.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/PbxPeer.h"

namespace sip
{
class SipMessage;
}

namespace pbx
{
// The far side's media endpoint that the PBX's own SDP names (127.0.0.2,
// port 40000), in network byte order: where the bridge sends the phone's
// media.
inline const std::uint32_t kMediaAddr = htonl(0x7F000002);
constexpr std::uint16_t kMediaPort = 40000;

class PbxSip
{
 public:
   struct Options
   {
      bool byeAfterAck = false;
      // An INVITE gets its 180 only: the call keeps ringing.
      bool ringOnly = false;
      // Above zero: an INVITE's answers are held this long and then sent by
      // sendDueAnswers, which the owner calls (a PBX slow to answer).
      std::chrono::milliseconds answerDelay{0};
      // The SDP of its 200 OK to an INVITE; empty: a plain one of its own.
      std::string answerSdp;
      // When set, asked first about every request but ACK, after the PBX's
      // own Via was pushed: true when it took the request, and then its
      // `answers` are sent instead of the usual ones.
      std::function<bool(const sip::SipMessage& request, std::vector<std::string>& answers)> answer;
      // The PBX's own SIP address (Contact of its answers).
      std::string host = "127.0.0.2";
      int port = 5060;
      // Only counts are kept (see counts), not the texts: a PBX that takes
      // calls for minutes at a high rate would otherwise hold gigabytes.
      // received(), request(), response() and the waits then see nothing.
      bool countOnly = false;
   };

   PbxSip(PbxPeer& peer, Options options);
   explicit PbxSip(PbxPeer& peer) : PbxSip(peer, Options{}) {}
   ~PbxSip();
   PbxSip(const PbxSip&) = delete;
   PbxSip& operator=(const PbxSip&) = delete;

   // Every SIP message received, as it arrived (before the PBX's own Via
   // was pushed or the bridge's popped), in order.
   std::vector<std::string> received() const;
   // The first received request of that method, or the first response with
   // that code to that CSeq method; null when none arrived.
   std::unique_ptr<sip::SipMessage> request(const std::string& method) const;
   std::unique_ptr<sip::SipMessage> response(int code, const std::string& cseqMethod) const;
   bool waitForRequest(const std::string& method, std::chrono::milliseconds timeout) const;
   bool waitForResponse(int code, const std::string& cseqMethod, std::chrono::milliseconds timeout) const;
   // "Sip0" payloads that did not parse.
   int parseErrors() const;
   // How many SIP messages arrived, by their first word: the method of a
   // request, "SIP/2.0" for a response.
   std::map<std::string, int> counts() const;

   // Sends a request toward the LAN over the tunnel as it stands.
   bool send(const sip::SipMessage& message);
   // Sends the held INVITE answers that are due (see answerDelay).
   void sendDueAnswers();

 private:
   void onSip(PbxPeer& peer, const std::string& text);
   void answerRequest(PbxPeer& peer, sip::SipMessage& request);

   PbxPeer& peer_;
   Options options_;
   mutable std::mutex mutex_;
   mutable std::condition_variable changed_;
   std::vector<std::string> received_;
   std::map<std::string, int> counts_;
   std::unique_ptr<sip::SipMessage> lastInvite_;   // with the PBX's Via pushed
   struct HeldAnswer
   {
      std::chrono::steady_clock::time_point due;
      std::vector<std::string> texts;
   };
   std::deque<HeldAnswer> held_;   // in due order: one delay for all
   std::string inviteToTag_;
   int parseErrors_ = 0;
   unsigned branchCounter_ = 0;
};
}
