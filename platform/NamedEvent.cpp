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

// Each retry follows a holder that removed the name under us; a few cover
// any run of closes that can happen between two opens.
constexpr int kOpenAttempts = 100;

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

// True while `object` names the object open on `fd`.
bool stillNamed(const std::string& object, int fd)
{
   Fd named(::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
   if (!named)
      return false;
   struct stat ours, current;
   return ::fstat(fd, &ours) == 0 && ::fstat(named.get(), &current) == 0 &&
          ours.st_dev == current.st_dev && ours.st_ino == current.st_ino;
}

// Opens or creates the object, maps its state word and takes the holder's
// shared lock. EAGAIN when the object was removed before the lock was
// taken: it is no longer the event of that name.
Fd openHeld(const std::string& object, int*& state, int& error)
{
   Fd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
   if (!fd)
   {
      error = errno;
      return Fd();
   }
   struct stat st;
   if (::fstat(fd.get(), &st) != 0)
   {
      error = errno;
      return Fd();
   }
   if (st.st_uid != ::geteuid())
   {
      error = EPERM;
      return Fd();
   }
   // The creator and a concurrent opener both size it; a new object reads
   // as zero, which is "not set".
   if (static_cast<std::size_t>(st.st_size) < kMapSize && ::ftruncate(fd.get(), kMapSize) != 0)
   {
      error = errno;
      return Fd();
   }
   void* map = ::mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
   if (map == MAP_FAILED)
   {
      error = errno;
      return Fd();
   }
   // Every holder keeps a shared lock; whoever gets the exclusive lock holds
   // the event alone and starts it cleared.
   if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      std::atomic_ref<int>(*static_cast<int*>(map)).store(0);
   if (::flock(fd.get(), LOCK_SH) != 0)
   {
      error = errno;
      ::munmap(map, kMapSize);
      return Fd();
   }
   // The last holder removes the name only while it holds the exclusive
   // lock, which our shared lock now excludes: when the name still leads
   // here, it stays ours until we close.
   if (!stillNamed(object, fd.get()))
   {
      error = EAGAIN;
      ::munmap(map, kMapSize);
      return Fd();
   }
   state = static_cast<int*>(map);
   return fd;
}
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, Reset reset, int& error)
{
   const std::string object = objectName(name);
   for (int attempt = 0; attempt < kOpenAttempts; ++attempt)
   {
      error = 0;
      int* state = nullptr;
      Fd fd = openHeld(object, state, error);
      if (fd)
         return std::make_unique<NamedEvent>(Key{}, name, reset, std::move(fd), state);
      if (error != EAGAIN)
         return nullptr;
   }
   return nullptr;
}

bool NamedEvent::remove(const std::string& name)
{
   return ::shm_unlink(objectName(name).c_str()) == 0;
}

NamedEvent::NamedEvent(Key, std::string name, Reset reset, Fd fd, int* state)
   : name_(std::move(name)), reset_(reset), fd_(std::move(fd)), state_(state)
{
}

NamedEvent::~NamedEvent()
{
   ::munmap(static_cast<void*>(state_), kMapSize);
   // Like the system object it stands for, the event goes with its last
   // holder. Only the last one gets the exclusive lock (a failed try gives
   // up our shared one, which we are dropping anyway); an opener that got
   // the object before the removal finds the name gone and opens afresh.
   // A name that leads elsewhere (removed and made anew) is not ours.
   const std::string object = objectName(name_);
   if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && stillNamed(object, fd_.get()))
      ::shm_unlink(object.c_str());
}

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
