// The machine code of the OpenCL C kernels in gcn_bench_kernels.cl, compiled
// for gfx701 at build time (empty when clang-14 was not found).
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/types.h"

namespace gcn_test {

inline std::vector<u32> LoadKernelCorpus() {
    const std::string path = GCN_KERNELS_BIN;
    if (path.empty()) {
        return {};
    }
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<u32> words(bytes.size() / 4);
    std::copy_n(bytes.data(), words.size() * 4, reinterpret_cast<char*>(words.data()));
    return words;
}

} // namespace gcn_test
