#pragma once
// Conversions from libosip2's parse results into the layer's values.
// Internal to sip/.
#include <osipparser2/osip_message.h>

#include <memory>
#include <optional>

#include "sip/Headers.h"
#include "sip/Uri.h"

namespace sip::osip
{
struct MessageFree
{
   void operator()(osip_message_t* m) const { osip_message_free(m); }
};
using MessagePtr = std::unique_ptr<osip_message_t, MessageFree>;

// nullopt when a field does not hold what it must (a port that is no number).
std::optional<Uri> toUri(const osip_uri_t* uri);
std::optional<NameAddr> toNameAddr(const osip_from_t* from);
std::optional<Via> toVia(const osip_via_t* via);
void toParams(const osip_list_t* list, ParamList& out);

// A decimal number of at most `maxDigits` digits and at most `max`.
std::optional<unsigned long> toNumber(std::string_view text, unsigned long max);
}
