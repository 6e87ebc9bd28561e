// The headless presenter and the choice of presenter.
#include "core/libraries/videoout/presenter.h"

#include <atomic>

namespace Libraries::VideoOut {

namespace {

// Shows nothing. Its frames are the addresses of two tokens (a composed
// frame and a black one), which nothing dereferences.
class HeadlessPresenter final : public PresenterInterface {
public:
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup&, u64) override {
        return Handle(0);
    }
    Vulkan::Frame* PrepareBlankFrame(bool) override {
        return Handle(1);
    }
    Vulkan::Frame* PrepareLastFrame() override {
        return last.load(std::memory_order_acquire);
    }
    void Present(Vulkan::Frame* frame, bool reuse, bool) override {
        if (!reuse) {
            last.store(frame, std::memory_order_release);
        }
    }
    void ReleaseFrame(Vulkan::Frame*) override {}
    bool HdrSupported() const override {
        return false;
    }
    void SetHdr(bool) override {}
    void SetGamma(float) override {}
    void RegisterDisplayBuffer(const BufferAttributeGroup&, u64) override {}
    u32 VsyncDivider() const override {
        return 1;
    }

private:
    Vulkan::Frame* Handle(int which) {
        return reinterpret_cast<Vulkan::Frame*>(&tokens[which]);
    }

    char tokens[2]{};
    std::atomic<Vulkan::Frame*> last{nullptr};
};

// Never destroyed: a driver that is itself destroyed at exit (a static of
// a program) stops its present thread only then, and the thread may call it
// until it has stopped, whatever the order of the two destructions.
HeadlessPresenter& Headless() {
    static HeadlessPresenter* const headless = new HeadlessPresenter;
    return *headless;
}

std::atomic<PresenterInterface*> installed{nullptr};

} // namespace

PresenterInterface& Presenter() {
    PresenterInterface* presenter = installed.load(std::memory_order_acquire);
    return presenter != nullptr ? *presenter : Headless();
}

void SetPresenter(PresenterInterface* presenter) {
    installed.store(presenter, std::memory_order_release);
}

} // namespace Libraries::VideoOut
