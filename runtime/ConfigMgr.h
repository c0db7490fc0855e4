#pragma once
// The configuration: an INI-style file whose section headers are "/"-separated
// paths, parsed into a tree of sections, plus the manager that knows the
// command line, loads the file with its ".local" overlay, applies the [Log]
// section and rewrites the file when the PBX pushes a new one.
//
// Readers find their section with FindSection on the root, look each key up
// with FindKey, keep their own default when the key is absent, and otherwise
// convert the value list with ConfigValueAsText or ConfigValueAsInt (so a key
// present with an empty list reads as "" or 0, not as the default). Numeric
// settings go through ConfigNumber, which also replaces a value its reader
// can't use.
//
// No locks: the tree is parsed and read by one thread at a time, and readers
// copy what they need at start-up.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvt
{
// The values of one key line, in the order written; may be empty.
using ConfigValues = std::vector<std::string>;

// What ConfigValueAsText returns for an empty value list.
extern const std::string emptyConfigValue;

// One node of the tree. A child's `name` is its key in its parent's
// `children`, and its `parent` points back; sections never move (children
// point to them), so a section can be neither copied nor moved.
class ConfigSection
{
 public:
   ConfigSection() = default;
   ConfigSection(ConfigSection* parentSection, std::string sectionName)
      : parent(parentSection), name(std::move(sectionName))
   {
   }
   ConfigSection(const ConfigSection&) = delete;
   ConfigSection& operator=(const ConfigSection&) = delete;

   // Sections nest this deep at most. A file could otherwise build a tree
   // so deep that tearing it down (recursively, map by map) overflows the
   // stack; no reader looks below the second level.
   static constexpr std::size_t kMaxSectionDepth = 64;

   // Reads the whole stream into the tree that holds this section; headers
   // are resolved from the root, and keys before the first header go to the
   // root. Prints "** Section: [<path>]" on standard output for each header.
   // Throws std::runtime_error at the first syntax error (a header deeper
   // than kMaxSectionDepth is one); what was parsed before it stays.
   void Parse(std::istream& in);

   // The section at that path from the root, created level by level.
   ConfigSection& GetOrCreateSection(const std::string& path);

   // A leading "[" starts the search at the root, otherwise at this section;
   // null when a piece names no child.
   ConfigSection* FindSection(std::string_view path);
   const ConfigSection* FindSection(std::string_view path) const;

   const ConfigValues* FindKey(const std::string& key) const;

   // Appends the children's names, byte-wise ascending; `out` is not cleared.
   void ChildNames(std::vector<std::string>& out) const;

   // "[Bridge/office]"; the root gives "[]".
   std::string FullPath() const;

   ConfigSection& Root();
   const ConfigSection& Root() const;

   ConfigSection* parent = nullptr;
   std::string name;
   std::map<std::string, ConfigValues> keys;
   std::map<std::string, ConfigSection> children;
};

// The first value, or emptyConfigValue for an empty list.
const std::string& ConfigValueAsText(const ConfigValues& values);
// The first value through atol (blanks, sign, digits up to the first other
// character; 0 without digits); 0 for an empty list. A number beyond 32 bits
// gives the nearest limit.
std::int32_t ConfigValueAsInt(const ConfigValues& values);

// How a numeric key is written. Decimal: as ConfigValueAsInt reads it. Base0
// also takes "0x" hexadecimal and leading-zero octal.
enum class NumberForm
{
   Decimal,
   Base0,
};

// The number at the start of `text` (blanks and a sign first, digits up to
// the first other character); empty when no digit comes. A number past 64
// bits stops at the nearest limit.
std::optional<std::int64_t> ParseConfigNumber(std::string_view text, NumberForm form = NumberForm::Decimal);

// What a reader can do with a numeric key: the range it can use, and whether
// 0 is usable apart from that range (a "0 = none" beside a range from 1).
struct NumberRange
{
   std::int64_t min;
   std::int64_t max;
   bool zeroUsable;

   bool holds(std::int64_t value) const { return value == 0 ? zeroUsable : value >= min && value <= max; }
};

// A numeric key of `section` as its reader can use it: `fallback` when the
// key is absent; an empty value is 0. A value that is not a number, or whose
// number is outside `range` (a typo could otherwise stop or stall the child,
// or be cut to some other number), is replaced by `fallback` with one
// warning naming the key, the value and the number used instead.
std::int64_t ConfigNumber(const ConfigSection& section, const std::string& key, std::int64_t fallback,
                          NumberRange range, NumberForm form = NumberForm::Decimal);

// Splits at any of `delimiters`; empty pieces are kept only with keepEmpty,
// and an empty rest after the last delimiter is never a piece. `out` is
// cleared first. Returns the number of pieces.
std::size_t SplitString(std::vector<std::string>& out, std::string_view text,
                        std::string_view delimiters, bool keepEmpty);

// The next logical line (cut at CR, LF, "#" or ";"), skipping lines that are
// empty after the cut; "" at the end of input. `lineCounter` advances by one
// per physical line, and by one more for every further 1023-byte piece of
// an over-long line.
std::string ReadConfigLine(std::istream& in, int& lineCounter);

enum ConfigLineKind : int
{
   kConfigNothing = 0,
   kConfigHeader = 1,   // out = {path}
   kConfigKey = 2,      // out = {key, values...}
   kConfigError = 3,
};
int TokenizeConfigLine(const std::string& line, std::vector<std::string>& out);

class ConfigMgr
{
 public:
   // Run modes.
   static constexpr int kMonitor = 0;
   static constexpr int kConsole = 1;

   // Learns the run mode, the executable's location and the configuration
   // path. False when `args` (the arguments after the program name) is empty.
   bool ParseCommandLine(int initialMode, const std::vector<std::string>& args);

   // Sets exePath ("\" turned into "/") and appDir from a raw executable
   // path; ParseCommandLine calls it with the platform's answer.
   void setExecutablePath(std::string rawPath);

   // Parses the configuration file and then "<file>.local" over it, then
   // applies [Log]. False (and the tree unchanged) when the main file cannot
   // be opened. A syntax error in either file escapes as std::runtime_error,
   // leaving what was parsed and the log settings in force.
   bool Load();

   // Replaces the configuration file with `content` through "<file>.tmp".
   // The old file is replaced in one atomic rename, so a failure at any
   // step leaves either the old or the new file in place.
   bool Write(bool legacy, std::string_view content, const std::string& failover);

   // Applies the [Log] section to the logger (defined with the logger).
   void InitLog();

   int mode = kMonitor;
   std::string exePath;
   std::string appDir;
   std::string configPath;
   ConfigSection root;
   // Shown in the log banner; the application sets it before the first Load.
   std::string hostName;
};

// The [Log] "Size" value, scanned as "%u%c": a number with a character after
// it is multiplied by 1024, 1048576 or 1073741824 for K, M or G (capitals;
// by 1 for any other character) and capped at 4294836223; a bare number is
// the size in bytes as it stands. `fallback` when no number can be read.
std::uint64_t ParseLogSize(const std::string& text, std::uint64_t fallback);
}
