// The bridge's two media threads: RTP (raised priority, 100 ms steps, the
// batch sent after every step) and RTCP (500 ms steps). Each waits on the
// pairs that serve a connection and on its wake-up descriptor, and does
// everything with the pairs under the media lock, which it releases while it
// waits.
#include "bridge/MediaSessions.h"

#include "platform/FdSet.h"
#include "platform/ThreadPriority.h"
#include "runtime/Log.h"

namespace zuvt
{
namespace
{
// Waits up to stepMs on what the set holds and on `wake`; true when a pair
// became readable. The wake-up descriptor goes in after the pairs: with 64
// pairs in use it does not fit, and then every pair is watched anyway.
bool waitStep(platform::FdSet& readSet, const platform::WakeFd& wake, std::uint32_t stepMs)
{
   const bool wakeWatched = wake.valid() && readSet.setRead(wake.fd());
   if (readSet.select(stepMs) <= 0)
      return false;
   if (wakeWatched && readSet.readyToRead(wake.fd()))
   {
      wake.drain();
      readSet.clearReady(wake.fd());
      return readSet.numReady() > 1;
   }
   return true;
}
}

void MediaSessions::rtpStep(std::uint32_t stepMs)
{
   platform::FdSet readSet;
   {
      std::lock_guard<std::recursive_mutex> lock(mediaLock_);
      for (auto& pair : pairs_)
         pair->buildRtp(readSet);
   }
   if (waitStep(readSet, rtpWake_, stepMs))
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
   if (waitStep(readSet, rtcpWake_, stepMs))
   {
      std::lock_guard<std::recursive_mutex> lock(mediaLock_);
      for (auto& pair : pairs_)
         pair->processRtcp(readSet);
      // The RTP thread sends the batch: end its wait so that RTCP does not
      // sit in the batch until the next RTP packet or the end of its step.
      if (batch_.frames() != 0)
         rtpWake_.signal();
   }
}

void MediaSessions::wakeThreads()
{
   rtpWake_.signal();
   rtcpWake_.signal();
}

void MediaSessions::rtpThreadProc(const std::function<bool()>& stopping, std::uint32_t stepMs)
{
   SBC_LOG(4) << "RTP thread started";
   int error = 0;
   if (!platform::raiseCurrentThreadPriority(error))
   {
      SBC_LOG(3) << "Failed to set high priority for RTP thread";
   }
   while (!stopping() && !threadsStop_)
      rtpStep(stepMs);
   SBC_LOG(4) << "RTP thread exits";
}

void MediaSessions::rtcpThreadProc(const std::function<bool()>& stopping, std::uint32_t stepMs)
{
   SBC_LOG(4) << "RTCP thread started";
   while (!stopping() && !threadsStop_)
      rtcpStep(stepMs);
   SBC_LOG(4) << "RTCP thread exits";
}

void MediaSessions::stopThreads()
{
   threadsStop_ = true;
   wakeThreads();
}
}
