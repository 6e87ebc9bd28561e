#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/backend/sirit/sirit.h"

namespace Sirit {

namespace {
constexpr u32 MakeOpWord(spv::Op op, size_t word_count) {
    return static_cast<u32>(word_count) << 16 | static_cast<u32>(op);
}
} // namespace

Module::Module(u32 version_) : version{version_} {
    // Room for a typical shader, so small modules do not regrow their streams.
    declarations.reserve(4096);
    code.reserve(16384);
    builder.words.reserve(64);
}

Module::~Module() = default;

void Module::InstructionBuilder::Add(std::string_view text) {
    // Nul-terminated, little-endian bytes, padded to whole words.
    const size_t num_words = text.size() / 4 + 1;
    const size_t first = words.size();
    words.resize(first + num_words, 0);
    std::memcpy(&words[first], text.data(), text.size());
}

size_t Module::WordsHash::operator()(std::span<const u32> words) const noexcept {
    // FNV-1a over the words.
    u64 hash = 0xcbf29ce484222325ULL;
    for (const u32 word : words) {
        hash = (hash ^ word) * 0x100000001b3ULL;
    }
    return static_cast<size_t>(hash);
}

std::vector<u32>& Module::SectionWords(Section section) {
    switch (section) {
    case Section::DebugStrings:
        return debug_strings;
    case Section::DebugNames:
        return debug_names;
    case Section::Annotations:
        return annotations;
    case Section::Declarations:
        return declarations;
    case Section::EntryPoints:
        return entry_points;
    case Section::ExecutionModes:
        return execution_modes;
    case Section::Code:
        return code;
    }
    UNREACHABLE();
}

Id Module::Commit(Section section, bool merge) {
    std::vector<u32>& words = builder.words;
    words[0] = MakeOpWord(static_cast<spv::Op>(words[0] & 0xffff), words.size());
    const bool has_result = builder.result_slot != 0;
    if (merge) {
        // The key is the instruction with its result id left zero.
        if (const auto it = merged.find(std::span<const u32>{words}); it != merged.end()) {
            return it->second;
        }
    }
    Id result{};
    if (has_result) {
        result = AllocateId();
    }
    if (merge) {
        merged.emplace(words, result);
    }
    if (has_result) {
        words[builder.result_slot] = result.value;
        NoteTypeWidth(words, result.value);
    }
    std::vector<u32>& target = SectionWords(section);
    target.insert(target.end(), words.begin(), words.end());
    ++instruction_count;
    return result;
}

void Module::NoteTypeWidth(const std::vector<u32>& words, u32 id) {
    const auto op = static_cast<spv::Op>(words[0] & 0xffff);
    if (op == spv::Op::OpTypeInt || op == spv::Op::OpTypeFloat) {
        type_widths[id] = words[2];
    }
}

std::vector<u32> Module::Assemble() const {
    std::vector<u32> words;
    words.reserve(5 + capabilities.size() + extensions.size() + ext_inst_imports.size() + 3 +
                  entry_points.size() + execution_modes.size() + debug_strings.size() +
                  debug_names.size() + annotations.size() + declarations.size() + code.size());
    words.push_back(spv::MagicNumber);
    words.push_back(version);
    words.push_back(0); // generator
    words.push_back(bound);
    words.push_back(0); // schema
    const auto append = [&words](const std::vector<u32>& section) {
        words.insert(words.end(), section.begin(), section.end());
    };
    append(capabilities);
    append(extensions);
    append(ext_inst_imports);
    if (memory_model) {
        words.push_back(MakeOpWord(spv::Op::OpMemoryModel, 3));
        words.push_back((*memory_model)[0]);
        words.push_back((*memory_model)[1]);
    }
    append(entry_points);
    append(execution_modes);
    append(debug_strings);
    append(debug_names);
    append(annotations);
    append(declarations);
    append(code);
    return words;
}

void Module::AddCapability(spv::Capability capability) {
    if (!capability_set.insert(static_cast<u32>(capability)).second) {
        return;
    }
    capabilities.push_back(MakeOpWord(spv::Op::OpCapability, 2));
    capabilities.push_back(static_cast<u32>(capability));
    ++instruction_count;
}

void Module::AddExtension(std::string_view extension) {
    if (!extension_set.emplace(extension).second) {
        return;
    }
    InstructionBuilder& inst = Begin(spv::Op::OpExtension);
    inst.Add(extension);
    inst.words[0] = MakeOpWord(spv::Op::OpExtension, inst.words.size());
    extensions.insert(extensions.end(), inst.words.begin(), inst.words.end());
    ++instruction_count;
}

Id Module::OpExtInstImport(std::string_view name) {
    const std::string key{name};
    if (const auto it = ext_inst_import_ids.find(key); it != ext_inst_import_ids.end()) {
        return it->second;
    }
    const Id id = AllocateId();
    InstructionBuilder& inst = Begin(spv::Op::OpExtInstImport);
    inst.Add(id);
    inst.Add(name);
    inst.words[0] = MakeOpWord(spv::Op::OpExtInstImport, inst.words.size());
    ext_inst_imports.insert(ext_inst_imports.end(), inst.words.begin(), inst.words.end());
    ext_inst_import_ids.emplace(key, id);
    ++instruction_count;
    return id;
}

Id Module::ExtInstSet(size_t index) {
    if (!ext_set_ids[index]) {
        const ExtInstSetInfo& set = ext_inst_sets[index];
        if (set.extension != nullptr) {
            AddExtension(set.extension);
        }
        ext_set_ids[index] = OpExtInstImport(set.name);
    }
    return ext_set_ids[index];
}

void Module::SetMemoryModel(spv::AddressingModel addressing_model,
                            spv::MemoryModel memory_model_) {
    memory_model = {static_cast<u32>(addressing_model), static_cast<u32>(memory_model_)};
}

Id Module::Name(Id target, std::string_view name) {
    if (!name.empty()) {
        OpName(target, name);
    }
    return target;
}

Id Module::OpConstant(Id result_type, Literal value) {
    if (const auto it = type_widths.find(result_type.value); it != type_widths.end()) {
        ASSERT_MSG(it->second == value.width || (it->second < 32 && value.width == 32),
                   "Constant of {} bits for a type of {} bits", value.width, it->second);
    }
    InstructionBuilder& inst = Begin(spv::Op::OpConstant);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(static_cast<u32>(value.bits));
    if (value.width == 64) {
        inst.Add(static_cast<u32>(value.bits >> 32));
    }
    return Commit(Section::Declarations, true);
}

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    InstructionBuilder& inst = Begin(spv::Op::OpVariable);
    inst.Add(pointer_type);
    inst.AddResultSlot();
    inst.Add(static_cast<u32>(storage_class));
    if (initializer) {
        inst.Add(*initializer);
    }
    return Commit(Section::Declarations, false);
}

Id Module::AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                            std::optional<Id> initializer) {
    ASSERT_MSG(in_function, "Local variable outside a function");
    const Id id = AllocateId();
    const size_t first = local_variables.size();
    local_variables.push_back(MakeOpWord(spv::Op::OpVariable, initializer ? 5 : 4));
    local_variables.push_back(pointer_type.value);
    local_variables.push_back(id.value);
    local_variables.push_back(static_cast<u32>(storage_class));
    if (initializer) {
        local_variables.push_back(initializer->value);
    }
    (void)first;
    ++instruction_count;
    return id;
}

Id Module::OpFunction(Id result_type, spv::FunctionControlMask function_control,
                      Id function_type) {
    ASSERT_MSG(!in_function, "Function opened inside a function");
    in_function = true;
    awaiting_first_label = true;
    local_variables.clear();
    InstructionBuilder& inst = Begin(spv::Op::OpFunction);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(static_cast<u32>(function_control));
    inst.Add(function_type);
    return Commit(Section::Code, false);
}

void Module::OpFunctionEnd() {
    ASSERT_MSG(in_function, "Function end outside a function");
    if (!local_variables.empty()) {
        ASSERT_MSG(!awaiting_first_label, "Local variables in a function without blocks");
        const size_t position = first_block_position;
        const size_t count = local_variables.size();
        code.insert(code.begin() + static_cast<std::ptrdiff_t>(position), local_variables.begin(),
                    local_variables.end());
        for (size_t& phi : deferred_phis) {
            if (phi >= position) {
                phi += count;
            }
        }
        local_variables.clear();
    }
    Begin(spv::Op::OpFunctionEnd);
    Commit(Section::Code, false);
    in_function = false;
    awaiting_first_label = false;
}

Id Module::ForwardLabel(std::string_view name) {
    const Id label = AllocateId();
    Name(label, name);
    return label;
}

Id Module::AddLabel(Id label) {
    InstructionBuilder& inst = Begin(spv::Op::OpLabel);
    inst.Add(label);
    inst.words[0] = MakeOpWord(spv::Op::OpLabel, 2);
    code.insert(code.end(), inst.words.begin(), inst.words.end());
    ++instruction_count;
    if (awaiting_first_label) {
        awaiting_first_label = false;
        first_block_position = code.size();
    }
    return label;
}

Id Module::OpLabel() {
    return AddLabel(AllocateId());
}

Id Module::OpPhi(Id result_type, ListView<Id> value_parent_pairs) {
    ASSERT_MSG(value_parent_pairs.size() % 2 == 0, "Phi operands come in (value, parent) pairs");
    InstructionBuilder& inst = Begin(spv::Op::OpPhi);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(value_parent_pairs);
    return Commit(Section::Code, false);
}

Id Module::DeferredOpPhi(Id result_type, ListView<Id> parents) {
    InstructionBuilder& inst = Begin(spv::Op::OpPhi);
    inst.Add(result_type);
    inst.AddResultSlot();
    for (const Id parent : parents) {
        inst.Add(Id{}); // value, filled in by PatchDeferredPhi
        inst.Add(parent);
    }
    deferred_phis.push_back(code.size());
    return Commit(Section::Code, false);
}

Id Module::OpExtInst(Id result_type, Id set, u32 instruction, ListView<Id> operands) {
    InstructionBuilder& inst = Begin(spv::Op::OpExtInst);
    inst.Add(result_type);
    inst.AddResultSlot();
    inst.Add(set);
    inst.Add(instruction);
    inst.Add(operands);
    return Commit(Section::Code, false);
}

} // namespace Sirit
