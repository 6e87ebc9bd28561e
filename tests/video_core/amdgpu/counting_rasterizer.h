// A command-processor back end for the benchmarks that only counts draws
// and dispatches; the one that reaches `target` wakes the submitter.
#pragma once

#include <semaphore>
#include <string_view>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"

namespace AmdGpuBench {

class CountingRasterizer : public AmdGpu::RasterizerInterface {
public:
    void Draw(bool, u32) override {
        Count();
    }
    void DrawIndirect(bool, u64, u32, u32, u32, u64) override {}
    void DispatchDirect() override {
        Count();
    }
    void DispatchIndirect(u64, u32, u32) override {}
    void ScopeMarkerBegin(std::string_view, bool) override {}
    void ScopeMarkerEnd(bool) override {}
    void ScopedMarkerInsertColor(std::string_view, u32, bool) override {}
    void CpSync() override {}
    void FillBuffer(u64, u32, u32, bool) override {}
    void CopyBuffer(u64, u64, u32, bool, bool) override {}
    u32 ReadGdsAfterIdle(u32) override {
        return 0;
    }
    void ProcessDownloads() override {}
    void OnSubmit() override {}
    void Flush() override {}
    u64 CurrentTick() const override {
        return 1;
    }
    void DeferPriorityOperation(Common::UniqueFunction<void> operation) override {
        operation();
    }

    // The back counts on a line of its own: the front reads the object's
    // table for each draw.
    alignas(64) u64 done = 0;
    u64 target = 0;
    std::binary_semaphore reached{0};

private:
    void Count() {
        if (++done == target) {
            reached.release();
        }
    }
};

} // namespace AmdGpuBench
