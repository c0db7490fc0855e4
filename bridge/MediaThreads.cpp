// The bridge's two media threads: RTP (raised priority, 100 ms steps, the
// batch sent after every step) and RTCP (500 ms steps). Each waits only on
// the pairs that serve a connection (and on the stop's wake-up), and does
// everything with the pairs under the media lock, which it releases while it
// waits.
#include "bridge/MediaSessions.h"

#include "platform/FdSet.h"
#include "platform/ThreadPriority.h"
#include "runtime/Log.h"

namespace zuvt
{
void MediaSessions::rtpStep(std::uint32_t stepMs)
{
   platform::FdSet readSet;
   {
      std::lock_guard<std::recursive_mutex> lock(mediaLock_);
      for (auto& pair : pairs_)
         pair->buildRtp(readSet);
   }
   // After the pairs: with all 64 in use the stop waits for the step's end
   // rather than a pair going unwatched.
   readSet.setRead(stopWake_.fd());
   // With no pair in use this waits out the step, unless the stop ends it.
   if (readSet.select(stepMs) > 0)
   {
      std::lock_guard<std::recursive_mutex> lock(mediaLock_);
      for (auto& pair : pairs_)
         pair->processRtp(readSet);
   }
   std::lock_guard<std::recursive_mutex> lock(mediaLock_);
   sendRtpToTunnel();
}

void MediaSessions::rtcpStep(std::uint32_t stepMs)
{
   platform::FdSet readSet;
   {
      std::lock_guard<std::recursive_mutex> lock(mediaLock_);
      for (auto& pair : pairs_)
         pair->buildRtcp(readSet);
   }
   // After the pairs: with all 64 in use the stop waits for the step's end
   // rather than a pair going unwatched.
   readSet.setRead(stopWake_.fd());
   if (readSet.select(stepMs) > 0)
   {
      std::lock_guard<std::recursive_mutex> lock(mediaLock_);
      for (auto& pair : pairs_)
         pair->processRtcp(readSet);
   }
}

void MediaSessions::rtpThreadProc(const std::function<bool()>& stopping)
{
   SBC_LOG(4) << "RTP thread started";
   int error = 0;
   if (!platform::raiseCurrentThreadPriority(error))
   {
      SBC_LOG(3) << "Failed to set high priority for RTP thread";
   }
   while (!stopping() && !threadsStop_)
      rtpStep();
   SBC_LOG(4) << "RTP thread exits";
}

void MediaSessions::rtcpThreadProc(const std::function<bool()>& stopping)
{
   SBC_LOG(4) << "RTCP thread started";
   while (!stopping() && !threadsStop_)
      rtcpStep();
   SBC_LOG(4) << "RTCP thread exits";
}

void MediaSessions::stopThreads()
{
   threadsStop_ = true;
   stopWake_.signal();
}
}
