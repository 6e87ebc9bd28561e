// Objects at stable integer handles with reuse of freed slots (last freed,
// first reused).
//
// The stable form (MaxCapacity > 0) reserves address space for MaxCapacity
// elements once and commits pages as it grows: elements never move, so
// references to them stay valid for their lifetime. The growing form
// (MaxCapacity == 0) keeps a heap array and moves the live elements into a
// larger one when it grows.
//
// Not synchronised: the owner serialises all access.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/address_space.h"
#include "common/assert.h"
#include "common/types.h"

namespace Common {

struct SlotId {
    static constexpr u32 INVALID_INDEX = ~u32{0};

    u32 index = INVALID_INDEX;

    constexpr explicit operator bool() const noexcept {
        return index != INVALID_INDEX;
    }
    constexpr auto operator<=>(const SlotId&) const noexcept = default;
};

template <typename T, u64 MaxCapacity = 0>
class SlotVector {
    static constexpr bool kStable = MaxCapacity != 0;

public:
    // Slots the stable form commits at construction (the growing form's
    // owners reserve this many first).
    static constexpr u64 kInitialCapacity = 2048;
    static constexpr u64 kInitialFreeListRoom = 32768;

    SlotVector() {
        if constexpr (kStable) {
            reserved_bytes = RoundUpToPage(MaxCapacity * sizeof(T));
            void* base = ReserveAddressSpace(reserved_bytes);
            ASSERT_MSG(base != nullptr, "SlotVector: cannot reserve {} bytes", reserved_bytes);
            values = static_cast<T*>(base);
            free_list.reserve(kInitialFreeListRoom);
            Reserve(kInitialCapacity);
        }
    }

    ~SlotVector() {
        ForEachStored([this](u32 index) { std::destroy_at(Slot(index)); });
        if constexpr (kStable) {
            ReleaseAddressSpace(values, reserved_bytes);
        } else {
            ::operator delete (static_cast<void*>(values), std::align_val_t{alignof(T)});
        }
    }

    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    // Constructs an element in a free slot and returns its handle.
    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) {
        const u32 index = FreeValueIndex();
        std::construct_at(Slot(index), std::forward<Args>(args)...);
        SetStored(index);
        return SlotId{index};
    }

    // Destroys the element and frees its slot for the next insert. Erasing a
    // slot that holds nothing (never filled, or erased already) is refused:
    // it would destroy twice and hand the slot out to two inserts.
    void erase(SlotId id) {
        ASSERT_MSG(is_stored(id), "SlotVector: erase of slot {} that holds nothing", id.index);
        std::destroy_at(Slot(id.index));
        free_list.push_back(id.index);
        ResetStored(id.index);
    }

    [[nodiscard]] T& operator[](SlotId id) noexcept {
        return *Slot(id.index);
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        return *Slot(id.index);
    }

    [[nodiscard]] bool is_stored(SlotId id) const noexcept {
        return id.index < capacity && (stored_bitset[id.index / 64] >> (id.index % 64)) & 1;
    }

    [[nodiscard]] u64 Capacity() const noexcept {
        return capacity;
    }

    [[nodiscard]] u64 CommittedBytes() const noexcept {
        return committed_bytes;
    }

    // Grows to `new_capacity` slots; the new slots are handed out lowest
    // first. Never shrinks.
    void Reserve(u64 new_capacity) {
        if (new_capacity <= capacity) {
            return;
        }
        if constexpr (kStable) {
            ASSERT_MSG(new_capacity <= MaxCapacity, "SlotVector: cannot reserve {} of {} slots",
                       new_capacity, MaxCapacity);
            const u64 needed = RoundUpToPage(new_capacity * sizeof(T));
            if (committed_bytes < needed) {
                const bool committed =
                    CommitAddressSpace(values, committed_bytes, needed - committed_bytes);
                ASSERT_MSG(committed, "SlotVector: cannot commit {} bytes",
                           needed - committed_bytes);
                committed_bytes = needed;
            }
        } else {
            // Elements move into the new array one by one: their move
            // constructors and destructors run.
            T* new_values = static_cast<T*>(
                ::operator new (new_capacity * sizeof(T), std::align_val_t{alignof(T)}));
            ForEachStored([&](u32 index) {
                std::construct_at(new_values + index, std::move_if_noexcept(values[index]));
                std::destroy_at(values + index);
            });
            ::operator delete (static_cast<void*>(values), std::align_val_t{alignof(T)});
            values = new_values;
        }
        stored_bitset.resize((new_capacity + 63) / 64, 0);
        for (u64 index = new_capacity; index > capacity; --index) {
            free_list.push_back(static_cast<u32>(index - 1));
        }
        capacity = new_capacity;
    }

    // Iteration over the stored elements in slot order.
    template <typename Value>
    class Iterator {
    public:
        using Owner = std::conditional_t<std::is_const_v<Value>, const SlotVector, SlotVector>;

        Iterator(Owner* owner_, u64 index_) : owner{owner_}, index{index_} {
            SkipFree();
        }

        Value& operator*() const {
            return *owner->Slot(static_cast<u32>(index));
        }
        Value* operator->() const {
            return owner->Slot(static_cast<u32>(index));
        }
        SlotId Id() const {
            return SlotId{static_cast<u32>(index)};
        }
        Iterator& operator++() {
            ++index;
            SkipFree();
            return *this;
        }
        bool operator==(const Iterator& other) const {
            return index == other.index;
        }

    private:
        void SkipFree() {
            while (index < owner->capacity && !owner->is_stored(SlotId{static_cast<u32>(index)})) {
                ++index;
            }
        }

        Owner* owner;
        u64 index;
    };

    Iterator<T> begin() {
        return {this, 0};
    }
    Iterator<T> end() {
        return {this, capacity};
    }
    Iterator<const T> begin() const {
        return {this, 0};
    }
    Iterator<const T> end() const {
        return {this, capacity};
    }

private:
    static u64 RoundUpToPage(u64 bytes) {
        const u64 page = AddressSpacePageSize();
        return (bytes + page - 1) / page * page;
    }

    T* Slot(u32 index) const noexcept {
        return std::launder(values + index);
    }

    void SetStored(u32 index) noexcept {
        stored_bitset[index / 64] |= u64{1} << (index % 64);
    }

    void ResetStored(u32 index) noexcept {
        stored_bitset[index / 64] &= ~(u64{1} << (index % 64));
    }

    template <typename Func>
    void ForEachStored(Func&& func) const {
        for (u64 word = 0; word < stored_bitset.size(); ++word) {
            u64 bits = stored_bitset[word];
            while (bits != 0) {
                const u32 bit = static_cast<u32>(std::countr_zero(bits));
                bits &= bits - 1;
                func(static_cast<u32>(word * 64 + bit));
            }
        }
    }

    u32 FreeValueIndex() {
        if (free_list.empty()) {
            if constexpr (kStable) {
                ASSERT_MSG(capacity < MaxCapacity, "SlotVector: stable capacity {} full",
                           MaxCapacity);
                Reserve(capacity == 0 ? 1 : std::min(2 * capacity, MaxCapacity));
            } else {
                Reserve(capacity == 0 ? 1 : 2 * capacity);
            }
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        return index;
    }

    T* values = nullptr;
    u64 capacity = 0;
    u64 reserved_bytes = 0;
    u64 committed_bytes = 0;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
};

} // namespace Common

template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept {
        return std::hash<u32>{}(id.index);
    }
};
