#include "app/DescriptorBudget.h"

#include <cerrno>

#include "runtime/Log.h"
#include "runtime/Tools.h"

namespace zuvt
{
// Counting the open descriptors for every bridge would make the start-up of
// hundreds of bridges quadratic: the count is taken once and kept up with
// what each admitted bridge may hold, and taken again only when that
// estimate leaves too little room.
bool DescriptorBudget::admit(std::uint64_t needed, const std::string& where)
{
   if (limit_.soft == platform::OpenFileLimit::kUnlimited || limit_.soft == 0)
      return true;
   if (!counted_ || needed > left())
   {
      const long open = platform::openDescriptorCount();
      if (open < 0)
      {
         // The count fails (EMFILE) exactly when the descriptors have run
         // out, so a bridge admitted then could not open its sockets.
         const int error = errno;
         SBC_LOG(log::kCrit) << "Not starting bridge by config " << where << ": it needs " << needed
                             << " descriptors and the open ones can not be counted: " << SystemErrorText(error);
         return false;
      }
      used_ = static_cast<std::uint64_t>(open) + kProcessDescriptors;
      counted_ = true;
   }
   if (needed <= left())
   {
      used_ += needed;
      return true;
   }
   SBC_LOG(log::kCrit) << "Not starting bridge by config " << where << ": it needs " << needed
                       << " descriptors and " << left() << " are left under the open-file limit of "
                       << limit_.soft;
   return false;
}
}
