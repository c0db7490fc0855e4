#pragma once
// The SIP methods that carry a call, as both SIP directions of a bridge
// sort them.
#include <string>

namespace zuvt
{
// Requests that are looked up in (or, for INVITE and UPDATE, make) a call.
// A PRACK and its answer may carry an offer or an answer of the call.
inline bool isCallMethod(const std::string& method)
{
   return method == "ACK" || method == "BYE" || method == "CANCEL" || method == "INVITE" ||
          method == "UPDATE" || method == "PRACK";
}

// CSeq methods of the responses that a call checks.
inline bool isDialogResponseMethod(const std::string& method)
{
   return method == "BYE" || method == "CANCEL" || method == "INVITE" || method == "UPDATE" ||
          method == "PRACK";
}
}
