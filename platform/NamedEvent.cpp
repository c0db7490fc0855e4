#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>


namespace platform
{
namespace
{
// One page: the event's state word sits at its start.
constexpr std::size_t kMapSize = 4096;

static_assert(std::atomic_ref<int>::is_always_lock_free,
              "a state word shared between processes must be lock-free");

// The system's object name: one leading "/" and no other.
std::string objectName(const std::string& name)
{
   std::string out = "/";
   for (char c : name)
      out.push_back(c == '/' ? '_' : c);
   return out;
}
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, Reset reset, int& error)
{
   error = 0;
   std::string object = objectName(name);
   Fd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
   if (!fd)
   {
      error = errno;
      return nullptr;
   }
   struct stat st;
   if (::fstat(fd.get(), &st) != 0)
   {
      error = errno;
      return nullptr;
   }
   if (st.st_uid != ::geteuid())
   {
      error = EPERM;
      return nullptr;
   }
   // The creator and a concurrent opener both size it; a new object reads
   // as zero, which is "not set".
   if (static_cast<std::size_t>(st.st_size) < kMapSize && ::ftruncate(fd.get(), kMapSize) != 0)
   {
      error = errno;
      return nullptr;
   }
   void* map = ::mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
   if (map == MAP_FAILED)
   {
      error = errno;
      return nullptr;
   }
   // Every holder keeps a shared lock; whoever gets the exclusive lock holds
   // the event alone and starts it cleared.
   if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      std::atomic_ref<int>(*static_cast<int*>(map)).store(0);
   if (::flock(fd.get(), LOCK_SH) != 0)
   {
      error = errno;
      ::munmap(map, kMapSize);
      return nullptr;
   }
   return std::make_unique<NamedEvent>(Key{}, name, reset, std::move(fd), static_cast<int*>(map));
}

bool NamedEvent::remove(const std::string& name)
{
   return ::shm_unlink(objectName(name).c_str()) == 0;
}

NamedEvent::NamedEvent(Key, std::string name, Reset reset, Fd fd, int* state)
   : name_(std::move(name)), reset_(reset), fd_(std::move(fd)), state_(state)
{
}

NamedEvent::~NamedEvent() { ::munmap(static_cast<void*>(state_), kMapSize); }

void NamedEvent::set() { std::atomic_ref<int>(*state_).store(1); }

void NamedEvent::reset() { std::atomic_ref<int>(*state_).store(0); }

bool NamedEvent::poll()
{
   std::atomic_ref<int> state(*state_);
   if (reset_ == Reset::Auto)
      return state.exchange(0) != 0;
   return state.load() != 0;
}
}
