// Builds small PM4 command streams for tests: a header from the opcode and
// body, then the body dwords.
#pragma once

#include <initializer_list>
#include <vector>

#include "video_core/amdgpu/pm4_cmds.h"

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
