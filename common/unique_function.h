// A move-only, type-erased callable. Small callables live in the object's own
// buffer; larger ones (or ones that cannot be moved without throwing) are
// placed on the heap. Used for work posted between threads, where the
// callable is invoked once and then destroyed.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace Common {

// Type-erased, move-only callable built on one pointer, ops. ops selects a static table for the
// stored type and tells whether the union holds the callable itself or a heap pointer. ops is null
// exactly when the object is empty, and the union's content has no meaning then. Construction
// fills the union before setting ops, so a constructor that throws never leaves a table pointing
// at a missing callable.
template <typename ResultType, typename... Args>
class UniqueFunction {
public:
    // Callables of up to this size are stored without an allocation.
    static constexpr std::size_t InlineSize = 6 * sizeof(void*);

    UniqueFunction() noexcept = default;
    UniqueFunction(std::nullptr_t) noexcept {}

    // The first condition keeps this template from taking over moves of UniqueFunction itself; the
    // second rejects callables that cannot be invoked as a stored lvalue with Args.
    template <typename F, typename = std::enable_if_t<
                              !std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                              std::is_invocable_r_v<ResultType, std::decay_t<F>&, Args...>>>
    UniqueFunction(F&& callable) {
        using Stored = std::decay_t<F>;
        if constexpr (FitsInline<Stored>()) {
            ::new (static_cast<void*>(storage)) Stored(std::forward<F>(callable));
            ops = &InlineOps<Stored>::table;
        } else {
            heap = new Stored(std::forward<F>(callable));
            ops = &HeapOps<Stored>::table;
        }
    }

    UniqueFunction(UniqueFunction&& other) noexcept {
        MoveFrom(other);
    }

    UniqueFunction& operator=(UniqueFunction&& other) noexcept {
        // Without this test a self-move would destroy the callable in Reset and leave the object
        // empty.
        if (this != &other) {
            Reset();
            MoveFrom(other);
        }
        return *this;
    }

    UniqueFunction& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    ~UniqueFunction() {
        Reset();
    }

    // Requires a non-empty object, because ops is dereferenced without a test. Invoking does not
    // consume the callable; it stays stored until Reset, a move or destruction.
    ResultType operator()(Args... args) {
        return ops->invoke(Target(), std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept {
        return ops != nullptr;
    }

    friend bool operator==(const UniqueFunction& f, std::nullptr_t) noexcept {
        return f.ops == nullptr;
    }

    void Reset() noexcept {
        if (ops != nullptr) {
            // Target reads ops, so ops is cleared only after the callable has been destroyed.
            ops->destroy(Target());
            ops = nullptr;
        }
    }

private:
    struct Ops {
        ResultType (*invoke)(void* target, Args&&... args);
        // Moves the callable from `from` into `to`'s storage; leaves `from`
        // destroyed (inline) or empty (heap).
        void (*relocate)(UniqueFunction& to, UniqueFunction& from) noexcept;
        void (*destroy)(void* target) noexcept;
        bool inline_storage;
    };

    template <typename F>
    static constexpr bool FitsInline() {
        // With 8-byte pointers InlineSize is 48: a lambda capturing six pointers stays inline,
        // while one capturing seven (56 bytes) goes to the heap. The nothrow move is required
        // because Relocate is noexcept.
        return sizeof(F) <= InlineSize && alignof(F) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<F>;
    }

    template <typename F>
    struct InlineOps {
        static ResultType Invoke(void* target, Args&&... args) {
            return static_cast<ResultType>((*static_cast<F*>(target))(std::forward<Args>(args)...));
        }
        static void Relocate(UniqueFunction& to, UniqueFunction& from) noexcept {
            F* source = std::launder(reinterpret_cast<F*>(from.storage));
            ::new (static_cast<void*>(to.storage)) F(std::move(*source));
            // MoveFrom clears from.ops afterwards, so the source's destructor will not destroy
            // this object a second time.
            source->~F();
        }
        static void Destroy(void* target) noexcept {
            static_cast<F*>(target)->~F();
        }
        static constexpr Ops table{&Invoke, &Relocate, &Destroy, true};
    };

    template <typename F>
    struct HeapOps {
        static ResultType Invoke(void* target, Args&&... args) {
            return static_cast<ResultType>((*static_cast<F*>(target))(std::forward<Args>(args)...));
        }
        static void Relocate(UniqueFunction& to, UniqueFunction& from) noexcept {
            // Only the pointer changes hands, so the callable keeps its address and its type need
            // not be movable here.
            to.heap = from.heap;
            from.heap = nullptr;
        }
        static void Destroy(void* target) noexcept {
            delete static_cast<F*>(target);
        }
        static constexpr Ops table{&Invoke, &Relocate, &Destroy, false};
    };

    void* Target() noexcept {
        return ops->inline_storage ? static_cast<void*>(storage) : heap;
    }

    // Expects this object to be empty, since whatever the union held is overwritten without being
    // destroyed. Moving from an empty source leaves both objects empty.
    void MoveFrom(UniqueFunction& other) noexcept {
        if (other.ops != nullptr) {
            other.ops->relocate(*this, other);
            ops = other.ops;
            other.ops = nullptr;
        }
    }

    const Ops* ops = nullptr;
    union {
        alignas(std::max_align_t) unsigned char storage[InlineSize];
        void* heap;
    };
};

} // namespace Common
