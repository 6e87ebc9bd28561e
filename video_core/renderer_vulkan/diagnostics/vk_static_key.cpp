/*
 * Keys what a full graphics draw binds and counts how often that key comes back. The caller first
 * builds a Draw, where AddBuffer hashes buffer descriptors and records the static ranges, then
 * hands it to Census::Note with the current clocks. Note compares those clocks with the ones
 * stored at the key's last sighting, stores the new ones, and at the end of a window may build the
 * report lines and starts counting again. The stored keys and the last key outlive a window.
 * Thread gives each calling thread its own census, so no lock is taken.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_static_key.h"

#include <algorithm>

#include <fmt/format.h>

namespace Vulkan::StaticKey {

namespace {

// The heap window: V# bases in [0x248000000, 0x24C000000).
constexpr u64 kHeapWindowMask = 0xFF'FC00'0000ull;
// The mask keeps bits 26 to 39: 0x24BFFFFFF masks to the base and is inside, while 0x24C000000 is
// not.
constexpr u64 kHeapWindowBase = 0x2'4800'0000ull;

// An empty whole gives 0.0 instead of a division by zero; 3 of 8 gives 37.5.
double Percent(u64 part, u64 whole) {
    return whole != 0 ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
}

double Ratio(u64 value, u64 divisor) {
    return divisor != 0 ? static_cast<double>(value) / static_cast<double>(divisor) : 0.0;
}

} // namespace

void Draw::AddBuffer(std::array<u32, 4> words, u64 base, u64 bytes, bool guest) {
    if ((base & kHeapWindowMask) == kHeapWindowBase) {
        // The address of a heap binding moves from draw to draw; the key
        // keeps the rest of its descriptor.
        words[0] = 1;
        // Just the low byte is dropped; the upper 24 bits of the word still tell descriptors
        // apart.
        words[1] &= ~0xFFu;
        ++heap_bindings;
    } else if (guest) {
        ++static_bindings;
        // A range of exactly 0x4000000 bytes is still tracked. An empty one counts as a static
        // binding but stores no range.
        if (bytes > kMaxStaticRange) {
            over_64mb = true;
        } else if (bytes != 0) {
            if (range_count < kMaxRanges) {
                ranges[range_count++] = {base, base + bytes};
            } else {
                // A range that finds no room would go unchecked, so the flag makes Note refuse the
                // whole draw as unchanged.
                ranges_over = true;
            }
        }
    }
    // Buffers that are neither heap nor guest memory are hashed too. The hash chains, so the order
    // of the calls is part of the key.
    Add(words);
}

Census::Result Census::Note(const Draw& draw, const Clocks& clocks, u64 serial,
                            GranuleCheck unchanged, size_t heap_ids, bool build) {
    Result result{};
    Window& w = window;
    if (w.draws == 0) {
        w.first_frame = clocks.frame;
    }
    ++w.draws;
    w.textured += draw.textured ? 1 : 0;
    w.heap_bindings += draw.heap_bindings;
    w.static_bindings += draw.static_bindings;
    w.over_64mb += draw.over_64mb ? 1 : 0;

    if (has_last && last_key == draw.key) {
        ++w.prev;
        w.textured_prev += draw.textured ? 1 : 0;
        w.adjacent += serial == last_serial + 1 ? 1 : 0;
        result.event_bits |= kEventPrev;
    }
    const auto [it, inserted] = keys.try_emplace(draw.key);
    Entry& entry = it->second;
    if (inserted) {
        ++w.new_keys;
        ++w.frame_keys;
    } else {
        // A key counts once more when its frame differs from the stored one, which lets the report
        // divide by frames to get keys per frame.
        w.frame_keys += entry.frame != clocks.frame ? 1 : 0;
        // Seen in this or the previous presented frame.
        if (entry.frame <= clocks.frame && clocks.frame - entry.frame <= 1) {
            ++w.hits;
            w.textured_hits += draw.textured ? 1 : 0;
            w.same_frame += entry.frame == clocks.frame ? 1 : 0;
            result.event_bits |= kEventKeyHit;
            const Clocks& then = entry.clocks;
            // The stored clocks date from the key's last sighting, so a change is judged since
            // then and not since the key was first seen.
            bool static_ok =
                !draw.over_64mb && !draw.ranges_over && then.mapping_epoch == clocks.mapping_epoch;
            for (u32 i = 0; static_ok && i < draw.range_count; ++i) {
                static_ok = unchanged(draw.ranges[i].begin, draw.ranges[i].end, then.granule_clock);
            }
            const bool structure_ok = then.image_epoch == clocks.image_epoch &&
                                      then.prepared_generation == clocks.prepared_generation &&
                                      then.second_generation == clocks.second_generation;
            w.static_valid += static_ok ? 1 : 0;
            w.structure_valid += structure_ok ? 1 : 0;
            w.both_valid += static_ok && structure_ok ? 1 : 0;
            w.textured_valid += draw.textured && static_ok && structure_ok ? 1 : 0;
        }
    }
    // Stored after the comparisons above, which need the old values.
    entry.frame = clocks.frame;
    entry.clocks = clocks;
    last_key = draw.key;
    has_last = true;
    last_serial = serial;

    ++notes;
    if (notes % kPrintEvery != 0) {
        return result;
    }
    if (build) {
        // Both ends count: frames 100 to 109 make 10. A frame number that went back gives 1
        // instead of a wrapped difference.
        const u64 frames = clocks.frame >= w.first_frame ? clocks.frame - w.first_frame + 1 : 1;
        result.lines.push_back(fmt::format(
            "StaticKeyCensus: full draws={} (textured {}) hit (seen this or last frame)={} "
            "({:.1f}%, textured {:.1f}%) same_frame={} | distinct keys per frame={:.0f}, new "
            "keys={} | per draw: heap bindings {:.2f} static {:.2f} | distinct heap buffer ids "
            "this window={} | keys stored={}",
            w.draws, w.textured, w.hits, Percent(w.hits, w.draws),
            Percent(w.textured_hits, w.textured), w.same_frame, Ratio(w.frame_keys, frames),
            w.new_keys, Ratio(w.heap_bindings, w.draws), Ratio(w.static_bindings, w.draws),
            heap_ids, keys.size()));
        result.lines.push_back(fmt::format(
            "StaticKeyValid: of {} hits: static buffers unchanged {:.1f}%, image / texture / "
            "sampler / buffer structure unchanged {:.1f}%, both {:.1f}% (textured hits valid "
            "{:.1f}% of textured full draws) | draws with a > 64 MB static binding {}",
            w.hits, Percent(w.static_valid, w.hits), Percent(w.structure_valid, w.hits),
            Percent(w.both_valid, w.hits), Percent(w.textured_valid, w.textured), w.over_64mb));
        result.lines.push_back(fmt::format(
            "StaticKeyPrev: same static key as the previous full draw {} ({:.1f}% of full draws; "
            "textured {:.1f}% of textured full draws), adjacent (no repeat / join between) {}",
            w.prev, Percent(w.prev, w.draws), Percent(w.textured_prev, w.textured), w.adjacent));
    }
    w = {};
    result.window_ended = true;
    // Checked at a window's end, so the map can pass kMaxKeys until then. The clear invalidates
    // `entry`, which must not be used below.
    if (keys.size() > kMaxKeys) {
        keys.clear();
    }
    return result;
}

Census& Thread() {
    static thread_local Census census;
    return census;
}

} // namespace Vulkan::StaticKey
