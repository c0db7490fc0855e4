#pragma once
// The host's network interfaces and its name.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform
{
struct InterfaceAddress
{
   std::string name;      // interface name, "eth0"
   std::string address;   // dotted IPv4 text
   bool up = false;
   bool loopback = false;
};

// Every IPv4 address of every interface, in the system's order. Throws
// std::system_error when the list cannot be read at all.
std::vector<InterfaceAddress> ipv4Interfaces();

using HardwareAddress = std::array<std::uint8_t, 6>;

// The Ethernet address of the interface that holds this IPv4 address;
// nothing when no such interface has one.
std::optional<HardwareAddress> hardwareAddressOf(const std::string& ipv4);

// The host's own name; empty when the system cannot tell.
std::string localHostName();
}
