// A least-recently-used list of values with a tick each: items live in a
// deque (never move), freed items are reused in the order they were freed,
// and a touch with a newer tick moves an item to the tail. Not
// synchronised: the owner serialises all access.
#pragma once

#include <deque>

#include "common/types.h"

namespace Common {

template <typename Value>
class LruCache {
public:
    struct Item {
        Value value{};
        u64 tick = 0;
        Item* next = nullptr;
        Item* prev = nullptr;
        u8 in_use = 0;
    };

    // A fresh or reused item, unlinked and not in use.
    u64 NewItem() {
        if (free_items.empty()) {
            items.emplace_back();
            return items.size() - 1;
        }
        const u64 index = free_items.front();
        free_items.pop_front();
        items[index].next = items[index].prev = nullptr;
        return index;
    }

    // Sets the item's value and tick and appends it at the tail.
    void Insert(u64 index, Value value, u64 tick) {
        Item& item = items[index];
        item.value = value;
        item.tick = tick;
        item.in_use = 1;
        item.prev = tail;
        item.next = nullptr;
        if (tail != nullptr) {
            tail->next = &item;
        } else {
            head = &item;
        }
        tail = &item;
    }

    // Unlinks an item in use and queues it for reuse; others are left alone.
    void Free(u64 index) {
        Item& item = items[index];
        if (item.in_use == 0) {
            return;
        }
        Unlink(item);
        item.in_use = 0;
        free_items.push_back(index);
    }

    // A newer tick moves the item to the tail.
    void Touch(u64 index, u64 tick) {
        Item& item = items[index];
        if (item.in_use == 0 || item.tick >= tick) {
            return;
        }
        item.tick = tick;
        if (tail == &item) {
            return;
        }
        Unlink(item);
        item.prev = tail;
        tail->next = &item;
        tail = &item;
    }

    const Item* Head() const {
        return head;
    }
    const Item* Tail() const {
        return tail;
    }
    const Item& At(u64 index) const {
        return items[index];
    }

private:
    void Unlink(Item& item) {
        if (item.prev != nullptr) {
            item.prev->next = item.next;
        } else {
            head = item.next;
        }
        if (item.next != nullptr) {
            item.next->prev = item.prev;
        } else {
            tail = item.prev;
        }
        item.next = item.prev = nullptr;
    }

    std::deque<Item> items;
    std::deque<u64> free_items;
    Item* head = nullptr;
    Item* tail = nullptr;
};

} // namespace Common
