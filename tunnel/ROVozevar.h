#pragma once
// Intrusive, thread-safe reference counting for objects that several owners
// hold and that may be released on any thread (the media cipher: the TLS
// layer keeps it while the media threads encrypt with it).
#include <atomic>
#include <cstdint>
#include <utility>

#define ROVOZEVAR_EXPORT __attribute__((visibility("default")))

namespace ROVozevar
{
class ROVOZEVAR_EXPORT MTReferencedTypeBase
{
 public:
   // Kept for callers that count something next to the object; unused here.
   class ROVOZEVAR_EXPORT RefCounter
   {
    public:
      RefCounter();
      std::int32_t count;
   };

   MTReferencedTypeBase(const MTReferencedTypeBase&) = delete;
   MTReferencedTypeBase& operator=(const MTReferencedTypeBase&) = delete;

 protected:
   MTReferencedTypeBase();
   virtual ~MTReferencedTypeBase();
   virtual bool IsValidImpl() const = 0;

   void AddRef();
   // Deletes the object through its virtual destructor when this was the
   // last reference.
   void Release();
   bool IsValid() const;
   bool IsValid();

 private:
   template <class T>
   friend class MTReferencedPtr;

   std::atomic<std::int32_t> refCount_;
};

// Holds one reference to T (derived from MTReferencedTypeBase).
template <class T>
class MTReferencedPtr
{
 public:
   MTReferencedPtr() = default;
   explicit MTReferencedPtr(T* object) : ptr_(object) { acquire(); }
   MTReferencedPtr(const MTReferencedPtr& other) : ptr_(other.ptr_) { acquire(); }
   MTReferencedPtr(MTReferencedPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
   ~MTReferencedPtr() { release(); }

   MTReferencedPtr& operator=(const MTReferencedPtr& other)
   {
      reset(other.ptr_);
      return *this;
   }
   MTReferencedPtr& operator=(MTReferencedPtr&& other) noexcept
   {
      if (this != &other)
      {
         release();
         ptr_ = std::exchange(other.ptr_, nullptr);
      }
      return *this;
   }

   // Assigning the object already held changes nothing.
   void reset(T* object = nullptr)
   {
      if (object == ptr_)
         return;
      T* old = ptr_;
      ptr_ = object;
      acquire();
      if (old)
         base(old)->Release();
   }

   T* get() const { return ptr_; }
   T* operator->() const { return ptr_; }
   T& operator*() const { return *ptr_; }

   // True when nothing is held or the object reports itself unusable.
   bool isNullOrInvalid() const { return !ptr_ || !base(ptr_)->IsValid(); }
   explicit operator bool() const { return ptr_ != nullptr; }

 private:
   static MTReferencedTypeBase* base(T* p) { return static_cast<MTReferencedTypeBase*>(p); }
   void acquire()
   {
      if (ptr_)
         base(ptr_)->AddRef();
   }
   void release()
   {
      if (ptr_)
         base(std::exchange(ptr_, nullptr))->Release();
   }

   T* ptr_ = nullptr;
};

// The one place where a counted object is allocated: the pointer made here
// owns the first reference.
template <class T, class... Args>
MTReferencedPtr<T> makeReferenced(Args&&... args)
{
   return MTReferencedPtr<T>(new T(std::forward<Args>(args)...));
}
}
