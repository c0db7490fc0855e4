// The offer/answer state machine of a call session, driven by the message
// sequences of real calls, and the 200 OK repetition toward the phone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/BridgeLogCapture.h"
#include "CallTestHost.h"
#include "runtime/Clock.h"

namespace zuvt
{
namespace
{
using test::BridgeLogCapture;
using test::CallMessages;
using test::CallTestHost;

enum class Dir
{
   LanReq,
   TunReq,
   LanResp,
   TunResp,
   // The phone's request that the PBX will never answer (lost with a tunnel
   // connection): the bridge answers it 503 itself.
   LanLost,
};

struct Step
{
   Dir dir;
   const char* method;   // request method, or the CSeq method of a response
   int code;             // 0 for a request
   const char* branch;
   unsigned cseq;
   bool sdp;
   bool passes;
   const char* state;      // state name after the step
   int negotiated;         // -1: not checked
   const char* toLan;      // what the session sent to the LAN in this step ("" none)
   const char* toTunnel;   // the same toward the tunnel
   bool reliable = false;  // a provisional response sent reliably (RSeq)
   const char* pbxTag = nullptr;   // the PBX's tag when not the call's own (another dialog)
   const char* body = nullptr;     // the SDP when not the side's usual one
};

struct Sequence
{
   const char* name;
   std::vector<Step> steps;
   bool inRegistryAtEnd;
};

void PrintTo(const Sequence& seq, std::ostream* os) { *os << seq.name; }

const std::string kLanSdp = test::sdp("127.0.0.1", 4000);
const std::string kTunSdp = test::sdp("10.9.9.9", 30000);

std::unique_ptr<sip::SipMessage> build(const CallMessages& callMessages, const Step& s)
{
   CallMessages call = callMessages;
   if (s.pbxTag)
      call.pbxTag = s.pbxTag;
   const bool lan = s.dir == Dir::LanReq || s.dir == Dir::LanLost || s.dir == Dir::LanResp;
   const std::string body = !s.sdp ? "" : s.body ? s.body : lan ? kLanSdp : kTunSdp;
   switch (s.dir)
   {
   case Dir::LanReq:
   case Dir::LanLost:
   case Dir::TunReq:
      return call.request(lan, s.method, s.branch, s.cseq, body);
   case Dir::LanResp:
   case Dir::TunResp:
   {
      auto response = call.response(lan, s.code, s.method, s.branch, s.cseq, body);
      if (s.reliable)
      {
         response->otherHeaders().push_back({"Require", "100rel"});
         response->otherHeaders().push_back({"RSeq", "1"});
      }
      return response;
   }
   }
   return nullptr;
}

// The message of step `s` handed to the session; true when it goes on.
bool pass(CallSession& session, const Step& s, sip::SipMessage& m)
{
   switch (s.dir)
   {
   case Dir::LanReq: return session.processLocalRequest(m);
   case Dir::TunReq: return session.processTunnelRequest(m);
   case Dir::LanResp: return session.processLocalResponse(m);
   case Dir::TunResp: return session.processTunnelResponse(m);
   case Dir::LanLost:
      session.localRequestFailed(m.getTransactionId(), "Lost " + m.method());
      return true;
   }
   return false;
}

// The call brought to a point by `steps`, each of which must go on.
std::shared_ptr<CallSession> play(CallTestHost& host, const CallMessages& call, const std::vector<Step>& steps)
{
   std::shared_ptr<CallSession> session;
   for (const Step& step : steps)
   {
      auto m = build(call, step);
      if (!session)
         session = host.registry.getCallSession(*m);
      if (!session || !pass(*session, step, *m))
      {
         ADD_FAILURE() << "step " << step.method << " " << step.code << " " << step.branch << " did not go on";
         return nullptr;
      }
   }
   return session;
}

// Steps shared by several sequences.
const std::vector<Step> kLanCallEstablished = {
   {Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
   {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "RAnswer", 0, "", ""},
   {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", ""},
   {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""},
};
const std::vector<Step> kTunnelCallEstablished = {
   {Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
   {Dir::LanResp, "INVITE", 180, "t1", 1, false, true, "ROffer", 0, "", ""},
   {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "", ""},
   {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""},
};

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

// Calls whose INVITE exchange completed early: the answer in a reliable 183,
// then its PRACK.
const std::vector<Step> kLanCallAnsweredEarly = {
   {Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
   {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "Idle", 0, "", "", true},
   {Dir::LanReq, "PRACK", 0, "p1", 2, false, true, "Idle", 0, "", ""},
   {Dir::TunResp, "PRACK", 200, "p1", 2, false, true, "Idle", 0, "", ""},
};
const std::vector<Step> kTunnelCallAnsweredEarly = {
   {Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
   {Dir::LanResp, "INVITE", 183, "t1", 1, true, true, "Idle", 0, "", "", true},
   {Dir::TunReq, "PRACK", 0, "tp", 2, false, true, "Idle", 0, "", ""},
   {Dir::LanResp, "PRACK", 200, "tp", 2, false, true, "Idle", 0, "", ""},
};
// The 200 and the ACK that connect each of them.
const Step kLanCallOk = {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "Idle", 1, "", ""};
const Step kLanCallAck = {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""};
const Step kTunnelCallOk = {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "Idle", 1, "", ""};
const Step kTunnelCallAck = {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""};

// The same step in another state: the state an offer left open.
Step in(Step s, const char* state)
{
   s.state = state;
   return s;
}

const std::vector<Sequence> kSequences = {
   {"LAN offer answered by a 183 and a 200 from the tunnel", kLanCallEstablished, true},
   {"Tunnel offer answered by the phone's 200; a repeated 200 gets the kept ACK",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::LanResp, "INVITE", 200, "t1", 1, true, false, "Idle", 1, "ACK", ""}},
    true},
   {"LAN INVITE without SDP: offer in the tunnel's 200, answer in the ACK",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, false, true, "LReq", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "ROffer", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, true, true, "Idle", 1, "", ""}},
    true},
   {"Tunnel INVITE without SDP: offer in the phone's 200, answer in the tunnel's ACK",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, false, true, "RReq", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, true, true, "Idle", 1, "", ""}},
    true},
   {"Tunnel CANCEL before the phone answered is held until the phone's 180; its 487 ends the call",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t1", 1, false, false, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 180, "t1", 1, false, false, "ROffer", 0, "CANCEL", ""},
     {Dir::LanResp, "INVITE", 487, "t1", 1, false, true, "Terminated", 0, "", ""}},
    false},
   {"Tunnel CANCEL held back; the phone's 486 then goes on",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t1", 1, false, false, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 486, "t1", 1, false, true, "Terminated", 0, "CANCEL", ""}},
    false},
   {"Tunnel CANCEL after the phone's 180 goes on; the phone's 487 ends the call",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 180, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "CANCEL", 200, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 487, "t1", 1, false, true, "Terminated", 0, "", ""}},
    false},
   {"LAN CANCEL of the pending INVITE goes on; the tunnel's 487 ends the call",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::LanReq, "CANCEL", 0, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "CANCEL", 200, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 487, "l1", 1, false, true, "Terminated", 0, "", ""}},
    false},
   {"Re-INVITE glare: the tunnel's offer is refused 491 toward the tunnel",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunReq, "INVITE", 0, "t9", 7, true, false, "LOffer", 1, "", "491"}},
    true},
   {"Glare on the first offer: the phone's offer is refused 491 toward the LAN",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanReq, "INVITE", 0, "l1", 1, true, false, "ROffer", 0, "491", ""}},
    true},
   {"Repeated requests from both sides are absorbed",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "INVITE", 0, "t1", 1, true, false, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""},
     {Dir::LanReq, "INVITE", 0, "l5", 3, true, true, "LOffer", 1, "", ""},
     {Dir::LanReq, "INVITE", 0, "l5", 3, true, false, "LOffer", 1, "", ""}},
    true},
   {"CANCEL of a re-INVITE in a negotiated call is dropped",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "INVITE", 0, "t3", 2, true, true, "ROffer", 1, "", ""},
                         {Dir::TunReq, "CANCEL", 0, "t3", 2, false, false, "ROffer", 1, "", ""}},
    true},
   {"ACKs in states that do not expect them are dropped",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, false, "LOffer", 0, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, false, "LOffer", 0, "", ""}},
    true},
   {"Tunnel response with SDP while no exchange runs is refused",
    {{Dir::LanReq, "UPDATE", 0, "l1", 1, false, true, "Idle", 0, "", ""},
     {Dir::TunResp, "UPDATE", 183, "l1", 1, true, false, "Idle", 0, "", ""}},
    true},
   {"A response that does not answer the pending request is dropped",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "zz", 1, true, false, "LOffer", 0, "", ""}},
    true},
   {"A final rejection ends the call; a later offer is refused 491",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 486, "l1", 1, false, true, "Terminated", 0, "", ""},
     {Dir::LanReq, "INVITE", 0, "l2", 2, true, false, "Terminated", 0, "491", ""}},
    false},
   {"An UPDATE's answer completes its exchange in either direction",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "l4", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "UPDATE", 200, "l4", 2, true, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "UPDATE", 0, "t4", 9, true, true, "ROffer", 1, "", ""},
                         {Dir::LanResp, "UPDATE", 200, "t4", 9, true, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "INVITE", 0, "l5", 3, true, true, "LOffer", 1, "", ""}},
    true},
   {"BYE from the tunnel ends an established call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::TunReq, "BYE", 0, "t7", 5, false, true, "Terminated", 1, "", ""}},
    false},
   // A refused re-offer leaves the call as it was and open to the next offer.
   {"The tunnel's 488 to the phone's re-INVITE keeps the call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "INVITE", 488, "l3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "INVITE", 0, "l4", 3, true, true, "LOffer", 1, "", ""}},
    true},
   {"The phone's 488 to the tunnel's re-INVITE keeps the call",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "INVITE", 0, "t3", 2, true, true, "ROffer", 1, "", ""},
                         {Dir::LanResp, "INVITE", 488, "t3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "INVITE", 0, "t4", 3, true, true, "ROffer", 1, "", ""}},
    true},
   {"The phone's 501 to a session-refresh UPDATE keeps the call",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "t5", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanResp, "UPDATE", 501, "t5", 2, false, true, "Idle", 1, "", ""}},
    true},
   {"The tunnel's 491 to the phone's UPDATE (glare) keeps the call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "l6", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "UPDATE", 491, "l6", 2, false, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "UPDATE", 0, "t6", 4, true, true, "ROffer", 1, "", ""}},
    true},
   {"A re-INVITE without SDP refused by the tunnel keeps the call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, false, true, "LReq", 1, "", ""},
                         {Dir::TunResp, "INVITE", 500, "l3", 2, false, true, "Idle", 1, "", ""}},
    true},
   // A request refused here leaves the exchange in progress to finish.
   {"The phone's early UPDATE refused 491; the INVITE's 200 still goes through",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "RAnswer", 0, "", ""},
     {Dir::LanReq, "UPDATE", 0, "u1", 2, true, false, "RAnswer", 0, "491", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"The tunnel's early UPDATE refused 491; the phone's 200 still goes through",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 180, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "UPDATE", 0, "tu", 2, true, false, "ROffer", 0, "", "491"},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""}},
    true},
   // Offer in a reliable provisional response, answer in the PRACK: the
   // call stays ringing (not negotiated) until the 200, then takes its ACK.
   {"Tunnel offer in a reliable 183, the phone's answer in its PRACK",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, false, true, "LReq", 0, "", ""},
     {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanReq, "PRACK", 0, "p1", 2, true, true, "Idle", 0, "", ""},
     {Dir::TunResp, "PRACK", 200, "p1", 2, false, true, "Idle", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, false, true, "Idle", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's offer in a reliable 183, the tunnel's answer in its PRACK",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, false, true, "RReq", 0, "", ""},
     {Dir::LanResp, "INVITE", 183, "t1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunReq, "PRACK", 0, "tp", 2, true, true, "Idle", 0, "", ""},
     {Dir::LanResp, "PRACK", 200, "tp", 2, false, true, "Idle", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, false, true, "Idle", 1, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"A 200 that repeats the SDP of the early exchange goes through",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, false, true, "LReq", 0, "", ""},
     {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanReq, "PRACK", 0, "p1", 2, true, true, "Idle", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "Idle", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"After the early exchange, an offer in a PRACK is answered in its 200",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, false, true, "LReq", 0, "", ""},
     {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanReq, "PRACK", 0, "p1", 2, true, true, "Idle", 0, "", ""},
     {Dir::TunResp, "PRACK", 200, "p1", 2, false, true, "Idle", 0, "", ""},
     {Dir::LanReq, "PRACK", 0, "p2", 3, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "PRACK", 200, "p2", 3, true, true, "Idle", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, false, true, "Idle", 1, "", ""}},
    true},
   // An answer in a reliable provisional response completes the exchange at
   // once: either side may offer again (UPDATE, PRACK) before the 200.
   {"The tunnel's answer in a reliable 183; the phone's UPDATE offers before the 200",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "Idle", 0, "", "", true},
     {Dir::LanReq, "PRACK", 0, "p1", 2, false, true, "Idle", 0, "", ""},
     {Dir::TunResp, "PRACK", 200, "p1", 2, false, true, "Idle", 0, "", ""},
     {Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "UPDATE", 200, "u1", 3, true, true, "Idle", -1, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "Idle", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's answer in a reliable 183; the tunnel's PRACK offers, answered in its 200",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 183, "t1", 1, true, true, "Idle", 0, "", "", true},
     {Dir::TunReq, "PRACK", 0, "tp", 2, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "PRACK", 200, "tp", 2, true, true, "Idle", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "Idle", 1, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"An unreliable 183's answer still waits for the 200",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "RAnswer", 0, "", ""},
     {Dir::LanReq, "UPDATE", 0, "u1", 2, true, false, "RAnswer", 0, "491", ""}},
    true},
   // After the INVITE's exchange completed early, an UPDATE offers again; the
   // INVITE's 200 and ACK are judged by the INVITE, whatever became of it.
   {"Early UPDATE of the calling phone refused 488; the call connects",
    kLanCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                         {Dir::TunResp, "UPDATE", 488, "u1", 3, false, true, "Idle", 0, "", ""},
                         kLanCallOk,
                         kLanCallAck},
    true},
   {"Early UPDATE of the called phone refused 491; the call connects",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                         {Dir::TunResp, "UPDATE", 491, "u1", 3, false, true, "Idle", 0, "", ""},
                         kTunnelCallOk,
                         kTunnelCallAck},
    true},
   {"Early UPDATE of the calling PBX refused 488 by the phone; the call connects",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "tu", 3, true, true, "ROffer", 0, "", ""},
                         {Dir::LanResp, "UPDATE", 488, "tu", 3, false, true, "Idle", 0, "", ""},
                         kTunnelCallOk,
                         kTunnelCallAck},
    true},
   {"Early UPDATE of the called PBX refused 491 by the phone; a 200 without SDP connects",
    kLanCallAnsweredEarly +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "tu", 3, true, true, "ROffer", 0, "", ""},
                         {Dir::LanResp, "UPDATE", 491, "tu", 3, false, true, "Idle", 0, "", ""},
                         {Dir::TunResp, "INVITE", 200, "l1", 1, false, true, "Idle", 1, "", ""},
                         kLanCallAck},
    true},
   {"The calling phone's early UPDATE still open at the 200: answered after the ACK",
    kLanCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                         in(kLanCallOk, "LOffer"),
                         in(kLanCallAck, "LOffer"),
                         {Dir::TunResp, "UPDATE", 200, "u1", 3, true, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "UPDATE", 0, "u2", 4, true, true, "LOffer", 1, "", ""}},
    true},
   {"The called phone's early UPDATE still open at its own 200: answered after the ACK",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                         in(kTunnelCallOk, "LOffer"),
                         in(kTunnelCallAck, "LOffer"),
                         {Dir::TunResp, "UPDATE", 200, "u1", 3, true, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "UPDATE", 0, "tv", 4, true, true, "ROffer", 1, "", ""}},
    true},
   {"The calling PBX's early UPDATE still open at the phone's 200: answered after the ACK",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "tu", 3, true, true, "ROffer", 0, "", ""},
                         in(kTunnelCallOk, "ROffer"),
                         in(kTunnelCallAck, "ROffer"),
                         {Dir::LanResp, "UPDATE", 200, "tu", 3, true, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "UPDATE", 0, "tv", 4, true, true, "ROffer", 1, "", ""}},
    true},
   {"The called PBX's early UPDATE still open at its own 200: answered after the ACK",
    kLanCallAnsweredEarly +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "tu", 3, true, true, "ROffer", 0, "", ""},
                         in(kLanCallOk, "ROffer"),
                         in(kLanCallAck, "ROffer"),
                         {Dir::LanResp, "UPDATE", 200, "tu", 3, true, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "UPDATE", 0, "u2", 4, true, true, "LOffer", 1, "", ""}},
    true},
   {"An INVITE while the call's INVITE still rings is refused 491, though no offer is open",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l5", 5, true, false, "Idle", 0, "491", ""},
                         kTunnelCallOk,
                         kTunnelCallAck},
    true},
   // An INVITE whose exchange completed early still waits for its ACK after
   // its 200: a re-INVITE from the other side meanwhile is refused, as it is
   // while any INVITE is in progress, and the ACK goes through.
   {"The PBX's re-INVITE before the phone's ACK of an early-answered call",
    kLanCallAnsweredEarly +
       std::vector<Step>{kLanCallOk,
                         {Dir::TunReq, "INVITE", 0, "t5", 2, true, false, "Idle", 1, "", "491"},
                         kLanCallAck},
    true},
   {"The phone's re-INVITE before the PBX's ACK of an early-answered call",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{kTunnelCallOk,
                         {Dir::LanReq, "INVITE", 0, "l5", 2, true, false, "Idle", 1, "491", ""},
                         kTunnelCallAck},
    true},
   {"An early UPDATE's answer leaves the ringing call to be cancelled",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "tu", 3, true, true, "ROffer", 0, "", ""},
                         {Dir::LanResp, "UPDATE", 200, "tu", 3, true, true, "Idle", 0, "", ""},
                         {Dir::TunReq, "CANCEL", 0, "t1", 1, false, true, "Idle", 0, "", ""},
                         {Dir::LanResp, "INVITE", 487, "t1", 1, false, true, "Terminated", 0, "", ""}},
    false},
   // A PRACK's 2xx whose SDP answers nothing goes on from either side: its
   // sender's transaction, and with it the call, would fail without it.
   {"The tunnel's 200 to the phone's PRACK with SDP it did not ask for",
    std::vector<Step>(kLanCallAnsweredEarly.begin(), kLanCallAnsweredEarly.begin() + 3) +
       std::vector<Step>{
                         {Dir::TunResp, "PRACK", 200, "p1", 2, true, true, "Idle", 0, "", ""},
                         kLanCallOk, kLanCallAck},
    true},
   {"The phone's 200 to the tunnel's PRACK with SDP it did not ask for",
    std::vector<Step>(kTunnelCallAnsweredEarly.begin(), kTunnelCallAnsweredEarly.begin() + 3) +
       std::vector<Step>{
                         {Dir::LanResp, "PRACK", 200, "tp", 2, true, true, "Idle", 0, "", ""},
                         kTunnelCallOk, kTunnelCallAck},
    true},
   // A dialog may have a PRACK and an UPDATE open at once: each answer is
   // taken for its own request.
   {"The calling phone's PRACK while its early UPDATE waits: both answers cross",
    kLanCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                         {Dir::TunResp, "INVITE", 180, "l1", 1, false, true, "LOffer", 0, "", "", true},
                         {Dir::LanReq, "PRACK", 0, "p2", 4, false, true, "LOffer", 0, "", ""},
                         {Dir::TunResp, "UPDATE", 200, "u1", 3, true, true, "Idle", 0, "", ""},
                         {Dir::TunResp, "PRACK", 200, "p2", 4, false, true, "Idle", 0, "", ""},
                         kLanCallOk,
                         kLanCallAck},
    true},
   {"The calling PBX's UPDATE while its PRACK waits: both answers cross",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::LanResp, "INVITE", 180, "t1", 1, false, true, "Idle", 0, "", "", true},
                         {Dir::TunReq, "PRACK", 0, "tp2", 4, false, true, "Idle", 0, "", ""},
                         {Dir::TunReq, "UPDATE", 0, "tu", 5, true, true, "ROffer", 0, "", ""},
                         {Dir::LanResp, "PRACK", 200, "tp2", 4, false, true, "ROffer", 0, "", ""},
                         {Dir::LanResp, "UPDATE", 200, "tu", 5, true, true, "Idle", 0, "", ""},
                         kTunnelCallOk,
                         kTunnelCallAck},
    true},
   // The phone may give up its own re-INVITE: the call goes on as it was.
   {"The phone's CANCEL of its re-INVITE keeps the call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::LanReq, "CANCEL", 0, "l3", 2, false, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "CANCEL", 200, "l3", 2, false, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "INVITE", 487, "l3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "INVITE", 0, "l4", 3, true, true, "LOffer", 1, "", ""}},
    true},
   {"The phone's CANCEL crossing the 200 of its re-INVITE keeps the call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "INVITE", 200, "l3", 2, true, true, "RAnswer", 1, "", ""},
                         {Dir::LanReq, "CANCEL", 0, "l3", 2, false, true, "RAnswer", 1, "", ""},
                         {Dir::TunResp, "CANCEL", 200, "l3", 2, false, true, "RAnswer", 1, "", ""},
                         {Dir::LanReq, "ACK", 0, "l5", 2, false, true, "Idle", 1, "", ""}},
    true},
   // SDP that answers nothing open goes on from either side, unlearnt: the
   // call would be lost with the message. The next offer is taken.
   {"The phone's ACK repeats the SDP of the tunnel's 200 that answered it",
    std::vector<Step>(kLanCallEstablished.begin(), kLanCallEstablished.begin() + 3) +
       std::vector<Step>{{Dir::LanReq, "ACK", 0, "l2", 1, true, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "UPDATE", 0, "l4", 2, true, true, "LOffer", 1, "", ""}},
    true},
   {"The tunnel's ACK repeats the SDP of the phone's 200 that answered it",
    std::vector<Step>(kTunnelCallEstablished.begin(), kTunnelCallEstablished.begin() + 3) +
       std::vector<Step>{{Dir::TunReq, "ACK", 0, "t2", 1, true, true, "Idle", 1, "", ""},
                         {Dir::LanResp, "INVITE", 200, "t1", 1, true, false, "Idle", 1, "ACK", ""},
                         {Dir::TunReq, "UPDATE", 0, "t4", 2, true, true, "ROffer", 1, "", ""}},
    true},
   {"The tunnel's 200 with SDP to the phone's UPDATE without SDP",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "l4", 2, false, true, "Idle", 1, "", ""},
                         {Dir::TunResp, "UPDATE", 200, "l4", 2, true, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "UPDATE", 0, "l5", 3, true, true, "LOffer", 1, "", ""}},
    true},
   {"The phone's 200 with SDP to the tunnel's UPDATE without SDP",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "t4", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanResp, "UPDATE", 200, "t4", 2, true, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "UPDATE", 0, "t5", 3, true, true, "ROffer", 1, "", ""}},
    true},
};

class CallSessionSequenceTest : public ::testing::TestWithParam<Sequence>
{
};

// Plays `steps` on the call (the session made by the first one, unless
// given), each checked against what the step expects.
void expectSteps(CallTestHost& host, const CallMessages& call, std::shared_ptr<CallSession>& session,
                 const std::vector<Step>& steps)
{
   std::size_t lanSent = host.lanKinds().size(), tunnelSent = host.tunnelKinds().size();
   int n = 0;
   for (const Step& s : steps)
   {
      SCOPED_TRACE("step " + std::to_string(++n));
      auto m = build(call, s);
      ASSERT_TRUE(m);
      if (!session)
      {
         session = host.registry.getCallSession(*m);
         ASSERT_TRUE(session);
      }
      EXPECT_EQ(pass(*session, s, *m), s.passes);
      EXPECT_STREQ(CallSession::stateName(session->state()), s.state);
      if (s.negotiated >= 0)
      {
         EXPECT_EQ(session->isNegotiated(), s.negotiated == 1);
      }
      // The PBX's SDP reaches the phone pointing at the bridge, whether the
      // call learnt from it or not.
      const sip::SdpContents* sdp = m->hasBody() ? m->getSdp() : nullptr;
      if (s.passes && sdp && (s.dir == Dir::TunReq || s.dir == Dir::TunResp) && sdp->session().connection)
      {
         EXPECT_EQ(sdp->session().connection->address, "127.0.0.1");
      }

      auto lan = host.lanKinds();
      auto tun = host.tunnelKinds();
      std::string newLan = lan.size() > lanSent ? lan.back() : "";
      std::string newTun = tun.size() > tunnelSent ? tun.back() : "";
      EXPECT_LE(lan.size(), lanSent + 1);
      EXPECT_LE(tun.size(), tunnelSent + 1);
      EXPECT_EQ(newLan, s.toLan);
      EXPECT_EQ(newTun, s.toTunnel);
      lanSent = lan.size();
      tunnelSent = tun.size();
   }
}

TEST_P(CallSessionSequenceTest, FollowsTheOfferAnswerExchange)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   const Sequence& seq = GetParam();

   std::shared_ptr<CallSession> session;
   expectSteps(host, call, session, seq.steps);
   EXPECT_EQ(host.registry.findCallSession(call.callId) != nullptr, seq.inRegistryAtEnd);
   if (!seq.inRegistryAtEnd)
   {
      EXPECT_EQ(host.registry.size(), 0u);
   }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallSessionSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return "seq" + std::to_string(info.index); });

// A CANCEL changes nothing by itself: the final response of the request it
// names decides. A refusal of the call's INVITE ends the call; a 2xx that
// crossed the CANCEL makes an answered call; a re-INVITE or an UPDATE, and
// the call with it, is never ended by its CANCEL.
const std::vector<Sequence> kCancelSequences = {
   {"The tunnel's 200 crossing the phone's CANCEL makes an answered call",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 180, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::LanReq, "CANCEL", 0, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "CANCEL", 200, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's 200 crossing the tunnel's CANCEL makes an answered call",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 180, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "CANCEL", 200, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's 200 as its first answer sends the held CANCEL and makes an answered call",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t1", 1, false, false, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "CANCEL", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's CANCEL of its re-INVITE after the tunnel's 491 keeps the call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "INVITE", 491, "l3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "CANCEL", 0, "l3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::TunResp, "CANCEL", 481, "l3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "INVITE", 0, "l4", 3, true, true, "LOffer", 1, "", ""}},
    true},
   {"The tunnel's CANCEL of its re-INVITE after the phone's 488 keeps the call",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "INVITE", 0, "t3", 2, true, true, "ROffer", 1, "", ""},
                         {Dir::LanResp, "INVITE", 488, "t3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "CANCEL", 0, "t3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanResp, "CANCEL", 481, "t3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "INVITE", 0, "t4", 3, true, true, "ROffer", 1, "", ""}},
    true},
   {"The tunnel's CANCEL crossing the phone's 200 to its re-INVITE keeps the call",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "INVITE", 0, "t3", 2, true, true, "ROffer", 1, "", ""},
                         {Dir::LanResp, "INVITE", 200, "t3", 2, true, true, "LAnswer", 1, "", ""},
                         {Dir::TunReq, "CANCEL", 0, "t3", 2, false, true, "LAnswer", 1, "", ""},
                         {Dir::LanResp, "CANCEL", 200, "t3", 2, false, true, "LAnswer", 1, "", ""},
                         {Dir::TunReq, "ACK", 0, "t5", 2, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's CANCEL of its UPDATE changes nothing",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::LanReq, "CANCEL", 0, "u1", 2, false, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "CANCEL", 200, "u1", 2, false, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "UPDATE", 200, "u1", 2, true, true, "Idle", 1, "", ""}},
    true},
   {"The tunnel's CANCEL of its early UPDATE changes nothing; the call connects",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "tu", 3, true, true, "ROffer", 0, "", ""},
                         {Dir::TunReq, "CANCEL", 0, "tu", 3, false, true, "ROffer", 0, "", ""},
                         {Dir::LanResp, "CANCEL", 200, "tu", 3, false, true, "ROffer", 0, "", ""},
                         {Dir::LanResp, "UPDATE", 200, "tu", 3, true, true, "Idle", 0, "", ""},
                         kTunnelCallOk,
                         kTunnelCallAck},
    true},
   // A silent outage: the re-INVITE is answered 503 when the loss is noticed,
   // and then the phone's CANCEL of it is relayed again.
   {"The phone's CANCEL of its re-INVITE lost in an outage keeps the call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::LanLost, "INVITE", 0, "l3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "CANCEL", 0, "l3", 2, false, true, "Idle", 1, "", ""},
                         {Dir::LanReq, "INVITE", 0, "l4", 3, true, true, "LOffer", 1, "", ""}},
    true},
   // A side that restarted while the call rang answers the CANCEL 481: it no
   // longer knows the INVITE, which nobody will ever answer now. The bridge
   // refuses it 487 in that side's place, and the call ends as a refusal
   // ends it.
   {"The phone's CANCEL answered 481 by a PBX that forgot the call: the phone gets 487",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 180, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::LanReq, "CANCEL", 0, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "CANCEL", 481, "l1", 1, false, true, "Terminated", 0, "487", ""}},
    false},
   {"The PBX's CANCEL answered 481 by a phone that forgot the call: the PBX gets 487",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 180, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "CANCEL", 481, "t1", 1, false, true, "Terminated", 0, "", "487"}},
    false},
   // Once a 2xx has ended the INVITE's transaction, 481 is what a CANCEL
   // crossing it gets (RFC 3261 9.2): the call is answered all the same.
   {"The tunnel's 200 crossing the phone's CANCEL, and the CANCEL's 481 after it",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 180, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::LanReq, "CANCEL", 0, "l1", 1, false, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", ""},
     {Dir::TunResp, "CANCEL", 481, "l1", 1, false, true, "RAnswer", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's 200 crossing the tunnel's CANCEL, and the CANCEL's 481 after it",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 180, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t1", 1, false, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "", ""},
     {Dir::LanResp, "CANCEL", 481, "t1", 1, false, true, "LAnswer", 1, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""}},
    true},
};

INSTANTIATE_TEST_SUITE_P(Cancels, CallSessionSequenceTest, ::testing::ValuesIn(kCancelSequences),
                         [](const auto& info) { return "cancel" + std::to_string(info.index); });

// Whether the call is answered follows its INVITE only: an offer refused or
// withdrawn after the INVITE's 200, or a provisional answer to a re-INVITE,
// leaves it answered, so that the bridge ends it with a BYE on both legs.
const std::vector<Sequence> kAnsweredSequences = {
   {"The phone's early UPDATE refused after the 200 and ACK crossed",
    kLanCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                         in(kLanCallOk, "LOffer"),
                         in(kLanCallAck, "LOffer"),
                         {Dir::TunResp, "UPDATE", 491, "u1", 3, false, true, "Idle", 1, "", ""}},
    true},
   {"The PBX's early UPDATE refused after the 200 and ACK crossed",
    kTunnelCallAnsweredEarly +
       std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "tu", 3, true, true, "ROffer", 0, "", ""},
                         in(kTunnelCallOk, "ROffer"),
                         in(kTunnelCallAck, "ROffer"),
                         {Dir::LanResp, "UPDATE", 488, "tu", 3, false, true, "Idle", 1, "", ""}},
    true},
   {"The phone's early UPDATE lost in an outage after the 200 and ACK crossed",
    kLanCallAnsweredEarly +
       std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                         in(kLanCallOk, "LOffer"),
                         in(kLanCallAck, "LOffer"),
                         {Dir::LanLost, "UPDATE", 0, "u1", 3, false, true, "Idle", 1, "", ""}},
    true},
   {"A 183 with SDP to the phone's re-INVITE, then its refusal",
    kLanCallEstablished +
       std::vector<Step>{{Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "INVITE", 183, "l3", 2, true, true, "RAnswer", 1, "", ""},
                         {Dir::TunResp, "INVITE", 488, "l3", 2, false, true, "Idle", 1, "", ""}},
    true},
   {"A 183 with SDP to the PBX's re-INVITE",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "INVITE", 0, "t3", 2, true, true, "ROffer", 1, "", ""},
                         {Dir::LanResp, "INVITE", 183, "t3", 2, true, true, "LAnswer", 1, "", ""}},
    true},
};

INSTANTIATE_TEST_SUITE_P(Answered, CallSessionSequenceTest, ::testing::ValuesIn(kAnsweredSequences),
                         [](const auto& info) { return "answered" + std::to_string(info.index); });

// A peer that leaves its answer in an unreliable 18x and sends its 2xx
// without SDP (RFC 3261 13.2.1 puts the answer in the 2xx) has still
// answered the call: the bridge ends it with a BYE, and the PBX's CANCEL of
// a later re-INVITE is the one of an answered call.
const std::vector<Sequence> kAnsweredWithoutSdpSequences = {
   {"The tunnel's 200 without SDP after its unreliable 183 with the answer",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "RAnswer", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, false, true, "RAnswer", 1, "", ""},
     {Dir::LanReq, "ACK", 0, "l2", 1, false, true, "Idle", 1, "", ""},
     {Dir::LanReq, "UPDATE", 0, "l4", 2, true, true, "LOffer", 1, "", ""}},
    true},
   {"The phone's 200 without SDP after its unreliable 183 with the answer",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 183, "t1", 1, true, true, "LAnswer", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, false, true, "LAnswer", 1, "", ""},
     {Dir::TunReq, "ACK", 0, "t2", 1, false, true, "Idle", 1, "", ""},
     {Dir::TunReq, "INVITE", 0, "t3", 2, true, true, "ROffer", 1, "", ""},
     {Dir::TunReq, "CANCEL", 0, "t3", 2, false, false, "ROffer", 1, "", ""}},
    true},
};

INSTANTIATE_TEST_SUITE_P(AnsweredWithoutSdp, CallSessionSequenceTest,
                         ::testing::ValuesIn(kAnsweredWithoutSdpSequences),
                         [](const auto& info) { return "answeredNoSdp" + std::to_string(info.index); });

// Once the INVITE's 2xx has fixed the call's dialog, a PBX's BYE naming
// another one (a forked early dialog whose own 2xx was never acknowledged)
// ends nothing: it reaches the phone, which knows no such dialog, and the
// phone's answer goes back without ending the call either.
const std::vector<Sequence> kOtherDialogSequences = {
   {"The PBX's BYE of another dialog of the phone's call",
    kLanCallEstablished +
       std::vector<Step>{{Dir::TunReq, "BYE", 0, "tb", 1, false, true, "Idle", 1, "", "", false, "tagB"},
                         {Dir::TunReq, "BYE", 0, "tb", 1, false, false, "Idle", 1, "", "", false, "tagB"},
                         {Dir::LanResp, "BYE", 481, "tb", 1, false, true, "Idle", 1, "", "", false, "tagB"},
                         {Dir::LanReq, "UPDATE", 0, "l4", 2, true, true, "LOffer", 1, "", ""},
                         {Dir::TunResp, "UPDATE", 200, "l4", 2, true, true, "Idle", 1, "", ""},
                         {Dir::TunReq, "BYE", 0, "t7", 5, false, true, "Terminated", 1, "", ""}},
    false},
   {"The PBX's BYE with a tag of no dialog of the PBX's call",
    kTunnelCallEstablished +
       std::vector<Step>{{Dir::TunReq, "BYE", 0, "tb", 2, false, true, "Idle", 1, "", "", false, "tagB"},
                         {Dir::LanResp, "BYE", 481, "tb", 2, false, true, "Idle", 1, "", "", false, "tagB"},
                         {Dir::TunReq, "UPDATE", 0, "t4", 3, true, true, "ROffer", 1, "", ""}},
    true},
};

INSTANTIATE_TEST_SUITE_P(OtherDialog, CallSessionSequenceTest, ::testing::ValuesIn(kOtherDialogSequences),
                         [](const auto& info) { return "otherDialog" + std::to_string(info.index); });

// The refusals carry the right answer and log the state they found.
TEST(CallSessionTest, OfferDuringExchangeIsAnswered491WithItsReason)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   auto invite = call.request(false, "INVITE", "t1", 1, kTunSdp);
   auto session = host.registry.getCallSession(*invite);
   ASSERT_TRUE(session->processTunnelRequest(*invite));

   auto glare = call.request(true, "INVITE", "l1", 1, kLanSdp);
   EXPECT_FALSE(session->processLocalRequest(*glare));
   ASSERT_EQ(host.toLan.size(), 1u);
   EXPECT_EQ(host.toLan[0]->statusCode(), 491);
   EXPECT_EQ(host.toLan[0]->reason(), "SDP negotiation in progress");
   EXPECT_EQ(host.toLan[0]->getTransactionId(), glare->getTransactionId());
   EXPECT_TRUE(log.has(" Current Offer/Answer state is ROffer; expected - Idle"));
}

// The phone's CANCEL of its ringing INVITE: the server transaction is
// abandoned in time, and the call with its media ends at the INVITE's
// refusal, since a 200 may still cross the CANCEL and its call needs the
// media. With the tunnel down nothing will answer the INVITE: the CANCEL
// ends the call at once, and the drop-later list speaks for it.
TEST(CallSessionTest, LanCancelOfTheRingingInvite)
{
   for (const bool tunnelUp : {true, false})
   {
      SCOPED_TRACE(tunnelUp ? "tunnel up" : "tunnel down");
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      auto invite = call.request(true, "INVITE", "l1", 1, kLanSdp);
      auto session = host.registry.getCallSession(*invite);
      ASSERT_TRUE(session->processLocalRequest(*invite));
      ASSERT_TRUE(session->processTunnelResponse(*call.response(false, 180, "INVITE", "l1", 1)));
      EXPECT_EQ(host.media.sessionCount(), 1u);

      host.connected = tunnelUp;
      EXPECT_TRUE(session->processLocalRequest(*call.request(true, "CANCEL", "l1", 1)));
      ASSERT_EQ(host.abandoned.size(), 1u);
      EXPECT_EQ(host.abandoned[0], invite->getTransactionId());
      EXPECT_EQ(session->hasEnded(), !tunnelUp);
      if (tunnelUp)
      {
         EXPECT_FALSE(log.has(" Call session ended"));
         EXPECT_EQ(host.media.sessionCount(), 1u);
         EXPECT_TRUE(session->processTunnelResponse(*call.response(false, 487, "INVITE", "l1", 1)));
      }
      EXPECT_TRUE(log.has(call.callId + " Call session ended: by local"));
      EXPECT_FALSE(host.registry.findCallSession(call.callId));
      // Ending released the media the phone's offer had registered.
      EXPECT_EQ(host.media.sessionCount(), 0u);
      EXPECT_TRUE(session->mediaConnections.empty());
   }
}

// An ACK repeated for a 200 that crossed the first ACK (the phone answers
// every copy of the 200 it gets) is ordinary traffic: absorbed without an
// error line, and the next INVITE's own ACK still goes through.
TEST(CallSessionTest, RepeatedAckIsAbsorbedQuietly)
{
   const struct
   {
      const char* name;
      std::vector<Step> steps;
   } rows[] = {
      {"the phone's ACK again",
       kLanCallEstablished +
          std::vector<Step>{{Dir::LanReq, "ACK", 0, "l6", 1, false, false, "Idle", 1, "", ""},
                            {Dir::LanReq, "ACK", 0, "l7", 1, true, false, "Idle", 1, "", ""},
                            {Dir::LanReq, "INVITE", 0, "l3", 2, true, true, "LOffer", 1, "", ""},
                            {Dir::LanReq, "ACK", 0, "l8", 1, false, false, "LOffer", 1, "", ""},
                            {Dir::TunResp, "INVITE", 200, "l3", 2, true, true, "RAnswer", 1, "", ""},
                            {Dir::LanReq, "ACK", 0, "l9", 2, false, true, "Idle", 1, "", ""}}},
      {"the PBX's ACK again",
       kTunnelCallEstablished +
          std::vector<Step>{{Dir::TunReq, "ACK", 0, "t6", 1, false, false, "Idle", 1, "", ""},
                            {Dir::TunReq, "INVITE", 0, "t3", 2, true, true, "ROffer", 1, "", ""},
                            {Dir::TunReq, "ACK", 0, "t7", 1, false, false, "ROffer", 1, "", ""},
                            {Dir::LanResp, "INVITE", 200, "t3", 2, true, true, "LAnswer", 1, "", ""},
                            {Dir::TunReq, "ACK", 0, "t8", 2, false, true, "Idle", 1, "", ""}}},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      std::shared_ptr<CallSession> session;
      expectSteps(host, call, session, row.steps);
      for (const auto& line : log.lines())
         EXPECT_GT(line.level, log::kErr) << line.text;
      EXPECT_TRUE(host.registry.findCallSession(call.callId));
   }
}

TEST(CallSessionTest, PostponedCancelIsSentAsReceivedAndLoggedAsPostponed)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   auto invite = call.request(false, "INVITE", "t1", 1, kTunSdp);
   auto session = host.registry.getCallSession(*invite);
   ASSERT_TRUE(session->processTunnelRequest(*invite));
   auto cancel = call.request(false, "CANCEL", "t1", 1);
   ASSERT_FALSE(session->processTunnelRequest(*cancel));
   EXPECT_TRUE(session->hasPostponedCancel());
   EXPECT_TRUE(log.has("Got CANCEL before provisional has been received (postpone): local tag = "));

   ASSERT_FALSE(session->processLocalResponse(*call.response(true, 180, "INVITE", "t1", 1)));
   ASSERT_EQ(host.toLan.size(), 1u);
   EXPECT_EQ(host.toLan[0]->encode(), cancel->encode());
   EXPECT_FALSE(session->hasPostponedCancel());
   EXPECT_TRUE(session->processLocalResponse(*call.response(true, 487, "INVITE", "t1", 1)));
   EXPECT_TRUE(log.has(" Call session ended: cancelled by remote (postponed)"));
}

TEST(CallSessionTest, MalformedSdpFromTheTunnelThrowsBeforeTheStateChanges)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   auto invite = call.request(false, "INVITE", "t1", 1, "v=0\r\nm=audio x RTP/AVP 0\r\n");
   auto session = host.registry.getCallSession(*invite);
   EXPECT_ANY_THROW(session->processTunnelRequest(*invite));
   EXPECT_STREQ(CallSession::stateName(session->state()), "Idle");
}

TEST(CallSessionTest, CstaSessionMovesStateButIsNotAnActiveCall)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   const auto before = CallSession::activeCalls();
   auto invite = CallMessages::cstaInvite("csta-1");
   auto session = host.registry.getCallSession(*invite);
   ASSERT_TRUE(session);
   EXPECT_TRUE(session->isCsta);
   EXPECT_EQ(CallSession::activeCalls(), before);
   EXPECT_TRUE(session->processLocalRequest(*invite));
   EXPECT_STREQ(CallSession::stateName(session->state()), "LOffer");
   EXPECT_TRUE(log.has("csta-1 NEW CSTA 100 -> 200 (1 SIP sessions active, "));
}

// A LAN request that the PBX will never answer (refused before the tunnel,
// or its server transaction ended unanswered): a call it made ends; a call
// that was already there lives on and can take the next offer.
TEST(CallSessionTest, LanRequestThePbxNeverAnswers)
{
   auto with = [](std::vector<Step> steps, const Step& more) {
      steps.push_back(more);
      return steps;
   };
   const Step reInvite = {Dir::LanReq, "INVITE", 0, "l5", 2, true, true, "LOffer", 1, "", ""};
   const struct
   {
      const char* name;
      std::vector<Step> steps;
      const char* failedTid;
      bool removed;
      const char* state;
   } rows[] = {
      {"the INVITE that made the call", {kLanCallEstablished[0]}, "l1", true, "Terminated"},
      {"the UPDATE that made the call",
       {{Dir::LanReq, "UPDATE", 0, "u1", 1, true, true, "LOffer", 0, "", ""}},
       "u1",
       true,
       "Terminated"},
      {"a re-INVITE in an established call", with(kLanCallEstablished, reInvite), "l5", false, "Idle"},
      {"a re-INVITE with an early answer",
       with(with(kLanCallEstablished, reInvite), {Dir::TunResp, "INVITE", 183, "l5", 2, true, true, "RAnswer", 0, "", ""}),
       "l5",
       false,
       "Idle"},
      {"the INVITE of an established call", kLanCallEstablished, "l1", false, "Idle"},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      std::shared_ptr<CallSession> session;
      for (const Step& step : row.steps)
      {
         auto m = build(call, step);
         ASSERT_TRUE(m);
         if (!session)
            session = host.registry.getCallSession(*m);
         ASSERT_TRUE(session);
         bool passes = step.dir == Dir::LanReq ? session->processLocalRequest(*m)
                                               : session->processTunnelResponse(*m);
         ASSERT_TRUE(passes);
      }

      session->localRequestFailed(row.failedTid, "Failed INVITE");
      EXPECT_EQ(host.registry.findCallSession(call.callId) == nullptr, row.removed);
      EXPECT_STREQ(CallSession::stateName(session->state()), row.state);
      EXPECT_EQ(log.has(" Call session ended: Failed INVITE"), row.removed);
      if (!row.removed)
      {
         // Not stuck in the failed exchange: the next offer goes through.
         EXPECT_TRUE(session->processLocalRequest(*call.request(true, "INVITE", "l9", 9, kLanSdp)));
         EXPECT_TRUE(host.lanKinds().empty());
      }
   }
}

// Tunnel SDP that answers nothing open (the INVITE's 200 while an early
// UPDATE waits for its answer or after one was answered, a PRACK's 200 to a
// PRACK that offered nothing) reaches the phone with the bridge's address
// and port, and the far side's endpoint stays the one agreed.
TEST(CallSessionTest, TunnelSdpThatAnswersNothingIsReaddressedNotLearnt)
{
   const std::string stray = test::sdp("10.9.9.8", 30100);
   const struct
   {
      const char* name;
      std::vector<Step> before;
      const char* method;
      const char* branch;
      unsigned cseq;
      const char* state;
   } rows[] = {
      {"the INVITE's 200 with the phone's UPDATE open",
       kLanCallAnsweredEarly +
          std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""}},
       "INVITE", "l1", 1, "LOffer"},
      {"the INVITE's 200 repeating the 183 after the phone's UPDATE was answered",
       kLanCallAnsweredEarly +
          std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                            {Dir::TunResp, "UPDATE", 200, "u1", 3, true, true, "Idle", 0, "", ""}},
       "INVITE", "l1", 1, "Idle"},
      {"a PRACK's 200",
       std::vector<Step>(kLanCallAnsweredEarly.begin(), kLanCallAnsweredEarly.begin() + 3), "PRACK",
       "p1", 2, "Idle"},
      {"an UPDATE's 200 to the phone's UPDATE without an offer",
       kLanCallEstablished +
          std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "l4", 2, false, true, "Idle", 1, "", ""}},
       "UPDATE", "l4", 2, "Idle"},
   };
   std::uint32_t farAddr = 0;
   ASSERT_TRUE(parseIpv4("10.9.9.9", farAddr));
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      auto session = play(host, call, row.before);
      ASSERT_TRUE(session);
      const auto audio = session->mediaConnections.at(0);

      auto ok = call.response(false, 200, row.method, row.branch, row.cseq, stray);
      EXPECT_TRUE(session->processTunnelResponse(*ok));
      EXPECT_STREQ(CallSession::stateName(session->state()), row.state);
      const auto* sdp = ok->getSdp();
      ASSERT_TRUE(sdp);
      EXPECT_EQ(sdp->session().connection->address, "127.0.0.1");
      EXPECT_EQ(sdp->session().media.at(0).port, host.rtpPortOf(*audio));
      EXPECT_EQ(audio->remoteAddr.load(), farAddr);
      EXPECT_EQ(audio->remoteRtpPort.load(), netPort(30000));
   }
}

// The phone's SDP that answers nothing open still goes on to the PBX, and
// like the phone's SDP the call learns from, without the ICE attributes of
// the media the bridge relays: the PBX would check candidates no one there
// can reach.
TEST(CallSessionTest, PhoneSdpPassedUnlearntLosesItsIce)
{
   const std::string iceSdp = test::sdp("127.0.0.1", 4000, 0, false,
                                        "a=ice-ufrag:F7gI\r\na=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n"
                                        "a=candidate:1 1 UDP 2130706431 127.0.0.1 4000 typ host\r\n");
   const std::vector<Step> answeredEarly(kTunnelCallAnsweredEarly.begin(), kTunnelCallAnsweredEarly.begin() + 3);
   const struct
   {
      const char* name;
      std::vector<Step> before;
      const char* method;
      const char* branch;
      unsigned cseq;
   } rows[] = {
      {"the INVITE's 200 with the phone's UPDATE open",
       kTunnelCallAnsweredEarly +
          std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""}},
       "INVITE", "t1", 1},
      {"a PRACK's 200", answeredEarly, "PRACK", "tp", 2},
      {"an UPDATE's 200 to an UPDATE without an offer",
       kTunnelCallEstablished +
          std::vector<Step>{{Dir::TunReq, "UPDATE", 0, "t5", 2, false, true, "Idle", 1, "", ""}},
       "UPDATE", "t5", 2},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      auto session = play(host, call, row.before);
      ASSERT_TRUE(session);

      auto ok = call.response(true, 200, row.method, row.branch, row.cseq, iceSdp);
      EXPECT_TRUE(session->processLocalResponse(*ok));
      const std::string body = ok->body();
      EXPECT_EQ(body.find("a=ice-"), std::string::npos) << body;
      EXPECT_EQ(body.find("a=candidate"), std::string::npos) << body;
      EXPECT_NE(body.find("m=audio 4000 "), std::string::npos) << body;
   }
}

// An ACK that repeats the SDP of the 200 that already answered goes on,
// and the call keeps the endpoints agreed: the phone's ACK as the phone
// wrote it, the tunnel's pointed at the bridge like any of the PBX's SDP.
TEST(CallSessionTest, AckSdpThatAnswersNothingGoesOnUnlearnt)
{
   const struct
   {
      const char* name;
      bool fromLan;
      const char* warning;
   } rows[] = {
      {"the phone's ACK", true, " Local ACK with SDP is ignored: Offer/Answer state is RAnswer"},
      {"the tunnel's ACK", false, " Tunnel ACK with SDP is ignored: Offer/Answer state is LAnswer"},
   };
   std::uint32_t farAddr = 0;
   ASSERT_TRUE(parseIpv4("10.9.9.9", farAddr));
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      const auto& established = row.fromLan ? kLanCallEstablished : kTunnelCallEstablished;
      auto session = play(host, call, std::vector<Step>(established.begin(), established.begin() + 3));
      ASSERT_TRUE(session);
      const auto audio = session->mediaConnections.at(0);

      const std::string stray = row.fromLan ? test::sdp("127.0.0.1", 4100) : test::sdp("10.9.9.8", 30100);
      auto ack = call.request(row.fromLan, "ACK", row.fromLan ? "l2" : "t2", 1, stray);
      EXPECT_TRUE(row.fromLan ? session->processLocalRequest(*ack) : session->processTunnelRequest(*ack));
      EXPECT_TRUE(log.has(row.warning));
      EXPECT_EQ(audio->localRtpPort.load(), netPort(4000));
      EXPECT_EQ(audio->remoteAddr.load(), farAddr);
      EXPECT_EQ(audio->remoteRtpPort.load(), netPort(30000));
      const auto* sdp = ack->getSdp();
      ASSERT_TRUE(sdp);
      if (row.fromLan)
         EXPECT_EQ(ack->body(), stray);
      else
      {
         EXPECT_EQ(sdp->session().connection->address, "127.0.0.1");
         EXPECT_EQ(sdp->session().media.at(0).port, host.rtpPortOf(*audio));
      }
   }
}

// The PBX forks the phone's call: two early dialogs, tags "tagA" and
// "tagB", answer in reliable 183s with far ends of their own (10.9.9.9:30000
// and 10.9.9.8:30100), and the phone acknowledges both.
const std::string kSdpB = test::sdp("10.9.9.8", 30100);
const std::vector<Step> kForkedInTwo = {
   {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "Idle", 0, "", "", true, "tagA"},
   {Dir::LanReq, "PRACK", 0, "p2", 2, false, true, "Idle", 0, "", "", false, "tagA"},
   {Dir::TunResp, "PRACK", 200, "p2", 2, false, true, "Idle", 0, "", "", false, "tagA"},
   {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "Idle", 0, "", "", true, "tagB", kSdpB.c_str()},
   {Dir::LanReq, "PRACK", 0, "p3", 3, false, true, "Idle", 0, "", "", false, "tagB"},
   {Dir::TunResp, "PRACK", 200, "p3", 3, false, true, "Idle", 0, "", "", false, "tagB"},
};

void forkInTwo(const CallMessages& call, CallSession& session)
{
   for (const Step& step : kForkedInTwo)
   {
      auto m = build(call, step);
      ASSERT_TRUE(m && pass(session, step, *m));
   }
}

// The 200 of one of the two early dialogs, with or without SDP, decides
// whose media the call keeps.
TEST(CallSessionTest, ForkedEarlyDialogsTheAnsweringOneKeepsItsMedia)
{
   const std::string sdpA = test::sdp("10.9.9.9", 30000);
   const struct
   {
      const char* name;
      const char* answeringTag;
      bool okWithSdp;
      const char* farIp;
      unsigned farPort;
   } rows[] = {
      {"the first dialog answers without SDP", "tagA", false, "10.9.9.9", 30000},
      {"the last dialog answers without SDP", "tagB", false, "10.9.9.8", 30100},
      {"the first dialog answers repeating its SDP", "tagA", true, "10.9.9.9", 30000},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      auto invite = call.request(true, "INVITE", "l1", 1, kLanSdp);
      auto session = host.registry.getCallSession(*invite);
      ASSERT_TRUE(session->processLocalRequest(*invite));
      forkInTwo(call, *session);
      call.pbxTag = row.answeringTag;
      auto ok = call.response(false, 200, "INVITE", "l1", 1, row.okWithSdp ? sdpA : "");
      ASSERT_TRUE(session->processTunnelResponse(*ok));
      ASSERT_TRUE(session->processLocalRequest(*call.request(true, "ACK", "l9", 1)));

      std::uint32_t farAddr = 0;
      ASSERT_TRUE(parseIpv4(row.farIp, farAddr));
      ASSERT_EQ(session->mediaConnections.size(), 1u);
      const auto audio = session->mediaConnections[0];
      EXPECT_EQ(audio->remoteAddr.load(), farAddr);
      EXPECT_EQ(audio->remoteRtpPort.load(), netPort(static_cast<std::uint16_t>(row.farPort)));
      EXPECT_EQ(audio->localRtpPort.load(), netPort(4000));
      EXPECT_TRUE(audio->socket.load());
      EXPECT_TRUE(session->isNegotiated());
   }
}

// An exchange belongs to the early dialog it was made in, and once the
// 200 of one dialog answers the call nothing from another one changes its
// media: an offer still open in the other dialog (the phone's UPDATE or
// PRACK, the PBX's UPDATE) is over, whatever answers it later; a dialog
// that answers the INVITE after another one re-offered starts from the
// INVITE's own offer; the PBX's offer in the other dialog after the 200 is
// refused 481 for the phone, which is in the answering dialog only.
const std::string kPhoneSdp2 = test::sdp("127.0.0.1", 4100);   // the phone's new offer
const std::string kSdpA2 = test::sdp("10.9.9.9", 30200);       // A's answer to it
const std::string kSdpB2 = test::sdp("10.9.9.8", 30200);       // B's answer to it
const std::string kSdpB3 = test::sdp("10.9.9.8", 30300);       // B's own new offer
const Step kForkOkA = {Dir::TunResp, "INVITE", 200, "l1", 1, false, true, "Idle", 1, "", "", false, "tagA"};
const Step kForkAckA = {Dir::LanReq, "ACK", 0, "l9", 1, false, true, "Idle", 1, "", "", false, "tagA"};
// Only B answers early, then the phone's UPDATE in B is answered.
const std::vector<Step> kOnlyBAnsweredAndReoffered = {
   {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "Idle", 0, "", "", true, "tagB", kSdpB.c_str()},
   {Dir::LanReq, "PRACK", 0, "p2", 2, false, true, "Idle", 0, "", "", false, "tagB"},
   {Dir::TunResp, "PRACK", 200, "p2", 2, false, true, "Idle", 0, "", "", false, "tagB"},
   {Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", "", false, "tagB", kPhoneSdp2.c_str()},
   {Dir::TunResp, "UPDATE", 200, "u1", 3, true, true, "Idle", 0, "", "", false, "tagB", kSdpB2.c_str()},
};
// Then A answers early too.
const std::vector<Step> kThenAAnswersEarly = {
   {Dir::TunResp, "INVITE", 183, "l1", 1, true, true, "Idle", 0, "", "", true, "tagA"},
   {Dir::LanReq, "PRACK", 0, "p4", 4, false, true, "Idle", 0, "", "", false, "tagA"},
   {Dir::TunResp, "PRACK", 200, "p4", 4, false, true, "Idle", 0, "", "", false, "tagA"},
};

TEST(CallSessionTest, ForkedCallEveryExchangeKeepsToItsOwnDialog)
{
   const struct
   {
      const char* name;
      std::vector<Step> steps;   // after the phone's INVITE
      const char* farIp;
      unsigned farPort;
      unsigned phonePort;
   } rows[] = {
      {"the phone's offer in the other dialog, refused after the 200 crossed it",
       kForkedInTwo +
          std::vector<Step>{
             {Dir::LanReq, "UPDATE", 0, "u1", 5, true, true, "LOffer", 0, "", "", false, "tagB", kPhoneSdp2.c_str()},
             kForkOkA,
             kForkAckA,
             {Dir::TunResp, "UPDATE", 481, "u1", 5, false, true, "Idle", 1, "", "", false, "tagB"}},
       "10.9.9.9", 30000, 4000},
      {"the phone's offer in the answering dialog, answered after the ACK",
       kForkedInTwo +
          std::vector<Step>{
             {Dir::LanReq, "UPDATE", 0, "u1", 5, true, true, "LOffer", 0, "", "", false, "tagA", kPhoneSdp2.c_str()},
             in(kForkOkA, "LOffer"),
             in(kForkAckA, "LOffer"),
             {Dir::TunResp, "UPDATE", 200, "u1", 5, true, true, "Idle", 1, "", "", false, "tagA", kSdpA2.c_str()}},
       "10.9.9.9", 30200, 4100},
      {"the phone's offer in the answering dialog, refused after the ACK",
       kForkedInTwo +
          std::vector<Step>{
             {Dir::LanReq, "UPDATE", 0, "u1", 5, true, true, "LOffer", 0, "", "", false, "tagA", kPhoneSdp2.c_str()},
             in(kForkOkA, "LOffer"),
             in(kForkAckA, "LOffer"),
             {Dir::TunResp, "UPDATE", 488, "u1", 5, false, true, "Idle", 1, "", "", false, "tagA"}},
       "10.9.9.9", 30000, 4000},
      {"the phone's offer in the other dialog, answered after the 200 crossed it",
       kForkedInTwo +
          std::vector<Step>{
             {Dir::LanReq, "UPDATE", 0, "u1", 5, true, true, "LOffer", 0, "", "", false, "tagB", kPhoneSdp2.c_str()},
             kForkOkA,
             kForkAckA,
             {Dir::TunResp, "UPDATE", 200, "u1", 5, true, true, "Idle", 1, "", "", false, "tagB", kSdpB2.c_str()}},
       "10.9.9.9", 30000, 4000},
      {"the phone's offer in a PRACK of the other dialog, answered after the 200 crossed it",
       kForkedInTwo +
          std::vector<Step>{
             {Dir::TunResp, "INVITE", 180, "l1", 1, false, true, "Idle", 0, "", "", true, "tagB"},
             {Dir::LanReq, "PRACK", 0, "p4", 4, true, true, "LOffer", 0, "", "", false, "tagB", kPhoneSdp2.c_str()},
             kForkOkA,
             kForkAckA,
             {Dir::TunResp, "PRACK", 200, "p4", 4, true, true, "Idle", 1, "", "", false, "tagB", kSdpB2.c_str()}},
       "10.9.9.9", 30000, 4000},
      {"the PBX's offer in the other dialog, answered by the phone after the 200 crossed it",
       kForkedInTwo +
          std::vector<Step>{
             {Dir::TunReq, "UPDATE", 0, "tu", 2, true, true, "ROffer", 0, "", "", false, "tagB", kSdpB3.c_str()},
             kForkOkA,
             kForkAckA,
             {Dir::LanResp, "UPDATE", 200, "tu", 2, true, true, "Idle", 1, "", "", false, "tagB", kPhoneSdp2.c_str()}},
       "10.9.9.9", 30000, 4000},
      {"only the other dialog answered early and re-offered; the first answers in its 200",
       kOnlyBAnsweredAndReoffered +
          std::vector<Step>{{Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", "", false, "tagA"},
                            kForkAckA},
       "10.9.9.9", 30000, 4000},
      {"only the other dialog answered early and re-offered; the first answers in its own 183, its 200 without SDP",
       kOnlyBAnsweredAndReoffered + kThenAAnswersEarly + std::vector<Step>{kForkOkA, kForkAckA},
       "10.9.9.9", 30000, 4000},
      {"the dialog that re-offered answers after the other answered early, repeating its first SDP",
       kOnlyBAnsweredAndReoffered + kThenAAnswersEarly +
          std::vector<Step>{{Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "Idle", 1, "", "", false, "tagB",
                             kSdpB.c_str()},
                            {Dir::LanReq, "ACK", 0, "l9", 1, false, true, "Idle", 1, "", "", false, "tagB"}},
       "10.9.9.8", 30200, 4100},
      {"the PBX's UPDATE in the other dialog after the 200",
       kForkedInTwo +
          std::vector<Step>{
             kForkOkA,
             kForkAckA,
             {Dir::TunReq, "UPDATE", 0, "tu", 2, true, false, "Idle", 1, "", "481", false, "tagB", kSdpB3.c_str()}},
       "10.9.9.9", 30000, 4000},
      {"the PBX's re-INVITE in the other dialog after the 200; then one in the answering dialog",
       kForkedInTwo +
          std::vector<Step>{
             kForkOkA,
             kForkAckA,
             {Dir::TunReq, "INVITE", 0, "ti", 2, true, false, "Idle", 1, "", "481", false, "tagB", kSdpB3.c_str()},
             {Dir::TunReq, "INVITE", 0, "t5", 3, true, true, "ROffer", 1, "", "", false, "tagA", kSdpA2.c_str()}},
       "10.9.9.9", 30200, 4000},
   };
   const Step invite = {Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""};
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      std::shared_ptr<CallSession> session;
      expectSteps(host, call, session, std::vector<Step>{invite} + row.steps);
      ASSERT_TRUE(session);

      ASSERT_EQ(session->mediaConnections.size(), 1u);
      const auto audio = session->mediaConnections[0];
      std::uint32_t farAddr = 0;
      ASSERT_TRUE(parseIpv4(row.farIp, farAddr));
      EXPECT_EQ(audio->remoteAddr.load(), farAddr);
      EXPECT_EQ(audio->remoteRtpPort.load(), netPort(static_cast<std::uint16_t>(row.farPort)));
      EXPECT_EQ(audio->localRtpPort.load(), netPort(static_cast<std::uint16_t>(row.phonePort)));
      EXPECT_TRUE(audio->socket.load());
      EXPECT_EQ(host.media.sessionCount(), 1u);
      EXPECT_TRUE(session->isNegotiated());
   }
}

// The PBX's messages of the early dialog that did not answer the call may
// still come after the 200 of the one that did (a provisional response in
// flight, a second 2xx of a fork, the answer to a request sent in that
// dialog). The call stays in the dialog the 200 made: when the bridge ends
// it, its BYEs name that dialog on both legs, so that both ends hang up.
TEST(CallSessionTest, ForkedCallTheBridgesByesNameTheAnsweringDialog)
{
   const struct
   {
      const char* name;
      const char* method;
      int code;
      const char* branch;
      unsigned cseq;
   } rows[] = {
      {"a 180 of the other dialog after the 200", "INVITE", 180, "l1", 1},
      {"a 200 of the other dialog after the 200", "INVITE", 200, "l1", 1},
      {"the other dialog's refusal of an UPDATE sent in it", "UPDATE", 481, "u1", 5},
   };
   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      auto invite = call.request(true, "INVITE", "l1", 1, kLanSdp);
      auto session = host.registry.getCallSession(*invite);
      ASSERT_TRUE(session->processLocalRequest(*invite));
      forkInTwo(call, *session);
      call.pbxTag = "tagB";
      ASSERT_TRUE(session->processLocalRequest(*call.request(true, "UPDATE", "u1", 5, test::sdp("127.0.0.1", 4100))));
      call.pbxTag = "tagA";
      ASSERT_TRUE(session->processTunnelResponse(*call.response(false, 200, "INVITE", "l1", 1)));
      ASSERT_TRUE(session->processLocalRequest(*call.request(true, "ACK", "l9", 1)));
      call.pbxTag = "tagB";
      session->processTunnelResponse(*call.response(false, row.code, row.method, row.branch, row.cseq));

      host.toLan.clear();
      host.toTunnel.clear();
      session->terminate();
      ASSERT_EQ(host.tunnelKinds(), std::vector<std::string>{"BYE"});
      ASSERT_EQ(host.lanKinds(), std::vector<std::string>{"BYE"});
      EXPECT_EQ(host.toTunnel[0]->to().param("tag"), "tagA");
      EXPECT_EQ(host.toLan[0]->from().param("tag"), "tagA");
   }
}

// A refused re-offer puts the call's media back as it was: the same
// connection on the pair the phone was told, both ends' endpoints, and
// nothing left of what the offer brought in.
TEST(CallSessionTest, RefusedReOfferRestoresTheMedia)
{
   const struct
   {
      const char* name;
      bool fromLan;   // who re-offers; the other side refuses
      std::string body;
   } rows[] = {
      {"the phone offers a new port and video", true, test::sdp("127.0.0.1", 4100, 4200, true)},
      {"the tunnel offers video in place of audio", false,
       "v=0\r\no=- 1 2 IN IP4 10.9.9.8\r\ns=-\r\nc=IN IP4 10.9.9.8\r\nt=0 0\r\n"
       "m=video 30100 RTP/AVP 96\r\n"},
      {"the tunnel disables audio at a new address", false, test::sdp("10.9.9.8", 0)},
   };
   std::uint32_t phoneAddr = 0, farAddr = 0;
   ASSERT_TRUE(parseIpv4("127.0.0.1", phoneAddr));
   ASSERT_TRUE(parseIpv4("10.9.9.9", farAddr));
   const MediaKey phoneKey = mediaKey(phoneAddr, netPort(4000));

   for (const auto& row : rows)
   {
      SCOPED_TRACE(row.name);
      BridgeLogCapture log;
      CallTestHost host;
      CallMessages call;
      std::shared_ptr<CallSession> session;
      for (const Step& step : kLanCallEstablished)
      {
         auto m = build(call, step);
         if (!session)
            session = host.registry.getCallSession(*m);
         ASSERT_TRUE(step.dir == Dir::LanReq ? session->processLocalRequest(*m)
                                             : session->processTunnelResponse(*m));
      }
      ASSERT_EQ(session->mediaConnections.size(), 1u);
      const auto audio = session->mediaConnections[0];
      RtpSocket* const pair = audio->socket.load();
      ASSERT_TRUE(pair);

      if (row.fromLan)
      {
         ASSERT_TRUE(session->processLocalRequest(*call.request(true, "INVITE", "l3", 2, row.body)));
         ASSERT_TRUE(session->processTunnelResponse(*call.response(false, 488, "INVITE", "l3", 2)));
      }
      else
      {
         ASSERT_TRUE(session->processTunnelRequest(*call.request(false, "INVITE", "t3", 2, row.body)));
         ASSERT_TRUE(session->processLocalResponse(*call.response(true, 488, "INVITE", "t3", 2)));
      }

      EXPECT_TRUE(host.registry.findCallSession(call.callId));
      EXPECT_STREQ(CallSession::stateName(session->state()), "Idle");
      EXPECT_TRUE(session->isNegotiated());
      ASSERT_EQ(session->mediaConnections.size(), 1u);
      EXPECT_EQ(session->mediaConnections[0], audio);
      EXPECT_EQ(audio->socket.load(), pair);
      EXPECT_EQ(audio->localAddr.load(), phoneAddr);
      EXPECT_EQ(audio->localRtpPort.load(), netPort(4000));
      EXPECT_EQ(audio->localRtcpPort.load(), netPort(4001));
      EXPECT_EQ(audio->remoteAddr.load(), farAddr);
      EXPECT_EQ(audio->remoteRtpPort.load(), netPort(30000));
      EXPECT_EQ(audio->remoteRtcpPort.load(), netPort(30001));
      // The phone's media is matched again, and only this connection is served.
      EXPECT_EQ(host.media.sessionsFor(phoneKey), std::vector<RtpConnectionPtr>{audio});
      EXPECT_EQ(host.media.sessionCount(), 1u);
      EXPECT_EQ(host.media.mediaCount(), 1u);
      EXPECT_EQ(pair->sessionCountFor(phoneAddr), 1u);
      EXPECT_TRUE(log.has(" Offer rejected by "));
   }
}

TEST(CallSessionTest, CountsFollowSessionLifetimes)
{
   BridgeLogCapture log;
   CallTestHost host;
   CallMessages call;
   const auto active = CallSession::activeCalls();
   const auto live = CallSession::liveCount();
   std::uint32_t firstSerial;
   {
      auto session = host.registry.getCallSession(*call.request(true, "INVITE", "l1", 1));
      firstSerial = session->serial;
      EXPECT_EQ(CallSession::activeCalls(), active + 1);
      EXPECT_EQ(CallSession::liveCount(), live + 1);
      host.registry.removeCall(*session);
      // Still referenced here: still counted.
      EXPECT_EQ(CallSession::activeCalls(), active + 1);
   }
   EXPECT_EQ(CallSession::activeCalls(), active);
   EXPECT_EQ(CallSession::liveCount(), live);
   EXPECT_TRUE(log.has(" Deleted CallSession(" + std::to_string(firstSerial) + "); count = "));

   auto next = host.registry.getCallSession(*call.request(true, "INVITE", "l2", 1));
   EXPECT_EQ(next->serial, firstSerial + 1);

   // A request without a From header is refused by the constructor, which
   // gives its live count back.
   auto bad = sip::SipMessage::make("INVITE sip:a@127.0.0.2 SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKq\r\n"
                                    "To: <sip:a@127.0.0.2>\r\nCall-ID: q\r\nCSeq: 1 INVITE\r\n"
                                    "Content-Length: 0\r\n\r\n",
                                    true);
   ASSERT_TRUE(bad);
   const auto liveNow = CallSession::liveCount();
   EXPECT_ANY_THROW(host.registry.getCallSession(*bad));
   EXPECT_EQ(CallSession::liveCount(), liveNow);
}

// --- 200 OK repetition -----------------------------------------------------

class Repeat200Test : public ::testing::Test
{
 protected:
   // Runs the SIP thread's repetition step every 50 ms for `ms` and returns
   // the times (ms since the 200 OK) at which the 200 OK went to the LAN.
   std::vector<std::int64_t> runFor(std::int64_t ms)
   {
      std::vector<std::int64_t> at;
      for (std::int64_t t = 0; t <= ms; t += 50)
      {
         const auto before = host.toLan.size();
         host.registry.retransmitAll(clock.now());
         if (host.toLan.size() > before)
            at.push_back(t);
         clock.advanceMs(50);
      }
      return at;
   }

   BridgeLogCapture log;
   clock::FakeSteadyClock clock;
   CallTestHost host;
   CallMessages call;
};

TEST_F(Repeat200Test, InviteOkIsRepeatedSevenTimesWithoutAck)
{
   auto invite = call.request(true, "INVITE", "l1", 1, kLanSdp);
   auto session = host.registry.getCallSession(*invite);
   ASSERT_TRUE(session->processLocalRequest(*invite));
   auto ok = call.response(false, 200, "INVITE", "l1", 1, kTunSdp);
   ASSERT_TRUE(session->processTunnelResponse(*ok));

   auto at = runFor(70'000);
   EXPECT_EQ(at, (std::vector<std::int64_t>{500, 1500, 3500, 7500, 15500, 31500, 63500}));
   EXPECT_FALSE(session->repeating200ok());
   // What is repeated is the 200 OK as it went to the phone: SDP rewritten.
   ASSERT_FALSE(host.toLan.empty());
   EXPECT_EQ(host.toLan.front()->encode(), ok->encode());
   EXPECT_NE(ok->body().find("c=IN IP4 127.0.0.1"), std::string::npos);
}

TEST_F(Repeat200Test, AckStopsTheRepetition)
{
   auto invite = call.request(true, "INVITE", "l1", 1, kLanSdp);
   auto session = host.registry.getCallSession(*invite);
   ASSERT_TRUE(session->processLocalRequest(*invite));
   ASSERT_TRUE(session->processTunnelResponse(*call.response(false, 200, "INVITE", "l1", 1, kTunSdp)));
   auto at = runFor(2000);
   EXPECT_EQ(at, (std::vector<std::int64_t>{500, 1500}));
   ASSERT_TRUE(session->processLocalRequest(*call.request(true, "ACK", "l2", 1)));
   EXPECT_FALSE(session->repeating200ok());
   EXPECT_TRUE(runFor(70'000).empty());
}

// Only the INVITE's 200 waits for an ACK: an UPDATE's 200, even one that
// comes between the INVITE's 200 and its ACK, is sent once and takes
// nothing from the repetition of the INVITE's.
TEST_F(Repeat200Test, OnlyTheInvitesOkIsRepeated)
{
   auto session = play(host, call,
                       kLanCallAnsweredEarly +
                          std::vector<Step>{{Dir::LanReq, "UPDATE", 0, "u1", 3, true, true, "LOffer", 0, "", ""},
                                            kLanCallOk,
                                            {Dir::TunResp, "UPDATE", 200, "u1", 3, true, true, "Idle", 1, "", ""}});
   ASSERT_TRUE(session);
   EXPECT_EQ(runFor(4000), (std::vector<std::int64_t>{500, 1500, 3500}));
   for (const auto& m : host.toLan)
      EXPECT_EQ(m->cseq().method, "INVITE");
   ASSERT_TRUE(session->processLocalRequest(*call.request(true, "ACK", "l2", 1)));
   EXPECT_FALSE(session->repeating200ok());

   ASSERT_TRUE(session->processLocalRequest(*call.request(true, "UPDATE", "u2", 4, kLanSdp)));
   ASSERT_TRUE(session->processTunnelResponse(*call.response(false, 200, "UPDATE", "u2", 4, kTunSdp)));
   EXPECT_FALSE(session->repeating200ok());
   EXPECT_TRUE(runFor(70'000).empty());
}

// The PBX repeats the INVITE's 200 while the phone's ACK is due: the
// bridge's own repetition stands in for it, and the copy goes no further.
TEST_F(Repeat200Test, ThePbxsRepeatIsAbsorbedWhileTheBridgeRepeats)
{
   auto invite = call.request(true, "INVITE", "l1", 1, kLanSdp);
   auto session = host.registry.getCallSession(*invite);
   ASSERT_TRUE(session->processLocalRequest(*invite));
   auto ok = call.response(false, 200, "INVITE", "l1", 1, kTunSdp);
   ASSERT_TRUE(session->processTunnelResponse(*ok));
   EXPECT_FALSE(session->processTunnelResponse(*call.response(false, 200, "INVITE", "l1", 1, kTunSdp)));
   EXPECT_EQ(runFor(2000).size(), 2u);
   EXPECT_TRUE(session->processLocalRequest(*call.request(true, "ACK", "l2", 1)));
   EXPECT_TRUE(runFor(70'000).empty());
}

// An INVITE's 2xx whose ACK never comes ends the call (RFC 3261 13.3.1.4),
// whichever side sent it: the bridge's repetition of the PBX's 200 runs
// out, or 64*T1 pass after the phone's own 2xx (which the phone's stack
// repeats). The bridge then speaks for the missing party on each leg with
// a BYE in the call's dialog.
struct UnacknowledgedCase
{
   const char* name;
   std::vector<Step> steps;   // the INVITE and its 2xx
   std::int64_t endsAtMs;     // the tick that ends the call, after the 2xx
   std::size_t repeats;       // 200s the bridge repeats to the phone first
   // The BYE each leg gets: Request-URI, From and To tags, CSeq.
   const char* lanUri;
   const char* lanFromTag;
   const char* lanToTag;
   unsigned lanCSeq;
   unsigned tunnelCSeq;
   const char* tunnelFromTag;
   const char* tunnelToTag;
};

const UnacknowledgedCase kUnacknowledged[] = {
   {"the PBX's 200 to the phone's INVITE",
    {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
     {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", ""}},
    63'500, 7, "sip:100@127.0.0.1:5090", "pbx-tag", "ph-tag", 1, 2, "ph-tag", "pbx-tag"},
   {"the phone's 200 to the PBX's INVITE",
    {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
     {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "", ""}},
    32'000, 0, "sip:100@127.0.0.1:5090", "pbx-tag", "ph-tag", 2, 1, "ph-tag", "pbx-tag"},
};

TEST_F(Repeat200Test, UnacknowledgedOkEndsTheCallWithAByeOnBothLegs)
{
   for (const auto& c : kUnacknowledged)
   {
      SCOPED_TRACE(c.name);
      CallTestHost& legs = host;
      legs.toLan.clear();
      legs.toTunnel.clear();
      call.callId = "unacked-" + std::to_string(&c - kUnacknowledged);
      auto session = play(legs, call, c.steps);
      ASSERT_TRUE(session);
      std::int64_t endedAt = -1;
      for (std::int64_t t = 0; t <= 70'000 && endedAt < 0; t += 50)
      {
         legs.registry.retransmitAll(clock.now());
         if (!legs.toTunnel.empty())
            endedAt = t;
         clock.advanceMs(50);
      }
      EXPECT_EQ(endedAt, c.endsAtMs);
      EXPECT_EQ(legs.registry.size(), 0u);
      EXPECT_TRUE(session->hasEnded());
      EXPECT_TRUE(log.has(" 2xx to the INVITE was never acknowledged: ending the call"));

      ASSERT_EQ(legs.toTunnel.size(), 1u);
      const sip::SipMessage& toPbx = *legs.toTunnel.back();
      EXPECT_EQ(toPbx.method(), "BYE");
      EXPECT_EQ(toPbx.requestUri().host(), test::kPbxIp);
      EXPECT_EQ(toPbx.cseq().sequence, c.tunnelCSeq);
      EXPECT_EQ(toPbx.from().param("tag"), c.tunnelFromTag);
      EXPECT_EQ(toPbx.to().param("tag"), c.tunnelToTag);

      ASSERT_FALSE(legs.toLan.empty());
      for (std::size_t i = 0; i + 1 < legs.toLan.size(); ++i)
         EXPECT_EQ(legs.toLan[i]->statusCode(), 200);
      EXPECT_EQ(legs.toLan.size() - 1, c.repeats);
      const sip::SipMessage& toPhone = *legs.toLan.back();
      EXPECT_EQ(toPhone.method(), "BYE");
      EXPECT_EQ(toPhone.requestUri().encode(), c.lanUri);
      EXPECT_EQ(toPhone.cseq().sequence, c.lanCSeq);
      EXPECT_EQ(toPhone.from().param("tag"), c.lanFromTag);
      EXPECT_EQ(toPhone.to().param("tag"), c.lanToTag);

      // Nothing more once the call has ended.
      for (int i = 0; i < 100; ++i, clock.advanceMs(1000))
         legs.registry.retransmitAll(clock.now());
      EXPECT_EQ(legs.toTunnel.size(), 1u);
      EXPECT_EQ(legs.toLan.size(), c.repeats + 1);
   }
}

// The ACK in time, or the far side's BYE first, leaves the ending to them.
TEST_F(Repeat200Test, AcknowledgedOrEndedCallIsNotEndedByTheBridge)
{
   const struct
   {
      const char* name;
      std::vector<Step> steps;
      bool inRegistry;
   } cases[] = {
      {"the phone ACKs the PBX's 200", kLanCallEstablished, true},
      {"the PBX ACKs the phone's 200", kTunnelCallEstablished, true},
      {"the PBX ends the call before the phone's ACK",
       {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
        {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", ""},
        {Dir::TunReq, "BYE", 0, "tb", 1, false, true, "Terminated", 1, "", ""}},
       false},
      {"the phone ends the call before the PBX's ACK",
       {{Dir::TunReq, "INVITE", 0, "t1", 1, true, true, "ROffer", 0, "", ""},
        {Dir::LanResp, "INVITE", 200, "t1", 1, true, true, "LAnswer", 1, "", ""},
        {Dir::LanReq, "BYE", 0, "lb", 1, false, true, "Terminated", 1, "", ""}},
       false},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      CallTestHost& legs = host;
      call.callId = "acked-" + std::to_string(&c - cases);
      auto session = play(legs, call, c.steps);
      ASSERT_TRUE(session);
      for (int i = 0; i < 1400; ++i, clock.advanceMs(50))
         legs.registry.retransmitAll(clock.now());
      EXPECT_TRUE(legs.toTunnel.empty());
      for (const auto& m : legs.toLan)
         EXPECT_NE(m->method(), "BYE");
      EXPECT_EQ(legs.registry.findCallSession(call.callId) != nullptr, c.inRegistry);
   }
   EXPECT_FALSE(log.has("was never acknowledged"));
}

// The tick serves the calls that have a 200 OK to repeat or an ACK to wait
// for, however many others are alive beside them; those it serves in
// Call-ID order, whichever was answered first.
TEST_F(Repeat200Test, OnlyCallsWithSomethingDueAreTicked)
{
   std::vector<std::shared_ptr<CallSession>> quiet;
   for (int i = 0; i < 50; ++i)
   {
      call.callId = "quiet-" + std::to_string(i);
      quiet.push_back(play(host, call, kLanCallEstablished));
      ASSERT_TRUE(quiet.back());
   }
   for (const char* id : {"due-b", "due-a"})
   {
      call.callId = id;
      ASSERT_TRUE(play(host, call,
                       {{Dir::LanReq, "INVITE", 0, "l1", 1, true, true, "LOffer", 0, "", ""},
                        {Dir::TunResp, "INVITE", 200, "l1", 1, true, true, "RAnswer", 1, "", ""}}));
   }
   std::size_t ticked = 0;
   for (std::int64_t t = 0; t <= 2000; t += 50, clock.advanceMs(50))
      ticked += host.registry.retransmitAll(clock.now());
   // Each due call at 500 and 1500 ms, and no other.
   EXPECT_EQ(ticked, 4u);
   std::vector<std::string> repeated;
   for (const auto& m : host.toLan)
      repeated.push_back(m->callId());
   EXPECT_EQ(repeated, (std::vector<std::string>{"due-a", "due-b", "due-a", "due-b"}));
}

// The tick runs under the calls lock on the SIP thread while the main thread
// keeps each re-INVITE's 200 OK in place of the last under the session lock
// and removes calls, which takes the calls lock inside the session lock.
// Neither may wait for the other, and the tick must never send a
// half-replaced copy.
TEST(Repeat200ConcurrencyTest, TickAndReplacementDoNotBlockEachOther)
{
   BridgeLogCapture log(zuvt::log::kWarning);
   CallTestHost host;
   CallMessages call;
   auto session = play(host, call, kLanCallEstablished);
   ASSERT_TRUE(session);

   std::atomic<bool> done{false};
   std::thread sipThread([&] {
      while (!done)
      {
         host.registry.retransmitAll(clock::kNever + 1);   // before any due time: cheap
         // Far past every due time, with room left for the next interval.
         host.registry.retransmitAll(std::numeric_limits<clock::Nanos>::max() / 2);
      }
   });
   for (unsigned i = 2; i < 300; ++i)
   {
      std::lock_guard<std::recursive_mutex> sessionLock(session->mutex);
      const std::string branch = "r" + std::to_string(i);
      ASSERT_TRUE(session->processLocalRequest(*call.request(true, "INVITE", branch, i)));
      auto ok = call.response(false, 200, "INVITE", branch, i, kTunSdp);
      ASSERT_TRUE(session->processTunnelResponse(*ok));
      // Takes the calls lock inside the session lock, as ending a call does.
      EXPECT_TRUE(host.registry.findCallSession(call.callId));
      ASSERT_TRUE(session->processLocalRequest(*call.request(true, "ACK", "a" + std::to_string(i), i, kLanSdp)));
   }
   done = true;
   sipThread.join();
   std::lock_guard<std::mutex> lock(host.sentMutex);
   for (const auto& m : host.toLan)
      EXPECT_EQ(m->statusCode(), 200);
}
}
}
