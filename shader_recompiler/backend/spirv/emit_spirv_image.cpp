// Image emitters: sampling, gathers, fetches and storage reads, storage
// writes, size, level and LOD queries, the cube face index. Integer images
// are accessed with integer vectors and their results bitcast to floats, so
// the program sees 32-bit float lanes whatever the image's number format.
#include <array>

#include <boost/container/static_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/startup_switches.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

using ViewType = AmdGpu::ImageType;
using TextureDefinition = EmitContext::TextureDefinition;

// Image operands: the mask and its ids in the order of their mask bits,
// whatever order they are added in.
class ImageOperands {
public:
    // Stores one id; the zero second id is how Words() knows that this operand takes a single
    // word.
    void Add(spv::ImageOperandsMask bit, Id value) {
        // The second id stays zero, which Words() reads as absent.
        Set(bit, {value, Id{}});
    }
    // Grad is the one operand made of two ids: dx first, then dy, both kept in the same slot so
    // that they come out next to each other.
    void AddGrad(Id dx, Id dy) {
        Set(spv::ImageOperandsMask::Grad, {dx, dy});
    }

    // The constant texel offset when the IR proves it constant, else the
    // run-time Offset where `runtime` allows it.
    void AddOffset(EmitContext& ctx, const IR::Value& offset, bool runtime) {
        // An empty value means the instruction carries no offset, so neither the mask nor the
        // words change.
        if (offset.IsEmpty()) {
            return;
        }
        // Resolving first looks through identities, so an offset that merely passes through one
        // still counts as constant.
        const IR::Value resolved = offset.Resolve();
        if (resolved.IsImmediate()) {
            // A lone immediate is the scalar offset of a one-dimensional coordinate. The IR holds
            // it as unsigned bits, so 0xFFFFFFFF becomes the texel offset -1.
            Add(spv::ImageOperandsMask::ConstOffset,
                ctx.ConstS32(static_cast<s32>(resolved.U32())));
            return;
        }
        const IR::Inst* const inst = resolved.InstRaw();
        if (inst->AreAllArgsImmediates()) {
            // Only valid once AreAllArgsImmediates has answered true: U32() reads an immediate
            // payload, which a run-time argument does not have.
            const auto arg = [&](size_t i) {
                return ctx.ConstS32(static_cast<s32>(inst->Arg(i).Resolve().U32()));
            };
            switch (inst->GetOpcode()) {
            case IR::Opcode::CompositeConstructU32x2:
                // ConstOffset must refer to a constant instruction, so the vector is built as a
                // constant composite; an ordinary construct of the same constants would not be
                // accepted there.
                Add(spv::ImageOperandsMask::ConstOffset,
                    ctx.OpConstantComposite(ctx.S32[2], {arg(0), arg(1)}));
                return;
            case IR::Opcode::CompositeConstructU32x3:
                Add(spv::ImageOperandsMask::ConstOffset,
                    ctx.OpConstantComposite(ctx.S32[3], {arg(0), arg(1), arg(2)}));
                return;
            // An instruction with immediate arguments but another opcode is not folded; it goes on
            // to the run-time path below.
            default:
                break;
            }
        }
        if (runtime) {
            // The offset becomes an ordinary id in the current block here, so callers must add it
            // before the sampled image's switch is opened.
            Add(spv::ImageOperandsMask::Offset, ctx.Def(offset));
            return;
        }
        // The access is still emitted, without its offset. The gathers pass `runtime` as true and
        // never get here; the sampling emitters pass false and can.
        LOG_WARNING(Render_Vulkan, "Runtime offset provided to unsupported image sample "
                                   "instruction");
    }

    // Callers use this to choose the instruction form without an operand mask.
    [[nodiscard]] bool Empty() const {
        return mask == 0;
    }
    // The combined bits of the operands added so far; pass it together with Words() taken at the
    // same moment, since the ids are matched to the mask's bits.
    [[nodiscard]] spv::ImageOperandsMask Mask() const {
        return static_cast<spv::ImageOperandsMask>(mask);
    }
    // Walks the bits from low to high, because SPIR-V expects the ids in that order. Adding
    // ConstOffset (bit 3) and then Lod (bit 1) still yields the Lod id first. Eight words are
    // enough: seven slots with one id each, plus the second id of Grad.
    [[nodiscard]] boost::container::static_vector<Sirit::Word, 8> Words() const {
        boost::container::static_vector<Sirit::Word, 8> words;
        for (u32 bit = 0; bit < slots.size(); ++bit) {
            if ((mask >> bit) & 1) {
                words.push_back(slots[bit][0]);
                // A zero id is never a valid SPIR-V result, so it can mark an unused second word.
                if (slots[bit][1].value != 0) {
                    words.push_back(slots[bit][1]);
                }
            }
        }
        return words;
    }

private:
    // Files the ids under the bit's position: Lod is 2, so its slot is 1; Sample is 64, so its
    // slot is 6. Exactly one bit must be passed, because the index comes from the lowest set bit
    // alone. Adding the same bit again replaces the ids.
    void Set(spv::ImageOperandsMask bit, std::array<Id, 2> ids) {
        const u32 value = static_cast<u32>(bit);
        const u32 index = static_cast<u32>(std::countr_zero(value));
        // Stops an operand beyond Sample, and also an empty mask, whose trailing zero count is 32.
        // A new operand with a higher bit needs a larger array here and room in Words().
        ASSERT(index < slots.size());
        mask |= value;
        slots[index] = ids;
    }

    // Decides which slots are live; a slot whose bit is clear is never read.
    u32 mask{};
    // Bias, Lod, Grad, ConstOffset, Offset, ConstOffsets, Sample.
    std::array<std::array<Id, 2>, 7> slots{};
};

// The low half of the handle picks the image, the high half the sampler: 0x00020005 means image 5
// with sampler 2.
const TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    return ctx.images[handle & 0xFFFF];
}

// `op` on the sampled image of `handle` (its texture and sampler), which
// gives a value of `type`: once, or once per table element when the small
// table's elements are chosen by switch (WithSampledImage). Everything `op`
// uses besides the sampled image must be defined before.
template <typename Op>
Id OnSampled(EmitContext& ctx, u32 handle, Id type, Op&& op) {
    // `type` has to be the type that `op` really returns, since results from several switch cases
    // can only be merged under one type.
    return ctx.WithSampledImage(Texture(ctx, handle), handle >> 16, type, op);
}

// The four-component vector of the image's own number type. The table is indexed by component
// count, so entry 1 is the scalar that depth compares return.
Id ResultType(const TextureDefinition& texture) {
    return (*texture.data_types)[4];
}

// The float vector the program sees.
Id AsFloats(EmitContext& ctx, const TextureDefinition& texture, Id value) {
    // A bitcast keeps the bits and does not convert: an integer texel 1 reaches the program as the
    // bits 0x00000001, not as 1.0.
    return texture.is_integer ? ctx.OpBitcast(ctx.F32[4], value) : value;
}

// Implicit levels of detail exist only where the stage has derivatives: in
// the fragment stage. Elsewhere the level is the bias (0 without one).
bool HasDerivatives(const EmitContext& ctx) {
    return ctx.stage == Stage::Fragment;
}

Id Sample(EmitContext& ctx, Id type, Id sampled, Id coords, const ImageOperands& operands,
          bool explicit_lod) {
    const auto words = operands.Words();
    // The explicit form requires a Lod or Grad operand, so the operand list may not be empty here.
    // Each caller that passes true has added one of the two.
    if (explicit_lod) {
        return ctx.OpImageSampleExplicitLod(type, sampled, coords, operands.Mask(), words);
    }
    // With no operands the shorter overload is used, so no empty mask is written.
    if (operands.Empty()) {
        return ctx.OpImageSampleImplicitLod(type, sampled, coords);
    }
    return ctx.OpImageSampleImplicitLod(type, sampled, coords, operands.Mask(), words);
}

// Same choice of instruction form as Sample, with the reference value added. `type` must be a
// scalar, since a depth compare yields one value.
Id SampleDref(EmitContext& ctx, Id type, Id sampled, Id coords, Id dref,
              const ImageOperands& operands, bool explicit_lod) {
    const auto words = operands.Words();
    if (explicit_lod) {
        return ctx.OpImageSampleDrefExplicitLod(type, sampled, coords, dref, operands.Mask(),
                                                words);
    }
    if (operands.Empty()) {
        return ctx.OpImageSampleDrefImplicitLod(type, sampled, coords, dref);
    }
    return ctx.OpImageSampleDrefImplicitLod(type, sampled, coords, dref, operands.Mask(), words);
}

// (r, 0, 0, 0) of a depth-compare result.
Id DrefResult(EmitContext& ctx, const TextureDefinition& texture, Id value) {
    // Only the scalar is cast, because the compare result has one component; the zeros beside it
    // are already floats.
    const Id r = texture.is_integer ? ctx.OpBitcast(ctx.F32[1], value) : value;
    return ctx.OpCompositeConstruct(
        ctx.F32[4], {r, ctx.f32_zero_value, ctx.f32_zero_value, ctx.f32_zero_value});
}

} // namespace

Id EmitImageSampleRaw(EmitContext&, IR::Inst*, const IR::Value&, const IR::Value&, const IR::Value&,
                      const IR::Value&, const IR::Value&, const IR::Value&) {
    // Must not be reached: the raw form has to be replaced by one of the specific sampling
    // instructions before emission.
    UNREACHABLE_MSG("Unreachable instruction");
}

Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    const bool explicit_lod = !HasDerivatives(ctx);
    if (explicit_lod) {
        // With an explicit level there is no Bias operand, so the bias itself is the level: a bias
        // of 1.5 in a compute shader samples level 1.5. A zero id means that the instruction has
        // no bias.
        operands.Add(spv::ImageOperandsMask::Lod, bias.value != 0 ? bias : ctx.f32_zero_value);
    } else if (bias.value != 0) {
        operands.Add(spv::ImageOperandsMask::Bias, bias);
    }
    operands.AddOffset(ctx, offset, false);
    const Id type = ResultType(texture);
    // The operands are complete before the lambda runs. It may run once per table element, and
    // each run then uses the same ids.
    return AsFloats(ctx, texture, OnSampled(ctx, handle, type, [&](Id sampled) {
                        return Sample(ctx, type, sampled, coords, operands, explicit_lod);
                    }));
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // Sampling takes a float level, hence the float zero when none is given; a texel fetch needs
    // the integer zero instead.
    operands.Add(spv::ImageOperandsMask::Lod, lod.value != 0 ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, offset, false);
    const Id type = ResultType(texture);
    return AsFloats(ctx, texture, OnSampled(ctx, handle, type, [&](Id sampled) {
                        return Sample(ctx, type, sampled, coords, operands, true);
                    }));
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    const bool explicit_lod = !HasDerivatives(ctx);
    // Same level rule as in EmitImageSampleImplicitLod; `explicit_lod` has to match the operand
    // added here, because it later selects the instruction.
    if (explicit_lod) {
        operands.Add(spv::ImageOperandsMask::Lod, bias.value != 0 ? bias : ctx.f32_zero_value);
    } else if (bias.value != 0) {
        operands.Add(spv::ImageOperandsMask::Bias, bias);
    }
    operands.AddOffset(ctx, offset, false);
    // Entry 1 is the scalar type. DrefResult widens the value to four floats after the switch
    // cases have been merged.
    const Id type = (*texture.data_types)[1];
    const Id value = OnSampled(ctx, handle, type, [&](Id sampled) {
        return SampleDref(ctx, type, sampled, coords, dref, operands, explicit_lod);
    });
    return DrefResult(ctx, texture, value);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Lod, lod.value != 0 ? lod : ctx.f32_zero_value);
    operands.AddOffset(ctx, offset, false);
    const Id type = (*texture.data_types)[1];
    const Id value = OnSampled(ctx, handle, type, [&](Id sampled) {
        return SampleDref(ctx, type, sampled, coords, dref, operands, true);
    });
    // The program expects a four-component result from a compare as well, so the scalar goes into
    // the first lane.
    return DrefResult(ctx, texture, value);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const auto flags = inst->Flags<IR::TextureInstInfo>();
    // The component (0 to 3) comes from the instruction's flags rather than from an argument, and
    // SPIR-V wants it as an id, so it is turned into a constant.
    const Id component = ctx.ConstU32(static_cast<u32>(flags.gather_component));
    ImageOperands operands;
    // Gathers accept an offset that is known only at run time, unlike the sampling emitters, which
    // pass false.
    operands.AddOffset(ctx, offset, true);
    const Id type = ResultType(texture);
    const Id value = OnSampled(ctx, handle, type, [&](Id sampled) {
        return operands.Empty() ? ctx.OpImageGather(type, sampled, coords, component)
                                : ctx.OpImageGather(type, sampled, coords, component,
                                                    operands.Mask(), operands.Words());
    });
    return AsFloats(ctx, texture, value);
}

// The offset comes before the reference value here, while the sampling compares take the reference
// first. The order follows the instruction's arguments.
Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, const IR::Value& offset,
                       Id dref) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    operands.AddOffset(ctx, offset, true);
    // A compare gather returns four results, one per gathered texel, so it uses the vector type
    // and skips DrefResult.
    const Id type = ResultType(texture);
    const Id value = OnSampled(ctx, handle, type, [&](Id sampled) {
        return operands.Empty() ? ctx.OpImageDrefGather(type, sampled, coords, dref)
                                : ctx.OpImageDrefGather(type, sampled, coords, dref,
                                                        operands.Mask(), operands.Words());
    });
    return AsFloats(ctx, texture, value);
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value&) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    // Grad needs both derivatives. If either is absent, the explicit instruction still needs a
    // level source, so level 0 is named; Lod and Grad may not appear together.
    if (derivatives_dx.value != 0 && derivatives_dy.value != 0) {
        operands.AddGrad(derivatives_dx, derivatives_dy);
    } else {
        operands.Add(spv::ImageOperandsMask::Lod, ctx.f32_zero_value);
    }
    operands.AddOffset(ctx, offset, false);
    const Id type = ResultType(texture);
    return AsFloats(ctx, texture, OnSampled(ctx, handle, type, [&](Id sampled) {
                        return Sample(ctx, type, sampled, coords, operands, true);
                    }));
}

// Returns four unsigned integers: the size from the first lane on, zeros up to the third, and the
// level count in the fourth. A 256x128 array with 6 layers and 9 levels gives (256, 128, 6, 9); a
// 1D array has its layer count in the second lane.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const ViewType type = texture.bound_type;
    u32 components = 0;
    // The number of components the size query returns for this view, with an array's layer count
    // as one of them. It must match exactly, or the query's result type is invalid.
    switch (type) {
    case ViewType::Color1D:
        components = 1;
        break;
    case ViewType::Color2D:
    case ViewType::Color1DArray:
    case ViewType::Color2DMsaa:
        components = 2;
        break;
    case ViewType::Color3D:
    case ViewType::Color2DArray:
        components = 3;
        break;
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    const Id size_type = ctx.U32[components];
    // The query with a level is valid only for sampled, single-sampled images; storage and
    // multisampled ones use the plain size query.
    const bool with_lod = !texture.is_storage && type != ViewType::Color2DMsaa;
    // Storage images have no level query: their levels are the ones their
    // descriptor names.
    Id fixed_levels = ctx.u32_zero_value;
    if (has_mips && texture.is_storage) {
        const AmdGpu::Image sharp = ctx.info.images[handle & 0xFFFF].GetSharp(ctx.info);
        // Both ends are included: base level 2 and last level 5 give 4 levels. An inverted range
        // counts as one level, which also keeps the unsigned subtraction from wrapping.
        fixed_levels = ctx.ConstU32(sharp.LastLevel() >= sharp.BaseLevel()
                                        ? sharp.LastLevel() - sharp.BaseLevel() + 1
                                        : 1U);
    }
    const auto query = [&](Id image) {
        const Id size = with_lod ? ctx.OpImageQuerySizeLod(size_type, image, lod)
                                 : ctx.OpImageQuerySize(size_type, image);
        const Id levels = has_mips && !texture.is_storage
                              ? ctx.OpImageQueryLevels(ctx.U32[1], image)
                              : fixed_levels;
        const Id zero = ctx.u32_zero_value;
        // Used only for sizes of two or three components; a one-component size is a scalar and
        // cannot be extracted from.
        const auto part = [&](u32 i) { return ctx.OpCompositeExtract(ctx.U32[1], size, {i}); };
        switch (components) {
        case 1:
            return ctx.OpCompositeConstruct(ctx.U32[4], {size, zero, zero, levels});
        case 2:
            return ctx.OpCompositeConstruct(ctx.U32[4], {part(0), part(1), zero, levels});
        default:
            return ctx.OpCompositeConstruct(ctx.U32[4], {part(0), part(1), part(2), levels});
        }
    };
    // A storage image declared per level is asked at the level's own view.
    if (texture.is_storage && texture.mip_mode == 1) {
        return query(ctx.LoadImageLevel(texture, lod));
    }
    return ctx.WithImage(texture, ctx.U32[4], query);
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    // A sampler index past the end of the context's list marks a query without a sampler. This is
    // settled before OnSampled, which would use the index.
    const bool has_sampler = (handle >> 16) < ctx.samplers.size();
    if (!has_sampler) {
        // The query names no sampler resource of its own (the program
        // samples nothing): there is no sampled image to ask.
        LOG_WARNING(Render_Recompiler, "Level-of-detail query without a sampler gives level 0");
    }
    if (!HasDerivatives(ctx) || !has_sampler) {
        // Without derivatives the level of detail is 0.
        return ctx.OpConstantComposite(ctx.F32[2], {ctx.f32_zero_value, ctx.f32_zero_value});
    }
    return OnSampled(ctx, handle, ctx.F32[2],
                     [&](Id sampled) { return ctx.OpImageQueryLod(ctx.F32[2], sampled, coords); });
}

// Three routes: a fetch with a wrapped sample index, a storage read, or a plain fetch. A zero id
// for `lod` or `ms` means that the argument is absent.
Id EmitImageRead(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms) {
    const TextureDefinition& texture = Texture(ctx, handle);
    const Id type = ResultType(texture);
    ImageOperands operands;
    if (g_msaa_sample_wrap && !texture.is_storage && texture.bound_type == ViewType::Color2DMsaa) {
        return AsFloats(ctx, texture, ctx.WithImage(texture, type, [&](Id image) {
            // Copied per call because the lambda may run for several table elements, and each
            // needs a Sample operand computed from its own image.
            ImageOperands wrapped = operands;
            if (ms.value != 0) {
                const Id samples = ctx.OpImageQuerySamples(ctx.U32[1], image);
                // The remainder keeps the index inside the image's sample count: sample 5 of a
                // 4-sample image reads sample 1.
                wrapped.Add(spv::ImageOperandsMask::Sample, ctx.OpUMod(ctx.U32[1], ms, samples));
            }
            return ctx.OpImageFetch(type, image, coords, wrapped.Mask(), wrapped.Words());
        }));
    }
    const bool multisampled = texture.bound_type == ViewType::Color2DMsaa;
    if (ms.value != 0 && multisampled) {
        operands.Add(spv::ImageOperandsMask::Sample, ms);
    }
    if (texture.is_storage) {
        // Captures `operands` by reference, so the Lod added below, after this definition, is
        // still part of the read.
        const auto read = [&](Id image) {
            return operands.Empty()
                       ? ctx.OpImageRead(type, image, coords)
                       : ctx.OpImageRead(type, image, coords, operands.Mask(), operands.Words());
        };
        // Preferred when the device supports it: the level goes along as an operand on the whole
        // image and no per-level view is needed.
        if (lod.value != 0 && ctx.profile.supports_image_load_store_lod) {
            operands.Add(spv::ImageOperandsMask::Lod, lod);
            return AsFloats(ctx, texture, read(ctx.OpLoad(texture.image_type, texture.id)));
        }
        if (lod.value != 0 && texture.mip_mode == 1) {
            // Declared per level: read the level's own view.
            return AsFloats(ctx, texture, read(ctx.LoadImageLevel(texture, lod)));
        }
        // A level was requested, but there is neither the device feature nor a per-level
        // declaration to honour it, so emission stops rather than read the wrong level.
        if (lod.value != 0) {
            UNREACHABLE_MSG("Unsupported ImageRead with Lod");
        }
        return AsFloats(ctx, texture, ctx.WithImage(texture, type, read));
    }
    if (!multisampled) {
        if (ms.value != 0) {
            // A single-sampled image has no samples to pick from: the
            // operand is dropped.
            LOG_ERROR(Render_Recompiler, "image is not MS but ms operand is provided");
        }
        // A fetch names its level as an integer, hence the integer zero as default. Multisampled
        // images have no levels and must not carry this operand.
        operands.Add(spv::ImageOperandsMask::Lod, lod.value != 0 ? lod : ctx.u32_zero_value);
    }
    return AsFloats(ctx, texture, ctx.WithImage(texture, type, [&](Id image) {
        return operands.Empty()
                   ? ctx.OpImageFetch(type, image, coords)
                   : ctx.OpImageFetch(type, image, coords, operands.Mask(), operands.Words());
    }));
}

// The storage counterpart of EmitImageRead, with the same meaning of zero ids. A sample index for
// a single-sampled image is dropped without a message.
void EmitImageWrite(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod, Id ms, Id color) {
    const TextureDefinition& texture = Texture(ctx, handle);
    ImageOperands operands;
    if (ms.value != 0 && texture.bound_type == ViewType::Color2DMsaa) {
        operands.Add(spv::ImageOperandsMask::Sample, ms);
    }
    // Undoes AsFloats: the program's float lanes go back to the image's integer type bit for bit.
    // It is done outside the lambda, so one id serves all table elements.
    const Id texel = texture.is_integer ? ctx.OpBitcast(ResultType(texture), color) : color;
    // Holds `operands` by reference, so a Lod added after this point is still written with the
    // texel.
    const auto write = [&](Id image) {
        if (operands.Empty()) {
            ctx.OpImageWrite(image, coords, texel);
        } else {
            ctx.OpImageWrite(image, coords, texel, operands.Mask(), operands.Words());
        }
        // A write has no result; the empty id only gives the lambda the return value that
        // WithImage's callers supply, matching the void type passed below.
        return Id{};
    };
    if (lod.value != 0 && ctx.profile.supports_image_load_store_lod) {
        operands.Add(spv::ImageOperandsMask::Lod, lod);
        write(ctx.OpLoad(texture.image_type, texture.id));
    } else if (lod.value != 0) {
        LOG_WARNING(Render, "Fallback for ImageWrite with LOD");
        // The fallback selects a view by level, which requires the image to be declared per level.
        ASSERT(texture.mip_mode == 1);
        write(ctx.LoadImageLevel(texture, lod));
    } else {
        ctx.WithImage(texture, ctx.void_id, write);
    }
}

// Relies on an AMD extension instruction, so it needs device support and has no substitute. The
// face index is returned as a float.
Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id cube_coords) {
    if (!ctx.profile.supports_gcn_shader) {
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
    return ctx.OpCubeFaceIndexAMD(ctx.F32[1], cube_coords);
}

} // namespace Shader::Backend::SPIRV
