// A renderer stand-in for command-processor tests: it records every call as
// one line of text (with the registers a draw reads), and keeps deferred
// fence operations until the test lets the "GPU" pass them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/buffer_cache/readback/batch_write_notes.h"

namespace test {

class RecordingRasterizer final : public AmdGpu::RasterizerInterface {
public:
    explicit RecordingRasterizer(AmdGpu::Liverpool* liverpool = nullptr) : liverpool{liverpool} {}

    void Draw(bool is_indexed, u32 index_offset) override {
        std::string line = fmt::format("Draw({}, {})", is_indexed, index_offset);
        if (liverpool != nullptr) {
            const auto& regs = liverpool->DrawRegs();
            line += fmt::format(" indices={} initiator={:#x} base={:#x}",
                                regs[AmdGpu::Reg::VgtNumIndices],
                                regs[AmdGpu::Reg::VgtDrawInitiator], regs.IndexBaseAddress());
        }
        Record(std::move(line));
        if (on_draw) {
            on_draw();
        }
    }
    void DrawIndirect(bool is_indexed, u64 address, u32 offset, u32 stride, u32 max_count,
                      u64 count_address) override {
        Record(fmt::format("DrawIndirect({}, {:#x}, {}, {}, {}, {:#x})", is_indexed, address,
                           offset, stride, max_count, count_address));
    }
    void DispatchDirect() override {
        std::string line = "DispatchDirect()";
        if (liverpool != nullptr) {
            const auto& program = liverpool->BackCsRegs();
            line += fmt::format(" groups={}x{}x{}", program.DimX(), program.DimY(), program.DimZ());
        }
        Record(std::move(line));
        if (on_dispatch) {
            on_dispatch();
        }
    }
    void DispatchIndirect(u64 address, u32 offset, u32 size) override {
        Record(fmt::format("DispatchIndirect({:#x}, {}, {})", address, offset, size));
    }
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override {
        Record(fmt::format("ScopeMarkerBegin({}, {})", label, from_guest));
    }
    void ScopeMarkerEnd(bool from_guest) override {
        Record(fmt::format("ScopeMarkerEnd({})", from_guest));
    }
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override {
        Record(fmt::format("InsertColor({}, {:#x}, {})", label, color, from_guest));
    }
    void CpSync() override {
        Record("CpSync()");
    }
    // Counted apart from the call log (the split front posts them where the
    // direct parser has none).
    void WaitBarrier() override {
        std::scoped_lock lock{mutex};
        ++wait_barriers;
    }
    u64 WaitBarriers() const {
        std::scoped_lock lock{mutex};
        return wait_barriers;
    }
    // Kept apart from the call log: the ranges the command processor wrote
    // itself and asked the renderer to bring its buffers up to date over.
    void SyncCoherentRange(u64 address, u64 bytes) override {
        std::scoped_lock lock{mutex};
        coherent_syncs.emplace_back(address, bytes);
    }
    // The bytes a test says the buffer cache uploaded (the cross-queue
    // census reads them around each dispatch).
    u64 UploadedBytes() const override {
        return uploaded.load();
    }
    std::atomic<u64> uploaded{0};
    std::vector<std::pair<u64, u64>> CoherentSyncs() {
        std::scoped_lock lock{mutex};
        return coherent_syncs;
    }
    // Kept apart from the call log: whether each coherence point of native
    // coherent mode was bounded (a new submission).
    void CoherenceSync(bool bounded, u32 position) override {
        (void)position;
        std::scoped_lock lock{mutex};
        coherence_points.push_back(bounded);
    }
    std::vector<bool> CoherencePoints() const {
        std::scoped_lock lock{mutex};
        return coherence_points;
    }
    void FillBuffer(u64 address, u32 bytes, u32 value, bool is_gds) override {
        Record(fmt::format("FillBuffer({:#x}, {}, {:#x}, {})", address, bytes, value, is_gds));
        if (on_fill) {
            on_fill();
        }
    }
    void CopyBuffer(u64 destination, u64 source, u32 bytes, bool destination_is_gds,
                    bool source_is_gds) override {
        Record(fmt::format("CopyBuffer({:#x}, {:#x}, {}, {}, {})", destination, source, bytes,
                           destination_is_gds, source_is_gds));
    }
    u32 ReadGdsAfterIdle(u32 offset) override {
        Record(fmt::format("ReadGdsAfterIdle({})", offset));
        return 0x6D5 + offset;
    }
    void ReadGdsWordsAfterIdle(u32 offset, std::span<u32> words) override {
        Record(fmt::format("ReadGdsWordsAfterIdle({}, {})", offset, words.size()));
        for (size_t i = 0; i < words.size(); ++i) {
            words[i] = 0x6D5 + offset + static_cast<u32>(i) * 4;
        }
    }
    void ProcessDownloads() override {}
    // A compute release's downloads and segment submission: counted, and
    // `on_asc_segment` runs at the submission (on the executing thread).
    void AscReleaseDownloads() override {
        std::scoped_lock lock{mutex};
        ++asc_release_downloads;
    }
    void SubmitAscSegment() override {
        {
            std::scoped_lock lock{mutex};
            ++asc_segments;
        }
        if (on_asc_segment) {
            on_asc_segment();
        }
    }
    void NoteBackFlip() override {
        {
            std::scoped_lock lock{mutex};
            ++flips;
        }
        if (on_flip) {
            on_flip();
        }
    }
    u64 Flips() const {
        std::scoped_lock lock{mutex};
        return flips;
    }
    std::pair<u64, u64> AscReleaseCalls() const {
        std::scoped_lock lock{mutex};
        return {asc_release_downloads, asc_segments};
    }
    void OnSubmit() override {
        if (on_submit) {
            on_submit();
        }
        Record("OnSubmit()");
    }
    void Flush() override {
        std::scoped_lock lock{mutex};
        ++tick;
        calls.push_back("Flush()");
    }
    u64 CurrentTick() const override {
        ++t_tick_reads;
        std::scoped_lock lock{mutex};
        return tick;
    }
    // The "GPU" has completed every tick before the current one.
    u64 RefreshCompletedTick() override {
        std::scoped_lock lock{mutex};
        ++completed_reads;
        return tick - 1;
    }
    u64 CompletedReads() const {
        std::scoped_lock lock{mutex};
        return completed_reads;
    }
    // The rendering pass the MTB census samples (set by the test, or by a
    // record it runs on the back), and the calling thread's tick reads.
    bool RenderingPassOpen() const override {
        return pass_open.load();
    }
    u64 ThreadTickReads() const override {
        return t_tick_reads;
    }
    std::atomic<bool> pass_open{false};
    static inline thread_local u64 t_tick_reads = 0;
    void DeferPriorityOperation(Common::UniqueFunction<void> operation) override {
        std::scoped_lock lock{mutex};
        deferred.push_back(std::move(operation));
    }

    // The translating context: with `mtb_worker` set (before the first
    // record reaches the back) the back starts its MTB worker.
    bool InstallMtbContext(bool reserve_tick) override {
        (void)reserve_tick;
        return mtb_worker;
    }
    bool HasMtbWorker() const override {
        return mtb_worker;
    }
    bool AttachMtbWorker() override {
        return mtb_worker;
    }
    void MtbBreak() override {
        Record("MtbBreak()");
    }
    bool mtb_worker = false;

    // The early service's lane calls go to a list of their own (a stream
    // selection with the forced-binding flag as the call saw it), so the
    // other tests' call lists stay as they were.
    bool LanesOn() const override {
        return lanes_on;
    }
    bool lanes_on = false;
    void SelectStream(u32 stream) override {
        RecordLane(fmt::format("SelectStream({}){}", stream,
                               VideoCore::t_force_binding_sync ? " forced" : ""));
    }
    void LaneFallbackMain() override {
        RecordLane("LaneFallbackMain()");
    }
    void ChainTimerBegin() override {
        RecordLane("ChainTimerBegin()");
    }
    void ChainTimerEnd(u32 dispatches) override {
        RecordLane(fmt::format("ChainTimerEnd({})", dispatches));
    }
    void RecordLane(std::string line) {
        std::scoped_lock lock{mutex};
        lane_calls.push_back(std::move(line));
    }
    std::vector<std::string> LaneCalls() const {
        std::scoped_lock lock{mutex};
        return lane_calls;
    }

    // The "GPU" passes every submitted tick: runs the deferred operations.
    void CompleteGpuWork() {
        std::vector<Common::UniqueFunction<void>> ready;
        {
            std::scoped_lock lock{mutex};
            ready.swap(deferred);
        }
        for (auto& operation : ready) {
            operation();
        }
    }

    std::vector<std::string> Calls() const {
        std::scoped_lock lock{mutex};
        return calls;
    }
    // Calls other than the idle work's flushes and submit notes.
    std::vector<std::string> WorkCalls() const {
        std::vector<std::string> work;
        for (const std::string& call : Calls()) {
            if (call != "Flush()" && call != "OnSubmit()") {
                work.push_back(call);
            }
        }
        return work;
    }
    size_t DeferredCount() const {
        std::scoped_lock lock{mutex};
        return deferred.size();
    }

    // Run at the start of every OnSubmit, on the command processor's thread
    // (set before the work that calls it is queued).
    std::function<void()> on_submit;
    // Run after every direct draw is recorded, on the thread that executes
    // it (set before the work that calls it is queued).
    std::function<void()> on_draw;
    // Run after every direct dispatch is recorded, on the thread that
    // executes it (set before the work that calls it is queued).
    std::function<void()> on_dispatch;
    // Run after every buffer fill is recorded, on the thread that executes it.
    std::function<void()> on_fill;
    std::function<void()> on_asc_segment;
    std::function<void()> on_flip;

private:
    void Record(std::string line) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(line));
    }

    AmdGpu::Liverpool* liverpool;
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::string> lane_calls;
    std::vector<Common::UniqueFunction<void>> deferred;
    std::vector<std::pair<u64, u64>> coherent_syncs;
    std::vector<bool> coherence_points;
    u64 tick = 1;
    u64 asc_release_downloads = 0;
    u64 asc_segments = 0;
    u64 flips = 0;
    u64 wait_barriers = 0;
    u64 completed_reads = 0;
};

} // namespace test
