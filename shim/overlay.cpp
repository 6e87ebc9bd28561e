#include "shim/overlay.h"

#include <atomic>

namespace ToviOverlay {

namespace {
std::mutex entry_mutex;
TextEntry entry;
std::mutex init_mutex;
bool init_done = false;
std::atomic<u32> init_count{0};
std::atomic<u64> render_count{0};
std::atomic<bool> loading_active{false};
std::atomic<u32> loading_done{0};
std::atomic<u32> loading_total{0};
} // namespace

void Init(const Vulkan::Instance&, u32, u32) {
    std::scoped_lock lock{init_mutex};
    if (init_done) {
        return;
    }
    init_done = true;
    init_count.fetch_add(1);
}

void Render(VkCommandBuffer_T*, VkImageView_T*, u32, u32) {
    render_count.fetch_add(1);
}

void SetLoading(bool active, u32 done, u32 total) {
    loading_done.store(done);
    loading_total.store(total);
    loading_active.store(active);
}

LoadingState GetLoading() {
    return {loading_active.load(), loading_done.load(), loading_total.load()};
}

u32 InitCount() {
    return init_count.load();
}

u64 RenderCount() {
    return render_count.load();
}

bool HandleEvent(const SDL_Event&) {
    return false;
}

void UpdateTextInput(SDL_Window*) {}

void SetTextEntry(bool active, const std::string& title, const std::string& text) {
    std::scoped_lock lock{entry_mutex};
    entry.active = active;
    entry.title = title;
    entry.text = text;
}

TextEntry GetTextEntry() {
    std::scoped_lock lock{entry_mutex};
    return entry;
}

} // namespace ToviOverlay
