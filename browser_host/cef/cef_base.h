// Intrusive reference counting of the layer's objects: every interface derives virtually from
// CefBaseRefCounted, so an object implementing several of them has one count, and CefRefPtr holds
// it. Counts are atomic: an engine may take and drop references on threads of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

class CefBaseRefCounted {
public:
    void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
    // True when this released the last reference and the object is gone.
    bool Release() const
    {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
            return true;
        }
        return false;
    }
    bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }
    bool HasAtLeastOneRef() const { return count_.load(std::memory_order_acquire) >= 1; }

    CefBaseRefCounted(const CefBaseRefCounted&) = delete;
    CefBaseRefCounted& operator=(const CefBaseRefCounted&) = delete;

protected:
    CefBaseRefCounted() = default;
    virtual ~CefBaseRefCounted() = default;

private:
    mutable std::atomic<int> count_{0};
};

template <typename T>
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    CefRefPtr(T* p) : ptr_(p) { retain(); }
    CefRefPtr(const CefRefPtr& other) : ptr_(other.ptr_) { retain(); }
    CefRefPtr(CefRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <typename U>
    CefRefPtr(const CefRefPtr<U>& other) : ptr_(other.get()) { retain(); }
    ~CefRefPtr() { release(); }

    CefRefPtr& operator=(CefRefPtr other) noexcept
    {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    void reset() { CefRefPtr().swap(*this); }
    void swap(CefRefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    void retain() const
    {
        if (ptr_) ptr_->AddRef();
    }
    void release()
    {
        if (T* p = std::exchange(ptr_, nullptr)) p->Release();
    }

    T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const CefRefPtr<T>& a, const CefRefPtr<U>& b)
{
    return a.get() == b.get();
}
template <typename T>
bool operator==(const CefRefPtr<T>& a, std::nullptr_t)
{
    return a.get() == nullptr;
}
