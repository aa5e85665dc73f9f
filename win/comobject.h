// Layer-internal: the reference count and interface answer every directory
// object of the stand-in layer shares. An object derives from comObject<its
// interfaces...>, is made by newComObject (which hands out the first
// reference) and deletes itself when its last reference is released.
#pragma once
#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "win/directory.h"

namespace win {

template <class... Interfaces>
class comObject : public Interfaces... {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

protected:
    comObject() = default;
    virtual ~comObject() = default;
    // QueryInterface's answer: `as` (the object seen as the interface asked
    // for, or null when it has not that one) with a new reference.
    HRESULT answer(void** object, void* as)
    {
        if (object == nullptr)
            return E_POINTER;
        *object = as;
        if (as == nullptr)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{0};
};

// The enumerator part every IEnumVARIANT here shares: its interfaces, the
// place of the next item, Reset and the count Next reports.
class variantEnum : public comObject<IEnumVARIANT> {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        bool has = iid == IID_IUnknown || iid == IID_IEnumVARIANT;
        return answer(object, has ? static_cast<IEnumVARIANT*>(this) : nullptr);
    }
    HRESULT Reset() override
    {
        next_ = 0;
        return S_OK;
    }

protected:
    // What Next returns after giving `got` of the `count` elements asked for.
    static HRESULT given(ULONG got, ULONG count, ULONG* fetched)
    {
        if (fetched != nullptr)
            *fetched = got;
        return got == count ? S_OK : S_FALSE;
    }
    size_t next_ = 0;
};

// A new object holding one reference, or null when memory is short.
template <class T, class... Args>
T* newComObject(Args&&... args)
{
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (object != nullptr)
        object->AddRef();
    return object;
}

// A BSTR copy of `text` in `out`.
HRESULT giveText_(const std::string& text, BSTR* out);

} // namespace win
