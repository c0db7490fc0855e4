/*
 * Formats log lines and sends them to one process-wide sink: stdout, stderr, syslog, or an
 * appended file that rotates to a single .old copy at a size limit. The sink's mutex serialises
 * every write and every re-initialisation. A Guard collects a streamed message and, when
 * destroyed, passes it with its call site to Log::write or to a repeat site. Log::write escapes
 * control bytes, builds the header and offers the line first to an optional external hook.
 * Categories register themselves so that library ones can share a level. TunnelLogSubsystem is
 * both a category and that hook, queuing framed copies of lines for a remote side, and
 * ConfigMgr::InitLog reads the [Log] section and applies it through Log's setters.
 */
#include "runtime/Log.h"

#include <fcntl.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "platform/Socket.h"
#include "platform/Thread.h"
#include "runtime/ConfigMgr.h"
#include "runtime/Clock.h"
#include "runtime/LogRepeat.h"
#include "runtime/Tools.h"

namespace zuvt::log
{
namespace
{
// Every category, so that the `Resip` key can set the library's at once.
std::vector<Category*>& registry()
{
   // Raw pointers to every Category built, read by setLibraryLevel under registryMutex.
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
   // Until initialize runs, lines go to stdout.
   SinkType type = SinkType::Cout;
   std::string appName = "Qel";
   std::string path;
   platform::Fd file;
   std::uint64_t fileSize = 0;
   // Zero means the file has no size limit.
   std::uint64_t maxBytes = 0;
   // Called before each line. A false return suppresses the sink's own output for that line.
   ExternalLogger* external = nullptr;
   bool syslogOpen = false;
   // When set, it is used in place of write(2) and treated the same way: a count written, or a
   // negative value with errno.
   Log::FileWriter writer = nullptr;
   // Lines the file sink could not write (a full disk, a file that cannot
   // be opened) since the last one it wrote: how many, the wall-clock time
   // of the first, the error of the last.
   std::uint64_t lost = 0;
   std::int64_t lostSinceMs = 0;
   int lostError = 0;
   // The last write stopped inside a line: the next one starts a new line,
   // or it would be glued onto the fragment.
   bool cutShort = false;
};

Sink& sink()
{
   static Sink s;
   return s;
}

// Opens s.path for appending; the error number, 0 on success.
int openFile(Sink& s)
{
   // Reopening resets fileSize and then reads the existing size, so appending to a file already
   // near the limit still triggers rotation.
   s.file.reset(::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
   s.fileSize = 0;
   // On failure the file stays closed, and the next line tries to open it again.
   if (!s.file)
      return errno;
   struct stat st;
   if (::fstat(s.file.get(), &st) == 0)
      s.fileSize = static_cast<std::uint64_t>(st.st_size);
   return 0;
}

// Writes all of `text`; how much was written and the error that stopped it.
std::pair<std::size_t, int> writeAll(Sink& s, std::string_view text)
{
   std::size_t done = 0;
   while (done < text.size())
   {
      // EINTR is retried; any other error stops the loop with what was written so far.
      ssize_t n = s.writer ? s.writer(s.file.get(), text.data() + done, text.size() - done)
                        : ::write(s.file.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
         continue;
      // A write of zero bytes is reported as EIO so the loop cannot spin on it.
      if (n <= 0)
         return {done, n < 0 ? errno : EIO};
      done += static_cast<std::size_t>(n);
   }
   s.fileSize += done;
   return {done, 0};
}

std::string stampText(std::int64_t ms)
{
   // Takes milliseconds since the epoch and shows them in local time as YYYYMMDD-HHMMSS.mmm. For
   // example, 1500 ms is second 1 with 500 as the fraction.
   std::time_t secs = static_cast<std::time_t>(ms / 1000);
   std::tm tm{};
   ::localtime_r(&secs, &tm);
   char stamp[64];
   std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
   return stamp;
}

std::string formatLine(int level, const Category& category, std::string_view appName, std::string_view file,
                       int line, std::string_view body, std::int64_t ms)
{
   std::string text;
   // 96 bytes covers the header fields in the common case; longer headers only cost a
   // reallocation.
   text.reserve(body.size() + 96);
   // Fields are level, stamp, app, category, thread id, file:line, then the body, each joined by "
   // | ".
   text.append(Log::levelName(level));
   text.append(" | ");
   text.append(stampText(ms));
   text.append(" | ");
   text.append(appName);
   text.append(" | ");
   text.append(category.name());
   text.append(" | ");
   text.append(std::to_string(platform::currentThreadId()));
   text.append(" | ");
   text.append(file);
   text.push_back(':');
   text.append(std::to_string(line));
   text.append(" | ");
   text.append(body);
   return text;
}

// A quick look for what may need escaping; a byte from 0x80 on may belong to
// a C1 control or to no character at all, which the escaping then sorts out
// (printable UTF-8 stays as it is).
bool holdsControlBytes(std::string_view message)
{
   // Newline and tab pass through. Any other byte below 0x20, DEL, and every byte from 0x80 send
   // the message to ControlBytesEscaped.
   return std::any_of(message.begin(), message.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\n' && b != '\t') || b >= 0x7F;
   });
}

// Writes one formatted line to the file sink, and before it, once writing
// works again, the line that counts what was lost. Called under s.mutex.
void writeToFile(Sink& s, std::string lineText, std::int64_t ms)
{
   // The newline added below counts toward the size.
   std::uint64_t need = lineText.size() + 1;
   // Rotates only when a limit is set, a file is open, this line would push it over, and the file
   // is not empty. So a line longer than the limit lands in a fresh file instead of rotating on
   // every line. Example: limit 100, size 90, a 10-byte line needs 11, and 101 > 100, so the file
   // rotates.
   if (s.maxBytes != 0 && s.file && s.fileSize + need > s.maxBytes && s.fileSize > 0)
   {
      s.file.reset();
      // One generation is kept: the previous .old is removed and the current file takes its name.
      // The path is then reopened empty below.
      std::string old = s.path + ".old";
      std::remove(old.c_str());
      std::rename(s.path.c_str(), old.c_str());
   }
   // A closed file, whether after rotation or an earlier failure, is reopened here on every line
   // until that succeeds.
   int error = s.file ? 0 : openFile(s);
   // The loss note goes before the line, so the gap is reported where it happened.
   if (s.file && s.lost > 0)
   {
      // Starts on a new line if the previous write stopped partway through one.
      std::string note = s.cutShort ? "\n" : "";
      note += formatLine(kErr, tunnelLogSubsystem, s.appName, "Log", __LINE__,
                         "zuvt::log::Log::write: " + std::to_string(s.lost) + " log lines lost since " +
                            stampText(s.lostSinceMs) + ": " + SystemErrorText(s.lostError),
                         ms);
      note.push_back('\n');
      auto [written, noteError] = writeAll(s, note);
      if (written == note.size())
      {
         s.lost = 0;
         s.cutShort = false;
      }
      else
      {
         s.cutShort = s.cutShort || written > 0;
         error = noteError;
      }
   }
   // While lines are still counted as lost because the note failed, this line is not written
   // either, so the note stays first.
   if (s.file && s.lost == 0)
   {
      lineText.push_back('\n');
      auto [written, writeError] = writeAll(s, lineText);
      if (written == lineText.size())
         return;
      // A partial write leaves a fragment, so the next text must start with a newline.
      s.cutShort = written > 0;
      error = writeError;
   }
   // The first loss after a success sets the start time. The error kept is always the latest.
   if (s.lost++ == 0)
      s.lostSinceMs = ms;
   s.lostError = error;
}

int syslogPriority(int level)
{
   // Levels EMERG..DEBUG pass through as the matching syslog priority. NONE and anything past
   // DEBUG are sent as LOG_DEBUG.
   if (level < 0)
      return LOG_DEBUG;
   if (level > LOG_DEBUG)
      return LOG_DEBUG;
   return level;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
   // Case folding is ASCII only; other bytes must match exactly.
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

// Atomic with relaxed ordering: readers on any thread need only some recent value, not ordering
// with other data.
std::atomic<int> Log::mainLevel_{kWarning};

Category::Category(const char* name, bool library) : name_(name), library_(library)
{
   // The registry and its mutex are function-local statics, so categories built as globals, such
   // as tunnelLogSubsystem, can register whatever the order of static construction.
   std::lock_guard<std::mutex> lock(registryMutex());
   registry().push_back(this);
}

void Log::initialize(SinkType type, int level, std::string_view appName, std::string_view file,
                     ExternalLogger* external)
{
   Sink& s = sink();
   std::lock_guard<std::mutex> lock(s.mutex);
   // Closes any open file first. A File sink then opens the new path, and an open failure here
   // only shows once lines start being counted as lost.
   s.file.reset();
   s.type = type;
   s.appName = std::string(appName);
   s.path = std::string(file);
   s.external = external;
   if (type == SinkType::File)
      openFile(s);
   // openlog is called once per process; later re-initialisations keep the existing syslog
   // connection.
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

void Log::setFileWriter(FileWriter writer)
{
   Sink& s = sink();
   std::lock_guard<std::mutex> lock(s.mutex);
   s.writer = writer;
}

void Log::setLevel(int level) { mainLevel_.store(level, std::memory_order_relaxed); }

void Log::setLevel(int level, Category& category) { category.setLevel(level); }

void Log::setLibraryLevel(int level)
{
   // Only categories flagged as library ones change; the rest keep their own level.
   std::lock_guard<std::mutex> lock(registryMutex());
   for (Category* c : registry())
      if (c->isLibrary())
         c->setLevel(level);
}

int Log::level() { return mainLevel_.load(std::memory_order_relaxed); }

// Accepts an optional LOG_ prefix in any case. For example, "LOG_err" finds ERR at index 4 and
// returns 3. An unknown name prints a notice to stderr and gives kDebug.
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

// Only all-lowercase or all-uppercase names match. Any other text, including an empty one, selects
// syslog.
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
   // Levels outside the table, such as kVerbose, are named VERBOSE.
   if (level >= -1 && level <= 9)
      return kLevelNames[level + 1];
   return "VERBOSE";
}

void Log::write(int level, const Category& category, std::string_view file, int line,
                std::string_view function, std::string_view message)
{
   // Taken before any locking, so the stamp reflects when the line was issued.
   const std::int64_t ms = clock::wallMillis();
   Sink& s = sink();
   std::string escaped;
   // The escaped copy is made only when a control byte may be present, so ordinary messages skip
   // the allocation.
   if (holdsControlBytes(message))
   {
      escaped = ControlBytesEscaped(message);
      message = escaped;
   }
   std::string body;
   body.reserve(message.size() + function.size() + 2);
   body.append(function);
   body.append(": ");
   body.append(message);

   // appName is copied under the lock and the line is formatted outside it, keeping the locked
   // part to the output itself.
   std::string appName;
   {
      std::lock_guard<std::mutex> lock(s.mutex);
      appName = s.appName;
   }
   std::string lineText = formatLine(level, category, appName, file, line, body, ms);

   std::lock_guard<std::mutex> lock(s.mutex);
   // The hook runs under the sink mutex, so it must not log, or this thread would try to lock the
   // mutex again.
   if (s.external &&
       !(*s.external)(level, category, s.appName, file, line, body, lineText))
      return;
   switch (s.type)
   {
      case SinkType::Cout:
         // Flushed per line, so output already issued is not left in the buffer if the process
         // dies.
         std::cout << lineText << '\n' << std::flush;
         break;
      case SinkType::Cerr:
         std::cerr << lineText << '\n' << std::flush;
         break;
      // The line is passed as the argument to "%s", so a % in its text is not taken as a format
      // directive.
      case SinkType::Syslog:
         ::syslog(syslogPriority(level), "%s", lineText.c_str());
         break;
      case SinkType::File:
         writeToFile(s, std::move(lineText), ms);
         break;
   }
}

// Captures the call site. The message is streamed into stream_ during the Guard's life and written
// when the Guard is destroyed.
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

// With a repeat site, the line goes through it, keyed by repeatKey_, instead of straight to
// Log::write. Both receive the bare file name and the qualified function name.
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

// Reduces a pretty function signature to its qualified name. Example: "static void
// zuvt::log::Log::write(int, ...)" is cut at the parameter list to "static void
// zuvt::log::Log::write", then keeps what follows the last blank, "zuvt::log::Log::write".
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
         // For "X::operator()(int)", the "()" of the name is skipped (i moves past both brackets),
         // and the next "(" starts the parameters.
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
   // A pointer or reference return type written against the name, as in "char *f", leaves a
   // leading * or & to strip.
   while (!name.empty() && (name.front() == '*' || name.front() == '&'))
      name.remove_prefix(1);
   // A helper in an unnamed namespace is still a free function: the
   // compiler's "{anonymous}::" is no part of its name.
   std::string result(name);
   constexpr std::string_view kAnonymous = "{anonymous}::";
   // Each search resumes at the cut point, so every occurrence is removed.
   for (std::size_t at = result.find(kAnonymous); at != std::string::npos; at = result.find(kAnonymous, at))
      result.erase(at, kAnonymous.size());
   return result;
}

// Keeps the last path component without its extension: "src/runtime/Dns.cpp" gives "Dns". A name
// starting with a dot, such as ".profile", is kept whole.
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

// Global instance that is both a log category and the external hook handed to Log::initialize in
// InitLog.
TunnelLogSubsystem tunnelLogSubsystem;

TunnelLogSubsystem::TunnelLogSubsystem() : zuvt::log::Category("SBC", false) {}

TunnelLogSubsystem::~TunnelLogSubsystem() = default;

bool TunnelLogSubsystem::operator()(int level, const zuvt::log::Category&, std::string_view,
                                    std::string_view, int, std::string_view,
                                    std::string_view messageWithHeaders)
{
   // Always returns true, so the local sink still writes the line. Only lines at or below both the
   // remote level and kInfo are queued.
   if (level > remoteLevel.load() || level > zuvt::log::kInfo)
      return true;
   // The frame length is 16 bits: a longer line is cut so that it still fits.
   constexpr std::size_t kMaxText = 0xFFFF - 5;
   std::string_view text = messageWithHeaders.substr(0, kMaxText);
   // The length counts the text plus the 4-byte tag and the trailing NUL, and the check is its
   // ones' complement, both little-endian. Example: 10 bytes of text give length 15 (bytes 0F 00)
   // and check FFF0 (bytes F0 FF).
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
   // This runs under the sink mutex held by Log::write while the record is handed to remoteQueue.
   remoteQueue.push(std::move(record));
   return true;
}

void TunnelLogSubsystem::set(int level)
{
   // The change is logged at CRIT before it takes effect.
   SBC_LOG(zuvt::log::kCrit) << "Remote: set logging level to " << level;
   zuvt::log::Log::setLevel(level, *this);
}

// ---------------------------------------------------------------- [Log] set-up
// Kept with the logger, whose settings it applies.

namespace
{
constexpr const char* kVersion = "20.0.100";
// Used when no Size key is present, and given to ParseLogSize as its fallback.
constexpr std::uint64_t kDefaultLogSize = 104857600;

// A missing section or key gives the fallback; a present key is rendered as text by
// ConfigValueAsText.
std::string keyText(const zuvt::ConfigSection* section, const char* key, const char* fallback)
{
   if (!section)
      return fallback;
   const zuvt::ConfigValues* values = section->FindKey(key);
   return values ? zuvt::ConfigValueAsText(*values) : std::string(fallback);
}

// VERBOSE is not in toLevel's table, which would print a notice and fall back to debug, so it is
// matched here first. The length test skips the copy for other names.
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
   // This keeps path from ever being empty, which the check on its first character below depends
   // on.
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
   // Capped at kInfo, since the hook forwards nothing above kInfo anyway.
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
      // The directory is the part before the last backslash, or else before the last slash. Only
      // that one level is created, and an existing directory is accepted.
      std::size_t sep = path.rfind('\\');
      if (sep == std::string::npos)
         sep = path.rfind('/');
      if (sep != std::string::npos)
      {
         std::string dir = path.substr(0, sep);
         if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            std::perror("log directory");
      }
      // This line is logged before Log::initialize below, so it goes to the sink set up before,
      // which is stdout if none was.
      if (mode == kMonitor)
      {
         path += ".mon";
         SBC_LOG(log::kCrit) << "Writing logs to " << path;
      }
   }
   std::cout << "Writing logs to: " << path << std::endl;

   // The sink, level, path and hook are applied first, then the size limit and the library level,
   // before the start-up lines below are logged under the new set-up.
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
