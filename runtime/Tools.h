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

// Bytes from outside (the PBX, the LAN) as log text: printable ASCII and
// printable UTF-8 characters (a display name) as they are, any other byte
// (a control, C1 included, whatever is not UTF-8, and the backslash, so
// that "\x" is always an escape) as "\xNN". A quote can then neither break
// or forge log lines nor send control codes to a terminal that shows the
// log. At most `limit` bytes are shown, never half a character, followed by
// " ... (N more bytes)" for what is left out.
inline constexpr std::size_t kPrintableLimit = 512;
std::string PrintableText(std::string_view bytes, std::size_t limit = kPrintableLimit);

// The same for a text made of lines (a SIP message, a body), to follow a
// line feed of the log line's own: CRLF and LF end a line, a lone CR is
// escaped, line breaks at the end are dropped, and every line starts with
// kQuotedLine, so that none can pass for a log line of its own.
inline constexpr std::size_t kPrintableBlockLimit = 16384;
inline constexpr std::string_view kQuotedLine = "  > ";
std::string PrintableLines(std::string_view bytes, std::size_t limit = kPrintableBlockLimit);

// The program's own text with every control byte but the line feed and the
// tab, and every byte that is not part of a printable UTF-8 character, as
// "\xNN"; the logger's last word on any message, whatever a line quotes
// without the helpers above (a Call-ID, a tag).
std::string ControlBytesEscaped(std::string_view text);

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
