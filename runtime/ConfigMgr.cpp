/*
 * Parses an INI-style configuration into a tree of ConfigSection nodes and manages the file on
 * disk. ReadConfigLine yields comment-stripped logical lines, TokenizeConfigLine classifies each
 * as header, key or error, and Parse places headers by path from the root and stores each key's
 * value list in the current section, a later line for the same key replacing the earlier one. The
 * number helpers convert values with clamping and range checks, and ConfigMgr joins the command
 * line, Load with its ".local" overlay, and the rename-based rewrite in Write.
 */
#include "runtime/ConfigMgr.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include "platform/Path.h"
#include "runtime/Log.h"
#include "runtime/Tools.h"

namespace zuvt
{
const std::string emptyConfigValue;

namespace
{
// getline stores at most kChunk-1 characters per call, so a 1023-byte chunk without a line feed
// marks a line that continues.
constexpr std::size_t kChunk = 1024;   // the line buffer, terminating NUL included

bool isBlank(char c) { return c == ' ' || c == '\t'; }
}

// ---------------------------------------------------------------- lines

std::string ReadConfigLine(std::istream& in, int& lineCounter)
{
   std::string line;
   bool cut = false;   // the current physical line already met its end of text
   char buf[kChunk];
   for (;;)
   {
      // This removes the failbit a full chunk leaves behind, which would otherwise make every
      // later getline fail at once.
      in.clear();
      in.getline(buf, static_cast<std::streamsize>(kChunk));
      ++lineCounter;
      std::streamsize got = in.gcount();
      // A read error ends the input as the end of the file does; clearing
      // it and reading again would only fail again, for ever.
      bool atEof = in.eof() || in.bad();
      // getline sets failbit alone when it filled the buffer without meeting
      // a line feed: the physical line goes on in the next chunk.
      bool full = in.fail() && !atEof && got == static_cast<std::streamsize>(kChunk - 1);
      bool sawLineFeed = !in.fail() && !atEof;
      // gcount counts the extracted line feed although getline does not store it, so it is taken
      // off; e.g. "a=1\n" gives got 4 and length 3.
      std::size_t length = static_cast<std::size_t>(got) - (sawLineFeed ? 1 : 0);
      if (got == 0 && atEof)
         return line;   // nothing left; `line` is empty here

      // Once a cut character was found, the rest of the physical line, including its later chunks,
      // is read only to be discarded.
      if (!cut)
      {
         std::string_view chunk(buf, length);
         std::size_t end = chunk.find_first_of("\r\n#;");
         if (end != std::string_view::npos)
         {
            chunk = chunk.substr(0, end);
            cut = true;
         }
         line.append(chunk);
      }
      if (full)
         continue;
      // A line empty after the cut (blank, or a comment alone) is skipped: cut is reset and the
      // next physical line read, unless the input has ended.
      if (!line.empty())
         return line;
      if (atEof)
         return line;
      cut = false;
   }
}

int TokenizeConfigLine(const std::string& line, std::vector<std::string>& out)
{
   out.clear();
   std::size_t p = 0;
   const std::size_t n = line.size();
   while (p < n && isBlank(line[p]))
      ++p;
   if (p == n || line[p] == '#' || line[p] == ';')
      return kConfigNothing;

   if (line[p] == '[')
   {
      // Text after "]" is ignored, and "[]" gives the empty path, which GetOrCreateSection
      // resolves to the root.
      std::size_t close = line.find(']', p + 1);
      if (close == std::string::npos)
         return kConfigError;
      out.push_back(line.substr(p + 1, close - p - 1));
      return kConfigHeader;
   }

   // The "=" is sought from the second character on, so that a key may
   // itself be "=" ("==x" sets key "=" to x).
   std::size_t eq = line.find('=', p + 1);
   if (eq == std::string::npos)
      return kConfigError;
   // Blanks before "=" are trimmed while inner blanks stay, e.g. "max calls = 5" gives key "max
   // calls".
   std::size_t keyEnd = eq;
   while (keyEnd > p && isBlank(line[keyEnd - 1]))
      --keyEnd;
   out.push_back(line.substr(p, keyEnd - p));

   std::size_t i = eq + 1;
   while (i < n && isBlank(line[i]))
      ++i;
   // Values are separated by blanks and commas; a quoted value keeps them inside, an unquoted one
   // runs to the next blank only. E.g. codecs = "G 711", g729 gives values "G 711" and "g729",
   // while "a,b" stays one value; "x=" gives an empty list.
   while (i < n)
   {
      if (line[i] == '"')
      {
         std::size_t close = line.find('"', i + 1);
         if (close == std::string::npos)
            return kConfigError;
         out.push_back(line.substr(i + 1, close - i - 1));
         i = close + 1;
      }
      else
      {
         std::size_t end = i;
         while (end < n && !isBlank(line[end]))
            ++end;
         out.push_back(line.substr(i, end - i));
         i = end;
      }
      while (i < n && (isBlank(line[i]) || line[i] == ','))
         ++i;
   }
   return kConfigKey;
}

std::size_t SplitString(std::vector<std::string>& out, std::string_view text,
                        std::string_view delimiters, bool keepEmpty)
{
   out.clear();
   std::size_t start = 0;
   for (;;)
   {
      std::size_t d = text.find_first_of(delimiters, start);
      if (d == std::string_view::npos)
         break;
      // Leading or doubled delimiters give empty pieces only with keepEmpty: "a//b" gives a, "", b
      // with it and a, b without.
      if (d > start || keepEmpty)
         out.emplace_back(text.substr(start, d - start));
      start = d + 1;
   }
   if (start < text.size())
      out.emplace_back(text.substr(start));
   return out.size();
}

// ---------------------------------------------------------------- tree

namespace
{
std::runtime_error syntaxError(int lineCounter, const std::string& line)
{
   return std::runtime_error(" *** Error parsing config at line " + std::to_string(lineCounter) +
                             ": " + line);
}
}

void ConfigSection::Parse(std::istream& in)
{
   ConfigSection& root = Root();
   ConfigSection* current = &root;
   int lineCounter = 0;
   std::vector<std::string> tokens;
   std::vector<std::string> pieces;
   for (;;)
   {
      std::string line = ReadConfigLine(in, lineCounter);
      if (line.empty())
         return;
      switch (TokenizeConfigLine(line, tokens))
      {
         case kConfigNothing:
            break;
         case kConfigHeader:
            // The depth counts empty pieces too, so "a//b" is three levels; a header past
            // kMaxSectionDepth throws before any section is created.
            if (SplitString(pieces, tokens[0], "/", true) > kMaxSectionDepth)
               throw syntaxError(lineCounter, line);
            std::cout << "** Section: [" << tokens[0] << "]" << std::endl;
            current = &root.GetOrCreateSection(tokens[0]);
            break;
         case kConfigKey:
            // A repeated key replaces its earlier list, which is how the ".local" file overrides
            // keys of the main file.
            current->keys[tokens[0]] = ConfigValues(tokens.begin() + 1, tokens.end());
            break;
         default:
            throw syntaxError(lineCounter, line);
      }
   }
}

ConfigSection& ConfigSection::GetOrCreateSection(const std::string& path)
{
   std::vector<std::string> pieces;
   SplitString(pieces, path, "/", true);
   ConfigSection* current = &Root();
   for (const std::string& piece : pieces)
   {
      // try_emplace adds a child only for a new name and leaves an existing one with its keys and
      // children untouched; an empty piece becomes a child named "".
      auto [it, added] = current->children.try_emplace(piece, current, piece);
      current = &it->second;
   }
   return *current;
}

const ConfigSection* ConfigSection::FindSection(std::string_view path) const
{
   const ConfigSection* current = this;
   std::size_t pos = 0;
   for (;;)
   {
      // A "[" at the start of any piece restarts at the root. Example: "[Bridge/office]" goes
      // root, Bridge, office; the "]" ends the last piece, and the next pass meets an empty piece
      // and returns office.
      if (pos < path.size() && path[pos] == '[')
      {
         current = &current->Root();
         ++pos;
      }
      std::size_t end = path.find_first_of("/]", pos);
      if (end == std::string_view::npos)
         end = path.size();
      // An empty piece returns the section reached so far: "" gives this section, "[]" the root.
      if (end == pos)
         return current;
      auto it = current->children.find(std::string(path.substr(pos, end - pos)));
      if (it == current->children.end())
         return nullptr;
      if (end == path.size())
         return &it->second;
      current = &it->second;
      pos = end + 1;
   }
}

ConfigSection* ConfigSection::FindSection(std::string_view path)
{
   return const_cast<ConfigSection*>(std::as_const(*this).FindSection(path));
}

const ConfigValues* ConfigSection::FindKey(const std::string& key) const
{
   auto it = keys.find(key);
   return it == keys.end() ? nullptr : &it->second;
}

void ConfigSection::ChildNames(std::vector<std::string>& out) const
{
   for (const auto& [childName, child] : children)
      out.push_back(childName);
}

std::string ConfigSection::FullPath() const
{
   std::vector<const std::string*> names;
   // Names are collected from this section upward and written root first; the root itself has no
   // parent, so its name is never added.
   for (const ConfigSection* s = this; s->parent; s = s->parent)
      names.push_back(&s->name);
   std::string text = "[";
   for (auto it = names.rbegin(); it != names.rend(); ++it)
   {
      if (it != names.rbegin())
         text.push_back('/');
      text.append(**it);
   }
   text.push_back(']');
   return text;
}

ConfigSection& ConfigSection::Root()
{
   ConfigSection* s = this;
   while (s->parent)
      s = s->parent;
   return *s;
}

const ConfigSection& ConfigSection::Root() const
{
   const ConfigSection* s = this;
   while (s->parent)
      s = s->parent;
   return *s;
}

const std::string& ConfigValueAsText(const ConfigValues& values)
{
   return values.empty() ? emptyConfigValue : values.front();
}

std::int32_t ConfigValueAsInt(const ConfigValues& values)
{
   if (values.empty())
      return 0;
   // A number beyond 32 bits stops at the nearest limit, as the conversion
   // does where long has 32 bits; it must never wrap round into a small
   // value that looks valid (4294972356 is not port 5060).
   const std::int64_t value = ParseConfigNumber(values.front()).value_or(0);
   return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int64_t> ParseConfigNumber(std::string_view text, NumberForm form)
{
   std::size_t i = 0;
   while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
   bool negative = false;
   if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      negative = text[i++] == '-';
   if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
      return std::nullopt;
   int base = 10;
   // Base0 takes a leading 0 as octal, so "010" is 8, "09" stops at the 9 and gives 0, and "0x1F"
   // gives 31.
   if (form == NumberForm::Base0 && text[i] == '0')
   {
      base = 8;
      // "0x" without a hexadecimal digit after it is the number 0.
      if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      {
         base = 16;
         i += 2;
      }
   }
   constexpr std::uint64_t kLimit = std::numeric_limits<std::int64_t>::max();
   std::uint64_t value = 0;
   for (; i < text.size(); ++i)
   {
      const int c = std::tolower(static_cast<unsigned char>(text[i]));
      // A character that is no digit of any base maps to `base`, which fails the check below and
      // ends the number.
      const int digit = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : base;
      if (digit >= base)
         break;
      // Instead of overflowing, value sticks at kLimit once another digit would pass it and stays
      // there; a negative result is then -kLimit.
      value = value > (kLimit - digit) / base ? kLimit : value * base + digit;
   }
   const auto magnitude = static_cast<std::int64_t>(value);
   return negative ? -magnitude : magnitude;
}

std::int64_t ConfigNumber(const ConfigSection& section, const std::string& key, std::int64_t fallback,
                          NumberRange range, NumberForm form)
{
   const ConfigValues* values = section.FindKey(key);
   if (!values)
      return fallback;
   const std::string& text = ConfigValueAsText(*values);
   // An empty value counts as 0, so it passes only where range.zeroUsable is set.
   const std::optional<std::int64_t> number =
      text.empty() ? std::optional<std::int64_t>(0) : ParseConfigNumber(text, form);
   if (number && range.holds(*number))
      return *number;

   constexpr std::int64_t k32Bits = std::numeric_limits<std::uint32_t>::max();
   std::string why;
   // The most specific reason wins: with range 1..100 and 0 unusable, "0" gives "0 is not usable"
   // and "5000000000" gives "beyond 32 bits"; with 1..65535 and 0 usable, 70000 gives "outside
   // 0..65535".
   if (text.empty())
      why = "empty";
   else if (!number)
      why = "not a number";
   else if (*number > k32Bits || *number < -k32Bits)
      why = "beyond 32 bits";
   else if (*number == 0)
      why = "0 is not usable";
   else
      why = "outside " + std::to_string(range.zeroUsable ? std::min<std::int64_t>(0, range.min) : range.min) +
            ".." + std::to_string(range.max);
   SBC_LOG(log::kWarning) << "Unusable value for " << key << " in " << section.FullPath() << ": \""
                          << PrintableText(text) << "\" (" << why << "); using " << fallback;
   return fallback;
}

// ---------------------------------------------------------------- manager

void ConfigMgr::setExecutablePath(std::string rawPath)
{
   for (char& c : rawPath)
      if (c == '\\')
         c = '/';
   exePath = std::move(rawPath);
   std::size_t slash = exePath.rfind('/');
   // appDir keeps the trailing "/", e.g. "/a/b/prog" gives "/a/b/"; a bare name takes the current
   // directory.
   if (slash != std::string::npos)
      appDir = exePath.substr(0, slash + 1);
   else
      appDir = platform::currentDirectory();
}

bool ConfigMgr::ParseCommandLine(int initialMode, const std::vector<std::string>& args)
{
   mode = initialMode;
   // mode is set before the empty check, so even a false return leaves initialMode in force.
   if (args.empty())
      return false;
   setExecutablePath(platform::executablePath());
   std::cout << "Full app pathname: " << exePath << "\n"
             << "Application path: " << appDir << std::endl;
   for (const std::string& arg : args)
   {
      // Each argument not starting with "-" replaces configPath, so the last one wins; an option
      // is matched on its second character alone, so "-console" also selects console mode.
      if (arg.empty() || arg[0] != '-')
      {
         configPath = arg;
         continue;
      }
      char option = arg.size() > 1 ? arg[1] : '\0';
      if (option == 'c' || option == 'C')
         mode = kConsole;
      else if (option == 'm' || option == 'M')
         mode = kMonitor;
      else
         std::cout << "Invalid option: " << arg << std::endl;
   }
   return true;
}

namespace
{
// A directory opens as a stream here but is no configuration file: it is
// refused as a file that cannot be opened, before the tree is emptied.
bool openConfigFile(const std::string& path, std::ifstream& in)
{
   std::error_code ec;
   if (std::filesystem::is_directory(path, ec))
      return false;
   in.open(path);
   return in.is_open();
}
}

bool ConfigMgr::Load()
{
   std::ifstream main;
   if (!openConfigFile(configPath, main))
   {
      std::cout << " ** Can't open configuration file: '" << configPath << std::endl;
      return false;
   }
   // The tree is emptied only once the main file opened; the local file then parses into the same
   // tree, so its keys override.
   root.keys.clear();
   root.children.clear();
   root.Parse(main);

   std::string localPath = configPath + ".local";
   std::ifstream local;
   if (openConfigFile(localPath, local))
      root.Parse(local);
   else
      std::cout << "Local config file not found: " << localPath << std::endl;

   InitLog();
   return true;
}

bool ConfigMgr::Write(bool legacy, std::string_view content, const std::string& failover)
{
   const std::string tmpPath = configPath + ".tmp";
   SBC_LOG(log::kCrit) << "Creating config " << tmpPath << ", failover " << failover << ", legacy "
                       << (legacy ? 1 : 0);

   // The file holds the bridges' passwords: only the owner may read it.
   int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   // fdopen hands fd to the FILE, so fd is closed directly only when fdopen failed; errno is saved
   // before that close can change it.
   std::FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
   if (!out)
   {
      int openError = errno;
      if (fd >= 0)
         ::close(fd);
      SBC_LOG(log::kCrit) << "Failed to open config file for write: error " << openError;
      return false;
   }
   std::size_t written = content.empty() ? 0 : std::fwrite(content.data(), 1, content.size(), out);
   int writeError = errno;
   // The bytes must be on disk before the rename makes them the
   // configuration, or a crash could leave an empty file behind it.
   bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
   if (!flushed)
      writeError = errno;
   // fclose always runs to release the FILE, but its error counts only when flushing had
   // succeeded, so the first failure's errno is logged.
   if (std::fclose(out) != 0 && flushed)
   {
      flushed = false;
      writeError = errno;
   }
   if (written < content.size() || !flushed)
   {
      SBC_LOG(log::kCrit) << "Failed to write to config file: error " << writeError;
      return false;
   }

   // The old file is not deleted before the rename: rename replaces it in
   // one step, so no crash or failure can leave the process without a
   // configuration file. A missing old file still fails as a failed
   // removal would, since the caller writes over an existing file only.
   SBC_LOG(log::kNotice) << "Removing old config";
   struct stat st;
   if (::lstat(configPath.c_str(), &st) != 0)
   {
      SBC_LOG(log::kCrit) << "Failed to remove the old config file: error " << errno;
      return false;
   }
   if (std::rename(tmpPath.c_str(), configPath.c_str()) != 0)
   {
      SBC_LOG(log::kCrit) << "Failed to overwrite the config file: error " << errno;
      return false;
   }
   SBC_LOG(log::kNotice) << "Overwritten config file";
   return true;
}

std::uint64_t ParseLogSize(const std::string& text, std::uint64_t fallback)
{
   constexpr std::uint64_t kMax = 4294836223ULL;
   unsigned number = 0;
   char unit = 0;
   // sscanf reads an unsigned number and then the very next character, blank included: "10M" gives
   // 10485760, "10 M" takes the blank as unit and gives 10, "abc" gives fallback.
   int fields = std::sscanf(text.c_str(), "%u%c", &number, &unit);
   if (fields < 1)
      return fallback;
   std::uint64_t size = number;
   if (fields == 1)
      return size;
   if (unit == 'K')
      size *= 1024ULL;
   else if (unit == 'M')
      size *= 1048576ULL;
   else if (unit == 'G')
      size *= 1073741824ULL;
   // Only values with a unit character are capped; e.g. "4G" gives 4294967296, which exceeds kMax
   // and returns kMax.
   return size > kMax ? kMax : size;
}
}
