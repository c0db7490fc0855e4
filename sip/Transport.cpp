/*
 * Turns received text into messages and holds what every transport shares: deliver parses the
 * text, sets its source, stamps the top Via of a request and lets a subclass see it through
 * onRequest before the sink takes ownership.
 */
#include "sip/Transport.h"

#include "platform/Socket.h"
#include "sip/DnsUtil.h"
#include "sip/Exception.h"
#include "sip/SipLog.h"
#include "runtime/LogRepeat.h"
#include "sip/SipMessage.h"

namespace sip
{
Transport::Transport(TransportType type, int port, std::string interfaceName)
   : tuple_(0u, port, type), interface_(std::move(interfaceName))
{
}

Transport::~Transport() = default;

std::uint32_t Transport::interfaceAddress(const std::string& text)
{
   if (text.empty())
      return 0;
   auto address = DnsUtil::inet_pton(text);
   if (!address)
      throw TransportException("Bad interface address '" + text + "'");
   return *address;
}

std::string Transport::error(int err) { return platform::errorText(err); }

void Transport::deliver(std::string_view text, const Tuple& source)
{
   std::string why;
   auto message = SipMessage::make(text, true, &why);
   if (!message)
   {
      LOG_CAT_REPEAT(zuvt::log::kWarning, log::transport, zuvt::log::repeatKey(source.toString()))
         << "Dropped " << text.size() << " bytes from " << source.toString() << ": " << why;
      return;
   }
   message->setSource(source);
   if (message->isRequest())
   {
      stampVia(*message, source);
      onRequest(*message, source);
   }
   // With no sink set the message is dropped here, after onRequest has already seen it.
   if (sink_)
      sink_(std::move(message));
}

void Transport::onRequest(const SipMessage&, const Tuple&) {}

void stampVia(SipMessage& request, const Tuple& source)
{
   if (request.vias().empty())
      return;
   Via& top = request.vias().front();
   std::string address = source.presentationFormat();
   if (top.sentHost() != address)
      top.params().set("received", address);
   if (top.params().exists("rport") && top.params().get("rport").empty())
      top.params().set("rport", std::to_string(source.port()));
}
}
