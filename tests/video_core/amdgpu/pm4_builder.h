// Builds small PM4 command streams for tests: a header from the opcode and
// body, then the body dwords.
#pragma once

#include <initializer_list>
#include <vector>

#include "video_core/amdgpu/defs/pm4_cmds.h"

namespace test {

class Pm4Stream {
public:
    // Appends a type-3 packet; returns its dword offset.
    size_t Packet(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body,
                  AmdGpu::PM4ShaderType shader = AmdGpu::PM4ShaderType::Graphics) {
        const size_t at = words_.size();
        words_.push_back(AmdGpu::PM4Type3Header(opcode, static_cast<u32>(body.size()), shader));
        words_.insert(words_.end(), body);
        return at;
    }
    // Appends raw dwords; returns the offset of the first.
    size_t Raw(std::initializer_list<u32> words) {
        const size_t at = words_.size();
        words_.insert(words_.end(), words);
        return at;
    }
    // Packets the command-processor tests use, fields as the console's
    // builders write them.
    size_t WriteData(u64 address, std::initializer_list<u32> data) {
        std::vector<u32> body{5u << 8, Lo(address), Hi(address)};
        body.insert(body.end(), data);
        return PacketOf(AmdGpu::PM4ItOpcode::WriteData, body);
    }
    // EVENT_WRITE_EOP: data select 2 (64-bit data), interrupt select 2.
    size_t EndOfPipe(u64 address, u64 data, u32 data_sel = 2, u32 int_sel = 2) {
        return Packet(AmdGpu::PM4ItOpcode::EventWriteEop,
                      {0x514, Lo(address), (Hi(address) & 0xFFFF) | int_sel << 24 | data_sel << 29,
                       Lo(data), Hi(data)});
    }
    size_t EndOfShader(u64 address, u32 data) {
        return Packet(AmdGpu::PM4ItOpcode::EventWriteEos,
                      {0x614, Lo(address), (Hi(address) & 0xFFFF) | 2u << 29, data});
    }
    size_t ReleaseMem(u64 address, u64 data, u32 data_sel = 2, u32 int_sel = 2) {
        return Packet(
            AmdGpu::PM4ItOpcode::ReleaseMem,
            {0x514, int_sel << 24 | data_sel << 29, Lo(address), Hi(address), Lo(data), Hi(data)},
            AmdGpu::PM4ShaderType::Compute);
    }
    // WAIT_REG_MEM on guest memory: (word & mask) compared with reference.
    size_t WaitMem(u64 address, u32 function, u32 reference, u32 mask = ~0u) {
        return Packet(AmdGpu::PM4ItOpcode::WaitRegMem,
                      {function | 1u << 4, Lo(address), Hi(address), reference, mask, 10});
    }
    // WAIT_REG_MEM on a register of the register file (flat offset).
    size_t WaitReg(u32 reg, u32 function, u32 reference, u32 mask = ~0u) {
        return Packet(AmdGpu::PM4ItOpcode::WaitRegMem, {function, reg, 0, reference, mask, 10});
    }
    size_t SetContext(u32 offset, std::initializer_list<u32> values) {
        std::vector<u32> body{offset};
        body.insert(body.end(), values);
        return PacketOf(AmdGpu::PM4ItOpcode::SetContextReg, body);
    }
    size_t DrawIndex2(u32 index_count, u64 index_base, u32 initiator = 0) {
        return Packet(AmdGpu::PM4ItOpcode::DrawIndex2,
                      {index_count, Lo(index_base), Hi(index_base) & 0xFF, index_count, initiator});
    }
    size_t IndirectBuffer(AmdGpu::PM4ItOpcode opcode, u64 address, u32 dwords) {
        return Packet(opcode, {Lo(address), Hi(address) & 0xFFFF, dwords});
    }
    // MEM_SEMAPHORE: select 6 signals (increment, or set to 1), 7 waits.
    size_t Semaphore(u64 address, bool signal, bool set_to_one = false) {
        return Packet(AmdGpu::PM4ItOpcode::MemSemaphore,
                      {Lo(address), (Hi(address) & 0xFF) | (set_to_one ? 1u << 20 : 0) |
                                        (signal ? 6u : 7u) << 29});
    }
    size_t PacketOf(AmdGpu::PM4ItOpcode opcode, const std::vector<u32>& body,
                    AmdGpu::PM4ShaderType shader = AmdGpu::PM4ShaderType::Graphics) {
        const size_t at = words_.size();
        words_.push_back(AmdGpu::PM4Type3Header(opcode, static_cast<u32>(body.size()), shader));
        words_.insert(words_.end(), body.begin(), body.end());
        return at;
    }
    size_t Size() const {
        return words_.size();
    }

    static u32 Lo(u64 address) {
        return static_cast<u32>(address);
    }
    static u32 Hi(u64 address) {
        return static_cast<u32>(address >> 32);
    }

    template <typename T>
    const T& As(size_t offset) const {
        return *reinterpret_cast<const T*>(&words_[offset]);
    }
    const std::vector<u32>& Words() const {
        return words_;
    }

private:
    std::vector<u32> words_;
};

} // namespace test
