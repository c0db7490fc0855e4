// Where the UDP media channel, the media cipher and the statistics plug into
// the tunnel link.
#include "runtime/Log.h"
#include "tunnel/TunnelTcp.h"

namespace zuvt
{
// ---- UDP media channel ------------------------------------------------------

void TunnelTcp::udp_open() { udp_.Open(); }

void TunnelTcp::udp_close() { udp_.close(); }

void TunnelTcp::udp_build(platform::FdSet& fds, clock::Nanos now) { udp_.Build(fds, now); }

void TunnelTcp::udp_process(platform::FdSet& fds) { udp_.Process(fds); }

bool TunnelTcp::udp_active() const { return udp_.state() == UdpChannel::Active; }

int TunnelTcp::udp_state() const { return udp_.state(); }

bool TunnelTcp::udp_send_if_active(std::string& packet, bool urgent)
{
   return udp_.send_if_active(packet, urgent);
}

void TunnelTcp::udp_activate(std::string& message) { udp_.Activate(message); }

void TunnelTcp::udp_print_stats() { udp_.PrintStats(); }

// ---- Media cipher (under the tunnel lock) --------------------------------------

bool TunnelTcp::tls_encrypt(std::string& batch) { return transport_.encrypt(batch); }

bool TunnelTcp::tls_decrypt(std::string& message) { return transport_.decrypt(message); }

void TunnelTcp::tls_change_salt(const std::string& message) { transport_.change_salt(message); }

// The statistics and the status document are in TunnelStats.cpp.
}
