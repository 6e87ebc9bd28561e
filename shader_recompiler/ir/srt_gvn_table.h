// Value numbers of the extended-user-data flattening: equal reads of user
// data, of constants and of the pointer pairs built from them get one number,
// so equal constant reads share one slot of the flat buffer.
#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Inst;

struct SrtGvnTable {
    // Number of each value met (Identity chains followed).
    std::unordered_map<Value, u32> value_numbers;
    // Number of each expression key: opcode, flag word, operand numbers.
    std::map<std::vector<u32>, u32> expression_numbers;
    // The first instruction numbered with each number.
    std::unordered_map<u32, Inst*> representatives;
    u32 next_number{};
};

} // namespace Shader::IR
