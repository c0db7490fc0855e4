// Where the UDP media channel, the media cipher and the statistics plug into
// the tunnel link. Until they exist the UDP channel is never active (media
// and "PONG" take the TCP tunnel), there is no cipher, and the statistics
// carry no figures.
#include <cstring>

#include "runtime/Log.h"
#include "tunnel/TunnelTcp.h"

namespace zuvt
{
// ---- UDP media channel ------------------------------------------------------

void TunnelTcp::udp_open() {}

void TunnelTcp::udp_close() {}

void TunnelTcp::udp_build(platform::FdSet&, clock::Nanos) {}

void TunnelTcp::udp_process(platform::FdSet&) {}

bool TunnelTcp::udp_active() const { return false; }

int TunnelTcp::udp_state() const { return 0; }

bool TunnelTcp::udp_send_if_active(std::string&, bool) { return false; }

void TunnelTcp::udp_activate(std::string& message)
{
   SBC_LOG(4) << "No UDP channel: activation request of " << message.size() << " bytes ignored";
}

void TunnelTcp::udp_print_stats() {}

// ---- Media cipher -------------------------------------------------------------

bool TunnelTcp::tls_encrypt(std::string&) { return false; }

bool TunnelTcp::tls_decrypt(std::string&)
{
   SBC_LOG(4) << "No media cipher: encrypted media dropped";
   return false;
}

void TunnelTcp::tls_change_salt(const std::string&) {}

// ---- Statistics and status document --------------------------------------------

void TunnelTcp::udp_open_stat() {}

void TunnelTcp::udp_close_stat() {}

// A "PONG" with no figures yet; the time and byte snapshots move on as the
// unasked statistics are paced by them.
void TunnelTcp::fill_stats(std::string& packet)
{
   lastPong_ = clock::steadyNow();
   snapTcpRx_ = transport_.bytesRx;
   snapTcpTx_ = transport_.bytesTx;
   packet.assign(32, '\0');
   std::memcpy(packet.data(), "PONG", 4);
}

void TunnelTcp::sendStatusXml() { lastStatusXml_ = clock::wallSeconds(); }
}
