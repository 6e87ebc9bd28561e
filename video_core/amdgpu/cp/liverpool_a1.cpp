// The A1 route of the back: each record executed exactly as without A1,
// timed with the TSC and counted for the DCB it belongs to (a1_census.h).
#include <cstddef>
#include <cstring>

#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "video_core/amdgpu/cp/a1_census.h"
#include "video_core/amdgpu/cp/liverpool.h"
#include "video_core/amdgpu/cp/rasterizer_interface.h"
#include "video_core/amdgpu/channel/split_records.h"

namespace AmdGpu {

using CpSplit::RecordHeader;
using CpSplit::RecordType;

// Runs one record through ExecuteRecordImpl and charges the TSC ticks it took to the census, which
// is created on the first call. A DcbBegin record is only handed to the census, with the back's
// registers and the front's DCB count, and is not executed here. Draws and dispatches have their
// own paths because details from their payloads go with the ticks; other records are timed alike
// and sorted by type afterwards.
void Liverpool::A1Execute(const RecordHeader& header) {
    if (a1_census == nullptr) [[unlikely]] {
        a1_census = std::make_unique<A1Census>();
        LOG_INFO(Render,
                 "A1: census on (mode {}): every record counted for its DCB, {} lines every {} "
                 "DCBs{}",
                 Core::Switches::a1, 5, kA1WindowDcbs,
                 Core::Switches::a1 == 2 ? ", the front's register snapshots compared" : "");
    }
    A1Census& census = *a1_census;
    if (header.Type() == RecordType::DcbBegin) {
        census.DcbBegin(header, back_regs->regs,
                        split_front_counts.dcbs.load(std::memory_order_relaxed));
        return;
    }

    // A size smaller than the header counts as an empty payload, so the length checks below fail
    // and no payload byte is read.
    const u32 payload = header.size >= sizeof(RecordHeader) ? header.PayloadBytes() : 0;
    switch (header.Type()) {
    case RecordType::Draw: {
        A1DrawNote note;
        if (payload >= offsetof(CpSplit::DrawArgs, indirect) + 1) {
            note.indirect = header.Payload()[offsetof(CpSplit::DrawArgs, indirect)] != 0;
        }
        DrawReport* report = nullptr;
        if (back_rasterizer != nullptr) {
            report = &back_rasterizer->ReportingDraws();
            // The report belongs to the rasterizer and outlasts the draw, so path and reason are
            // reset lest an earlier draw's values be counted for this one.
            report->path = DrawPath::Native;
            report->generic_reason = {};
            note.opens_before = report->native_opens;
        }
        const u64 start = CpSplit::Tsc();
        ExecuteRecordImpl(header);
        const u64 ticks = CpSplit::Tsc() - start;
        note.report = report;
        census.Draw(note, ticks);
        // Cleared only after census.Draw, which reaches the report through the note's pointer.
        if (report != nullptr) {
            report->generic_reason = {};
        }
        return;
    }
    case RecordType::Dispatch: {
        // Queue 0 is charged when the payload is too short to hold the field.
        u32 queue = 0;
        if (payload >= offsetof(CpSplit::DispatchRecordHead, queue) + sizeof(queue)) {
            std::memcpy(&queue, header.Payload() + offsetof(CpSplit::DispatchRecordHead, queue),
                        sizeof(queue));
        }
        const u64 start = CpSplit::Tsc();
        ExecuteRecordImpl(header);
        census.Dispatch(queue, CpSplit::Tsc() - start);
        return;
    }
    default:
        break;
    }

    const u64 start = CpSplit::Tsc();
    ExecuteRecordImpl(header);
    const u64 ticks = CpSplit::Tsc() - start;
    // The header is read again after execution, so the record's memory must stay valid until the
    // census has it.
    switch (header.Type()) {
    case RecordType::Packet:
        census.Packet(header, ticks);
        return;
    case RecordType::Callable:
        census.Callable(ticks);
        return;
    case RecordType::Segment:
        census.Segment(ticks);
        return;
    default:
        census.Other(ticks);
        return;
    }
}

} // namespace AmdGpu
