/*
 * Tests a named event shared between processes through a POSIX shared-memory object. Each test
 * opens it under a name unique to the process and the test, and sets it from forked children. The
 * tests cover manual and auto reset, and state shared between openers. They check that a signal is
 * dropped once every holder has gone and that the object goes with its last holder. They also
 * cover openers racing last closes and the refusal of an object another user owns. TearDown
 * removes the name, so no test leaves an object behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/NamedEvent.h"

namespace
{
using platform::NamedEvent;

class NamedEventTest : public testing::Test
{
 protected:
   // Runs after failed tests as well, so a later test never meets this test's object.
   void TearDown() override { NamedEvent::remove(name); }

   std::unique_ptr<NamedEvent> open(NamedEvent::Reset reset)
   {
      // Starts at -1 so that a failure message shows whether open set an error at all.
      int error = -1;
      auto event = NamedEvent::open(name, reset, error);
      EXPECT_TRUE(event) << "error " << error;
      return event;
   }

   // Sets the event from another process, as the monitor does.
   void setFromOtherProcess(NamedEvent::Reset reset)
   {
      // The child ends with _exit, so it runs none of the parent's exit handlers or static
      // destructors; exit code 1 means it could not open the event.
      pid_t pid = ::fork();
      if (pid == 0)
      {
         int error = 0;
         auto event = NamedEvent::open(name, reset, error);
         if (!event)
            ::_exit(1);
         event->set();
         ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   }

   // Where the system keeps the event's object.
   std::string objectPath() const
   {
      // The object's name is the event name with each '/' turned into '_', under /dev/shm, where
      // Linux shows POSIX shared memory; "vidaro test event 42/Foo" becomes "/dev/shm/vidaro test
      // event 42_Foo".
      std::string object = name;
      for (char& c : object)
         if (c == '/')
            c = '_';
      return "/dev/shm/" + object;
   }

   bool objectExists() const
   {
      struct stat st;
      return ::stat(objectPath().c_str(), &st) == 0;
   }

   // The pid keeps parallel runs apart and the test name keeps tests apart; the '/' it adds must
   // be turned into '_' in the object's name.
   std::string name = "vidaro test event " + std::to_string(::getpid()) + "/" +
                      testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(NamedEventTest, ManualResetStaysSetUntilReset)
{
   auto event = open(NamedEvent::Reset::Manual);
   ASSERT_TRUE(event);
   EXPECT_FALSE(event->poll());
   setFromOtherProcess(NamedEvent::Reset::Manual);
   EXPECT_TRUE(event->poll());
   EXPECT_TRUE(event->poll());
   event->reset();
   EXPECT_FALSE(event->poll());
}

TEST_F(NamedEventTest, AutoResetIsClearedByThePollThatSeesIt)
{
   auto event = open(NamedEvent::Reset::Auto);
   ASSERT_TRUE(event);
   setFromOtherProcess(NamedEvent::Reset::Auto);
   setFromOtherProcess(NamedEvent::Reset::Auto);
   EXPECT_TRUE(event->poll());
   EXPECT_FALSE(event->poll()) << "two sets before a poll are one signal";
}

TEST_F(NamedEventTest, OpeningAgainSharesTheStateAndRemoveStartsFresh)
{
   auto first = open(NamedEvent::Reset::Manual);
   auto second = open(NamedEvent::Reset::Manual);
   ASSERT_TRUE(first && second);
   first->set();
   EXPECT_TRUE(second->poll());
   // A later opener does not clear a pending signal.
   auto third = open(NamedEvent::Reset::Manual);
   EXPECT_TRUE(third->poll());

   // After remove, the next open makes a new object, so it sees no signal, though first, second
   // and third still hold the old one.
   NamedEvent::remove(name);
   auto fresh = open(NamedEvent::Reset::Manual);
   EXPECT_FALSE(fresh->poll());
}

TEST_F(NamedEventTest, SignalLeftByAnEndedHolderDoesNotReachTheNextOne)
{
   // A monitor that set the exit event and died without resetting it.
   setFromOtherProcess(NamedEvent::Reset::Manual);
   // The child set the event and ended, so at this open nobody holds the object and its signal is
   // not seen.
   auto next = open(NamedEvent::Reset::Manual);
   ASSERT_TRUE(next);
   EXPECT_FALSE(next->poll());

   // While someone holds it, a signal stays for a later opener.
   next->set();
   auto later = open(NamedEvent::Reset::Manual);
   EXPECT_TRUE(later->poll());
   // With both holders gone, a new opener again starts without a signal.
   next.reset();
   later.reset();
   EXPECT_FALSE(open(NamedEvent::Reset::Manual)->poll());
}

TEST_F(NamedEventTest, ObjectGoesWithItsLastHolder)
{
   auto first = open(NamedEvent::Reset::Manual);
   auto second = open(NamedEvent::Reset::Auto);
   ASSERT_TRUE(first && second);
   EXPECT_TRUE(objectExists());
   first.reset();
   EXPECT_TRUE(objectExists()) << "another holder is left";
   second.reset();
   EXPECT_FALSE(objectExists()) << objectPath();

   // A holder in another process that ends last removes it as well.
   auto mine = open(NamedEvent::Reset::Manual);
   // Two pipes order the steps: the child writes to opened once it holds the event, then reads
   // released, which the parent writes only after it has set the event and dropped its own holder.
   int opened[2], released[2];
   ASSERT_EQ(::pipe(opened), 0);
   ASSERT_EQ(::pipe(released), 0);
   pid_t pid = ::fork();
   if (pid == 0)
   {
      int error = 0;
      auto theirs = NamedEvent::open(name, NamedEvent::Reset::Manual, error);
      char c = 0;
      if (::write(opened[1], &c, 1) != 1 || ::read(released[0], &c, 1) != 1)
         ::_exit(2);
      bool seen = theirs && theirs->poll();
      theirs.reset();   // _exit runs no destructor
      ::_exit(seen ? 0 : 1);
   }
   char c = 0;
   ASSERT_EQ(::read(opened[0], &c, 1), 1);
   mine->set();
   mine.reset();
   // The child still holds the event, so the parent's release must leave the object in place.
   EXPECT_TRUE(objectExists());
   ASSERT_EQ(::write(released[1], &c, 1), 1);
   int status = 0;
   ASSERT_EQ(::waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the set must reach the other holder";
   // The child, as the last holder, removed the object before it exited.
   EXPECT_FALSE(objectExists());
   for (int fd : {opened[0], opened[1], released[0], released[1]})
      ::close(fd);
}

// Openers racing with last closes, as a child opening while the monitor
// exits: a holder never holds an object that has lost its name, which is
// where a later opener would find it.
TEST_F(NamedEventTest, OpenerRacingTheLastCloseHoldsTheNamedObject)
{
   // Each of three children opens and drops the event 3000 times; while an event is held, its
   // object must still exist under the name, even when the open met another child's last close.
   auto churn = [this] {
      for (int i = 0; i < 3000; ++i)
      {
         int error = 0;
         auto event = NamedEvent::open(name, NamedEvent::Reset::Manual, error);
         if (!event)
            return 1;
         if (!objectExists())
            return 2;
      }
      return 0;
   };
   pid_t pids[3];
   for (pid_t& pid : pids)
   {
      pid = ::fork();
      if (pid == 0)
         ::_exit(churn());
   }
   for (pid_t pid : pids)
   {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0) << "1: open failed, 2: held an unnamed object";
   }
   // Once all children have ended, nothing holds the event and its object is gone.
   EXPECT_FALSE(objectExists());
}

TEST_F(NamedEventTest, ObjectOfAnotherUserIsRefused)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to make an object owned by another user";
   // The system's name for the event: one leading "/", no other.
   std::string object = name;
   for (char& c : object)
      if (c == '/')
         c = '_';
   object.insert(0, "/");
   // O_EXCL makes sure this object is new; fchown then hands it to another user, and open must
   // refuse it with EPERM.
   int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
   ::close(fd);
   int error = 0;
   EXPECT_FALSE(NamedEvent::open(name, NamedEvent::Reset::Manual, error));
   EXPECT_EQ(error, EPERM);
}
}
