#pragma once
// The SIP layer's exceptions. Accessors throw them when a message lacks a
// header that they must read or a text does not parse; the bridge catches
// them at its thread boundaries and logs `what()`.
#include <stdexcept>
#include <string>

namespace sip
{
class BaseException : public std::runtime_error
{
 public:
   using std::runtime_error::runtime_error;
   // The text logged after "Exception: ".
   std::string getMessage() const { return what(); }
};

// A header or body that is missing or does not parse.
class ParseException : public BaseException
{
 public:
   using BaseException::BaseException;
};

// A transport that cannot be created (a port that cannot be bound).
class TransportException : public BaseException
{
 public:
   using BaseException::BaseException;
};
}
