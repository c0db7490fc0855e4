#pragma once
// Small network and text helpers that several subsystems share. None keeps
// state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How long ConnectTo waits for the connection before it gives up.
inline constexpr int kConnectToTimeoutMs = 20000;

// The dotted IPv4 address of the local end of a TCP connection to host:port,
// i.e. the address the system uses toward that destination; empty when
// resolution or connection fails (each failure is logged). Nothing is sent.
// Blocks for at most about `timeoutMs` plus the name resolution.
std::string ConnectTo(const std::string& host, unsigned port, int timeoutMs = kConnectToTimeoutMs);

// The system's text for an error number; an unknown number gives its
// unsigned decimal text.
std::string SystemErrorText(std::int32_t code);

// Bytes from outside as log text: printable ASCII as it is, anything else
// (and the backslash) as "\xNN", so that they cannot break or forge lines.
std::string PrintableText(std::string_view bytes);

// The bytes as lower-case hexadecimal text, two digits each.
std::string HexText(const void* data, std::size_t count);

// One line per 16 bytes: "%04X: ", the bytes in hex (a short last line is
// padded so the columns line up), " | ", and the bytes as characters with
// "." for those below 0x20 or from 0x80 on. Empty for count <= 0.
std::string HexDump(const void* data, std::int32_t count);

// True when some interface has an IPv4 address that is neither 0.0.0.0 nor
// in 127.0.0.0/8. Throws when the interface list cannot be read.
bool HasNetworkInterface();

// Starts the CPU counter of the host statistics; false when the CPU figures
// cannot be read.
bool InitSystemInformation();
