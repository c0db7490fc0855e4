#include "runtime/Log.h"

#include <syslog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/Thread.h"
#include "runtime/ConfigMgr.h"
#include "runtime/Clock.h"
#include "runtime/LogRepeat.h"

namespace zuvt::log
{
namespace
{
// Every category, so that the `Resip` key can set the library's at once.
std::vector<Category*>& registry()
{
   static std::vector<Category*> categories;
   return categories;
}
std::mutex& registryMutex()
{
   static std::mutex m;
   return m;
}

constexpr std::string_view kLevelNames[] = {"NONE", "EMERG", "ALERT",   "CRIT", "ERR", "WARNING",
                                            "NOTICE", "INFO", "DEBUG", "STACK", "CERR"};

// The sink and its settings. `sinkMutex` serialises every write and every
// re-initialisation; it is held while the external hook runs, so the hook
// must not log.
struct Sink
{
   std::mutex mutex;
   SinkType type = SinkType::Cout;
   std::string appName = "Qel";
   std::string path;
   std::FILE* file = nullptr;
   std::uint64_t fileSize = 0;
   std::uint64_t maxBytes = 0;
   ExternalLogger* external = nullptr;
   bool syslogOpen = false;
};

Sink& sink()
{
   static Sink s;
   return s;
}

void openFile(Sink& s)
{
   if (s.file)
      std::fclose(s.file);
   s.file = std::fopen(s.path.c_str(), "ab");
   s.fileSize = 0;
   if (s.file)
   {
      struct stat st;
      if (::fstat(::fileno(s.file), &st) == 0)
         s.fileSize = static_cast<std::uint64_t>(st.st_size);
   }
}

int syslogPriority(int level)
{
   if (level < 0)
      return LOG_DEBUG;
   if (level > LOG_DEBUG)
      return LOG_DEBUG;
   return level;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
   if (a.size() != b.size())
      return false;
   for (std::size_t i = 0; i < a.size(); ++i)
   {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z')
         x = static_cast<char>(x - 'a' + 'A');
      if (y >= 'a' && y <= 'z')
         y = static_cast<char>(y - 'a' + 'A');
      if (x != y)
         return false;
   }
   return true;
}
}

std::atomic<int> Log::mainLevel_{kWarning};

Category::Category(const char* name, bool library) : name_(name), library_(library)
{
   std::lock_guard<std::mutex> lock(registryMutex());
   registry().push_back(this);
}

void Log::initialize(SinkType type, int level, std::string_view appName, std::string_view file,
                     ExternalLogger* external)
{
   Sink& s = sink();
   std::lock_guard<std::mutex> lock(s.mutex);
   if (s.file)
   {
      std::fclose(s.file);
      s.file = nullptr;
   }
   s.type = type;
   s.appName = std::string(appName);
   s.path = std::string(file);
   s.external = external;
   if (type == SinkType::File)
      openFile(s);
   if (type == SinkType::Syslog && !s.syslogOpen)
   {
      ::openlog(nullptr, LOG_PID, LOG_DAEMON);
      s.syslogOpen = true;
   }
   mainLevel_.store(level, std::memory_order_relaxed);
}

void Log::setMaxByteCount(std::uint64_t bytes)
{
   Sink& s = sink();
   std::lock_guard<std::mutex> lock(s.mutex);
   s.maxBytes = bytes;
}

void Log::setLevel(int level) { mainLevel_.store(level, std::memory_order_relaxed); }

void Log::setLevel(int level, Category& category) { category.setLevel(level); }

void Log::setLibraryLevel(int level)
{
   std::lock_guard<std::mutex> lock(registryMutex());
   for (Category* c : registry())
      if (c->isLibrary())
         c->setLevel(level);
}

int Log::level() { return mainLevel_.load(std::memory_order_relaxed); }

int Log::toLevel(std::string_view text)
{
   std::string_view name = text;
   if (name.substr(0, 4) == "LOG_")
      name.remove_prefix(4);
   for (std::size_t i = 0; i < std::size(kLevelNames); ++i)
      if (equalsIgnoreCase(name, kLevelNames[i]))
         return static_cast<int>(i) - 1;
   std::cerr << "Choosing Debug level since string was not understood: " << text << std::endl;
   return kDebug;
}

SinkType Log::toType(std::string_view text)
{
   if (text == "file" || text == "FILE")
      return SinkType::File;
   if (text == "cout" || text == "COUT")
      return SinkType::Cout;
   if (text == "cerr" || text == "CERR")
      return SinkType::Cerr;
   return SinkType::Syslog;
}

std::string_view Log::levelName(int level)
{
   if (level >= -1 && level <= 9)
      return kLevelNames[level + 1];
   return "VERBOSE";
}

void Log::write(int level, const Category& category, std::string_view file, int line,
                std::string_view function, std::string_view message)
{
   std::int64_t ms = clock::wallMillis();
   std::time_t secs = static_cast<std::time_t>(ms / 1000);
   std::tm tm{};
   ::localtime_r(&secs, &tm);
   char stamp[64];
   std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%03d", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<int>(ms % 1000));

   Sink& s = sink();
   std::string body;
   body.reserve(message.size() + function.size() + 2);
   body.append(function);
   body.append(": ");
   body.append(message);

   std::string lineText;
   lineText.reserve(body.size() + 96);
   lineText.append(levelName(level));
   lineText.append(" | ");
   lineText.append(stamp);
   lineText.append(" | ");
   {
      std::lock_guard<std::mutex> lock(s.mutex);
      lineText.append(s.appName);
   }
   lineText.append(" | ");
   lineText.append(category.name());
   lineText.append(" | ");
   lineText.append(std::to_string(platform::currentThreadId()));
   lineText.append(" | ");
   lineText.append(file);
   lineText.push_back(':');
   lineText.append(std::to_string(line));
   lineText.append(" | ");
   lineText.append(body);

   std::lock_guard<std::mutex> lock(s.mutex);
   if (s.external &&
       !(*s.external)(level, category, s.appName, file, line, body, lineText))
      return;
   switch (s.type)
   {
      case SinkType::Cout:
         std::cout << lineText << '\n' << std::flush;
         break;
      case SinkType::Cerr:
         std::cerr << lineText << '\n' << std::flush;
         break;
      case SinkType::Syslog:
         ::syslog(syslogPriority(level), "%s", lineText.c_str());
         break;
      case SinkType::File:
      {
         std::uint64_t need = lineText.size() + 1;
         if (s.maxBytes != 0 && s.file && s.fileSize + need > s.maxBytes && s.fileSize > 0)
         {
            std::fclose(s.file);
            s.file = nullptr;
            std::string old = s.path + ".old";
            std::remove(old.c_str());
            std::rename(s.path.c_str(), old.c_str());
            openFile(s);
         }
         if (!s.file)
            openFile(s);
         if (s.file)
         {
            lineText.push_back('\n');
            std::fwrite(lineText.data(), 1, lineText.size(), s.file);
            std::fflush(s.file);
            s.fileSize += lineText.size();
         }
         break;
      }
   }
}

Guard::Guard(int level, const Category& category, const char* file, int line, const char* function,
             RepeatedLine* repeatSite, std::uint64_t repeatKey)
   : level_(level),
     category_(category),
     file_(file),
     line_(line),
     function_(function),
     repeatSite_(repeatSite),
     repeatKey_(repeatKey)
{
}

Guard::~Guard()
{
   try
   {
      if (repeatSite_)
         repeatSite_->write(repeatKey_, level_, category_, sourceFileName(file_), line_,
                            qualifiedFunctionName(function_), stream_.str());
      else
         Log::write(level_, category_, sourceFileName(file_), line_, qualifiedFunctionName(function_),
                    stream_.str());
   }
   catch (...)
   {
      // A log line that cannot be written must never take its caller down.
   }
}

std::string qualifiedFunctionName(std::string_view pretty)
{
   // Cut the parameter list: the first "(" that is not part of an
   // "operator()" name, outside template brackets.
   int angle = 0;
   std::size_t end = pretty.size();
   for (std::size_t i = 0; i < pretty.size(); ++i)
   {
      char c = pretty[i];
      if (c == '<')
         ++angle;
      else if (c == '>' && angle > 0)
         --angle;
      else if (c == '(' && angle == 0)
      {
         if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && pretty.substr(i, 2) == "()")
         {
            ++i;
            continue;
         }
         end = i;
         break;
      }
   }
   std::string_view head = pretty.substr(0, end);
   // The name starts after the last blank outside template brackets (the
   // return type and qualifiers come before it).
   angle = 0;
   std::size_t start = 0;
   for (std::size_t i = 0; i < head.size(); ++i)
   {
      char c = head[i];
      if (c == '<')
         ++angle;
      else if (c == '>' && angle > 0)
         --angle;
      else if (c == ' ' && angle == 0)
         start = i + 1;
   }
   std::string_view name = head.substr(start);
   while (!name.empty() && (name.front() == '*' || name.front() == '&'))
      name.remove_prefix(1);
   // A helper in an unnamed namespace is still a free function: the
   // compiler's "{anonymous}::" is no part of its name.
   std::string result(name);
   constexpr std::string_view kAnonymous = "{anonymous}::";
   for (std::size_t at = result.find(kAnonymous); at != std::string::npos; at = result.find(kAnonymous, at))
      result.erase(at, kAnonymous.size());
   return result;
}

std::string_view sourceFileName(std::string_view path)
{
   std::size_t slash = path.find_last_of('/');
   if (slash != std::string_view::npos)
      path.remove_prefix(slash + 1);
   std::size_t dot = path.find_last_of('.');
   if (dot != std::string_view::npos && dot > 0)
      path = path.substr(0, dot);
   return path;
}
}

TunnelLogSubsystem tunnelLogSubsystem;

TunnelLogSubsystem::TunnelLogSubsystem() : zuvt::log::Category("SBC", false) {}

TunnelLogSubsystem::~TunnelLogSubsystem() = default;

bool TunnelLogSubsystem::operator()(int level, const zuvt::log::Category&, std::string_view,
                                    std::string_view, int, std::string_view,
                                    std::string_view messageWithHeaders)
{
   if (level > remoteLevel.load() || level > zuvt::log::kInfo)
      return true;
   // The frame length is 16 bits: a longer line is cut so that it still fits.
   constexpr std::size_t kMaxText = 0xFFFF - 5;
   std::string_view text = messageWithHeaders.substr(0, kMaxText);
   std::uint16_t length = static_cast<std::uint16_t>(text.size() + 5);
   std::uint16_t check = static_cast<std::uint16_t>(~length);
   std::string record;
   record.reserve(text.size() + 9);
   record.push_back(static_cast<char>(length & 0xFF));
   record.push_back(static_cast<char>(length >> 8));
   record.push_back(static_cast<char>(check & 0xFF));
   record.push_back(static_cast<char>(check >> 8));
   record.append("LOGE");
   record.append(text);
   record.push_back('\0');
   remoteQueue.push(std::move(record));
   return true;
}

void TunnelLogSubsystem::set(int level)
{
   SBC_LOG(zuvt::log::kCrit) << "Remote: set logging level to " << level;
   zuvt::log::Log::setLevel(level, *this);
}

// ---------------------------------------------------------------- [Log] set-up
// Kept with the logger, whose settings it applies.

namespace
{
constexpr const char* kVersion = "20.0.100";
constexpr std::uint64_t kDefaultLogSize = 104857600;

std::string keyText(const zuvt::ConfigSection* section, const char* key, const char* fallback)
{
   if (!section)
      return fallback;
   const zuvt::ConfigValues* values = section->FindKey(key);
   return values ? zuvt::ConfigValueAsText(*values) : std::string(fallback);
}

int levelOrVerbose(const std::string& text)
{
   if (text.size() == 7)
   {
      std::string upper = text;
      for (char& c : upper)
         if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
      if (upper == "VERBOSE")
         return zuvt::log::kVerbose;
   }
   return zuvt::log::Log::toLevel(text);
}
}

void zuvt::ConfigMgr::InitLog()
{
   using zuvt::log::Log;
   const ConfigSection* section = root.FindSection("[Log]");

   const std::string typeText = keyText(section, "Type", "file");
   const std::string levelText = keyText(section, "Level", "WARNING");
   const std::string resipText = keyText(section, "Resip", "NONE");
   const std::string remoteText = keyText(section, "Remote", "NONE");
   std::string fileText = keyText(section, "File", "./Logs/vidaro.log");
   if (fileText.find_first_not_of(" \t") == std::string::npos)
      fileText = "./Logs/vidaro.log";
   std::uint64_t size = kDefaultLogSize;
   if (section)
      if (const ConfigValues* values = section->FindKey("Size"))
         size = ParseLogSize(ConfigValueAsText(*values), kDefaultLogSize);

   const log::SinkType type = Log::toType(typeText);
   const int mainLevel = levelOrVerbose(levelText);
   const int resipLevel = levelOrVerbose(resipText);
   int remoteLevel = Log::toLevel(remoteText);
   if (remoteLevel > log::kInfo)
      remoteLevel = log::kInfo;

   std::string path = fileText;
   if (type == log::SinkType::File)
   {
      // A drive-qualified path (holding ":") or, on this platform, one from
      // the root is used as it stands; anything else is relative to the
      // application directory, so the default lands next to the executable.
      if (path.find(':') == std::string::npos && path.front() != '/')
         path = appDir + path;
      std::size_t sep = path.rfind('\\');
      if (sep == std::string::npos)
         sep = path.rfind('/');
      if (sep != std::string::npos)
      {
         std::string dir = path.substr(0, sep);
         if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            std::perror("log directory");
      }
      if (mode == kMonitor)
      {
         path += ".mon";
         SBC_LOG(log::kCrit) << "Writing logs to " << path;
      }
   }
   std::cout << "Writing logs to: " << path << std::endl;

   Log::initialize(type, mainLevel, "Qel", path, &tunnelLogSubsystem);
   Log::setMaxByteCount(size);
   Log::setLibraryLevel(resipLevel);
   tunnelLogSubsystem.configuredRemoteLevel = remoteLevel;

   SBC_LOG(log::kCrit) << "====================== Qel Velmaro " << kVersion << " @ " << hostName
                       << " ======================";
   SBC_LOG(log::kCrit) << "Log started: type = " << typeText << ", level = " << levelText
                       << ", size = " << size << ", resip = "
                       << (resipLevel == log::kNone ? levelText : resipText)
                       << ", remote = " << remoteLevel;
}
