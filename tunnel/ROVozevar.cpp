#include "tunnel/ROVozevar.h"

namespace ROVozevar
{
MTReferencedTypeBase::RefCounter::RefCounter() : count(0) {}

MTReferencedTypeBase::MTReferencedTypeBase() : refCount_(0) {}

MTReferencedTypeBase::~MTReferencedTypeBase() = default;

void MTReferencedTypeBase::AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }

void MTReferencedTypeBase::Release()
{
   // acq_rel: the deleting thread must see every write made through the
   // other references before it runs the destructor.
   if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
}

bool MTReferencedTypeBase::IsValid() const { return IsValidImpl(); }

bool MTReferencedTypeBase::IsValid() { return IsValidImpl(); }
}
