// The upscaler's input search over the cache: images by exact address and
// size, addresses of images of a size and format, and the descriptions the
// resolve's reports print. Every call reads the page table and the image
// slots under the cache lock: unmapping deletes images on other threads.
#include <algorithm>

#include <fmt/format.h>

#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// Walks the page list of the start address and returns the most recently accessed image with a
// backing that matches exactly. An undefined format matches every format. An empty id means
// nothing matched.
Common::SlotId TextureCache::FindImageAtSize(u64 address, u32 width, u32 height,
                                             vk::Format format) {
    std::scoped_lock lock{mutex};
    if (address >= kAddressLimit) {
        return {};
    }
    const PageList* list = FindPageList(address >> kPageBits);
    if (list == nullptr) {
        return {};
    }
    Common::SlotId best{};
    u64 best_tick = 0;
    for (const u32 index : *list) {
        const Common::SlotId id{index};
        const Image& image = slot_images[id];
        if (image.info.guest_address != address || image.info.width != width ||
            image.info.height != height || !image.HasBacking() ||
            (format != vk::Format::eUndefined && image.info.pixel_format != format)) {
            continue;
        }
        // On equal ticks the image later in the list wins.
        if (!best || image.access_tick >= best_tick) {
            best = id;
            best_tick = image.access_tick;
        }
    }
    return best;
}

// Scans every stored image instead of the page table, because no address is known yet. Images
// without a guest address are left out. An address appears once per matching image, so the result
// can hold duplicates.
std::vector<u64> TextureCache::FindAddressesOf(u32 width, u32 height, vk::Format format) {
    std::scoped_lock lock{mutex};
    std::vector<std::pair<u64, u64>> found; // (access tick, address)
    for (const Image& image : slot_images) {
        if (image.info.width == width && image.info.height == height &&
            image.info.pixel_format == format && image.info.guest_address != 0) {
            found.emplace_back(image.access_tick, image.info.guest_address);
        }
    }
    // Most recent first, with ties kept in slot order: ticks 5, 9, 5 come out as 9, first 5,
    // second 5.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<u64> addresses;
    addresses.reserve(found.size());
    for (const auto& [tick, address] : found) {
        addresses.push_back(address);
    }
    return addresses;
}

void TextureCache::StampImage(Common::SlotId id) {
    std::scoped_lock lock{mutex};
    // The caller may hold an id whose image has since been deleted, so an empty slot is ignored.
    if (!slot_images.is_stored(id)) {
        return;
    }
    Image& image = slot_images[id];
    image.access_tick = AgeTick();
    image.touch_stamp = gc_tick;
}

// Lists every image that starts exactly at the address, whatever its size or format, and answers
// "none" both for an address out of range and for one without images.
std::string TextureCache::DescribeImagesAt(u64 address) {
    std::scoped_lock lock{mutex};
    if (address >= kAddressLimit) {
        return "none";
    }
    const PageList* list = FindPageList(address >> kPageBits);
    std::string text;
    if (list != nullptr) {
        for (const u32 index : *list) {
            const Image& image = slot_images[Common::SlotId{index}];
            if (image.info.guest_address != address) {
                continue;
            }
            text += fmt::format("{}{} {}x{} (used {})", text.empty() ? "" : ", ",
                                vk::to_string(image.info.pixel_format), image.info.width,
                                image.info.height, image.access_tick);
        }
    }
    return text.empty() ? "none" : text;
}

std::string TextureCache::DescribeRecentImages(u32 width, u32 height, u64 limit) {
    std::scoped_lock lock{mutex};
    // These pointers go straight into the slots and are valid only while the lock is held, so the
    // text is built before returning.
    std::vector<const Image*> found;
    for (const Image& image : slot_images) {
        if (image.info.width == width && image.info.height == height &&
            image.info.guest_address != 0) {
            found.push_back(&image);
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Image* a, const Image* b) {
        return a->access_tick > b->access_tick;
    });
    std::string text;
    // The limit is applied after sorting, so the oldest images are the ones cut. A limit of 0
    // gives "none".
    for (size_t i = 0; i < found.size() && i < limit; ++i) {
        text +=
            fmt::format("{}{:#x} {} ({})", text.empty() ? "" : ", ", found[i]->info.guest_address,
                        vk::to_string(found[i]->info.pixel_format), found[i]->access_tick);
    }
    return text.empty() ? "none" : text;
}

} // namespace VideoCore
