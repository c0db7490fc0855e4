#pragma once
// The program's logger: levels on the syslog scale, categories with levels of
// their own, one sink (file with roll-over to ".old", standard output,
// standard error or syslog) and an external hook that sees every formatted
// line. A statement whose level is off costs one level test:
//
//    SBC_LOG(4) << "Bridge failure on " << place;          // the "SBC" category
//    LOG_CAT(7, sipTransportCategory) << "...";            // any other category
//
// Each line carries its level, time, the application name, the category, the
// thread id, the source file name (without folders or extension), the line and
// the qualified function name:
//    LEVEL | YYYYMMDD-HHMMSS.mmm | Qel | <category> | <thread id> | <file>:<line> | <function>: <message>
// A message's control bytes (but line feeds and tabs) are written as
// "\xNN". Lines that the file sink cannot write are counted; the first line
// written after them says how many were lost and since when.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "runtime/PacketQueue.h"

namespace zuvt::log
{
// Levels as the SIP library named them; kVerbose lets every line through.
enum Level : int
{
   kNone = -1,
   kEmerg = 0,
   kAlert = 1,
   kCrit = 2,
   kErr = 3,
   kWarning = 4,
   kNotice = 5,
   kInfo = 6,
   kDebug = 7,
   kStack = 8,
   kCerr = 9,
   kVerbose = 20,
};

enum class SinkType
{
   Cout,
   Cerr,
   Syslog,
   File,
};

// A log category. Its own level starts at -1: it follows the main level.
// Categories are created as globals; `library` marks the SIP layer's own
// categories, whose level the `Resip` configuration key sets together.
class Category
{
 public:
   Category(const char* name, bool library);
   Category(const Category&) = delete;
   Category& operator=(const Category&) = delete;

   const char* name() const { return name_; }
   bool isLibrary() const { return library_; }
   int level() const { return level_.load(std::memory_order_relaxed); }
   void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }

 private:
   const char* name_;
   bool library_;
   std::atomic<int> level_{kNone};
};

// Sees every line that passed its category's level test, on the logging
// thread, before the sink writes it. Returning false suppresses the sink.
class ExternalLogger
{
 public:
   virtual ~ExternalLogger() = default;
   virtual bool operator()(int level, const Category& category, std::string_view appName,
                           std::string_view file, int line, std::string_view message,
                           std::string_view messageWithHeaders) = 0;
};

class Log
{
 public:
   static bool isLogging(int level, const Category& category)
   {
      int own = category.level();
      return level <= (own != kNone ? own : mainLevel_.load(std::memory_order_relaxed));
   }

   // (Re)starts the sink. For a file sink `file` is the path; the file is
   // opened for appending.
   static void initialize(SinkType type, int level, std::string_view appName, std::string_view file,
                          ExternalLogger* external);
   // The file is rolled over to "<file>.old" when a line would take it past
   // this size; 0 means no limit.
   static void setMaxByteCount(std::uint64_t bytes);
   static void setLevel(int level);                       // main level
   static void setLevel(int level, Category& category);   // one category
   static void setLibraryLevel(int level);                // every library category
   static int level();
   // What the file sink writes with, in place of write(2): a test's full
   // disk. nullptr restores write(2).
   using FileWriter = ssize_t (*)(int fd, const void* data, std::size_t size);
   static void setFileWriter(FileWriter writer);

   // "NONE" .. "CERR" (optional "LOG_" prefix in capitals, case ignored) give
   // -1 .. 9; any other text gives 7 and a message on standard error.
   static int toLevel(std::string_view text);
   // "file"/"FILE", "cout"/"COUT", "cerr"/"CERR"; anything else is syslog.
   static SinkType toType(std::string_view text);
   static std::string_view levelName(int level);

   // Writes one line; used by Guard.
   static void write(int level, const Category& category, std::string_view file, int line,
                     std::string_view function, std::string_view message);

 private:
   static std::atomic<int> mainLevel_;
};

class RepeatedLine;

// Builds one line and writes it when it goes out of scope (through the site
// of a line that repeats, runtime/LogRepeat.h, when given one).
class Guard
{
 public:
   Guard(int level, const Category& category, const char* file, int line, const char* function,
         RepeatedLine* repeatSite = nullptr, std::uint64_t repeatKey = 0);
   ~Guard();
   Guard(const Guard&) = delete;
   Guard& operator=(const Guard&) = delete;
   std::ostream& stream() { return stream_; }

 private:
   int level_;
   const Category& category_;
   const char* file_;
   int line_;
   const char* function_;
   RepeatedLine* repeatSite_;
   std::uint64_t repeatKey_;
   std::ostringstream stream_;
};

// "bool zuvt::ConfigMgr::Write(bool, const std::string&)" -> "zuvt::ConfigMgr::Write"
std::string qualifiedFunctionName(std::string_view prettyFunction);
// "/x/y/ConfigMgr.cpp" -> "ConfigMgr"
std::string_view sourceFileName(std::string_view path);
}

// The program's one category, "SBC", with the remote-log queue: lines at or
// below both `remoteLevel` (set by the PBX) and 6 are framed as "LOGE" tunnel
// frames and queued (at most 100; further records are dropped while it is
// full) for the tunnel link to send.
class TunnelLogSubsystem : public zuvt::log::Category, public zuvt::log::ExternalLogger
{
 public:
   static constexpr std::size_t kRemoteQueueCapacity = 100;

   TunnelLogSubsystem();
   ~TunnelLogSubsystem() override;

   bool operator()(int level, const zuvt::log::Category& category, std::string_view appName,
                   std::string_view file, int line, std::string_view message,
                   std::string_view messageWithHeaders) override;

   // Sets the level of the "SBC" category (the "LOGS" message); -1 makes it
   // follow the main level again.
   void set(int level);

   std::atomic<int> remoteLevel{-1};
   int configuredRemoteLevel = -1;
   zuvt::PacketQueue remoteQueue{kRemoteQueueCapacity};
};

extern TunnelLogSubsystem tunnelLogSubsystem;

// A one-pass loop rather than if/else, so that a statement under an
// unbraced "if" draws no dangling-else warning.
#define LOG_CAT(level, category)                                                             \
   for (bool zuvtLogOnce_ = ::zuvt::log::Log::isLogging((level), (category)); zuvtLogOnce_;  \
        zuvtLogOnce_ = false)                                                                \
   ::zuvt::log::Guard((level), (category), __FILE__, __LINE__, __PRETTY_FUNCTION__).stream()

#define SBC_LOG(level) LOG_CAT(level, ::tunnelLogSubsystem)
