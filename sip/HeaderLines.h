#pragma once
// Walks the "Name: value" lines of a raw header block without parsing the
// values: for framing a TCP stream and for keeping header names as sent.
// Internal to sip/.
#include <string_view>

namespace sip
{
// Calls f(name, value) for each line with a colon, the name without
// trailing blanks, the value without surrounding blanks or CR. Stops when
// f returns false.
template <typename F>
void forEachHeaderLine(std::string_view head, F f)
{
   std::size_t pos = 0;
   while (pos < head.size())
   {
      std::size_t end = head.find('\n', pos);
      if (end == std::string_view::npos)
         end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      pos = end + 1;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos)
         continue;
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
         name.remove_suffix(1);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
         value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
         value.remove_suffix(1);
      if (!f(name, value))
         return;
   }
}
}
