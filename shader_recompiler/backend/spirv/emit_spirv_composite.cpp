// Vectors of 32-bit unsigned integers and floats: construct, extract,
// insert and shuffle.
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// A vector of immediates is a module-level constant.
template <typename... Ids>
Id Construct(EmitContext& ctx, IR::Inst* inst, Id type, Ids... constituents) {
    // OpConstantComposite may only name constants, so a single argument that is computed at run
    // time sends the whole vector down the other path.
    if (inst->AreAllArgsImmediates()) {
        return ctx.OpConstantComposite(type, {constituents...});
    }
    // This form is emitted into the current block and takes run-time values. It also accepts
    // vectors as constituents and lays their components end to end, which is how the x2x2 variants
    // build four components from two pairs.
    return ctx.OpCompositeConstruct(type, {constituents...});
}

} // namespace

// `T` is pasted into the function names and also picks the type array of the context, where entry
// 1 is the scalar and entry n the n-component vector. Inserts pass the object before the
// composite, the reverse of their own parameter order, and return a new vector while the old id
// keeps its value. Shuffle indices count through both inputs as if joined: with two four-component
// inputs, 0 to 3 pick from the first and 4 to 7 from the second, whatever the size of the result.
#define TOVI_COMPOSITES(T)                                                                         \
    Id EmitCompositeConstruct##T##x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {             \
        return Construct(ctx, inst, ctx.T[2], e1, e2);                                             \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x3(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3) {      \
        return Construct(ctx, inst, ctx.T[3], e1, e2, e3);                                         \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x4(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2, Id e3,        \
                                     Id e4) {                                                      \
        return Construct(ctx, inst, ctx.T[4], e1, e2, e3, e4);                                     \
    }                                                                                              \
    Id EmitCompositeConstruct##T##x2x2(EmitContext& ctx, IR::Inst* inst, Id e1, Id e2) {           \
        return Construct(ctx, inst, ctx.T[4], e1, e2);                                             \
    }                                                                                              \
    Id EmitCompositeExtract##T##x2(EmitContext& ctx, Id composite, u32 index) {                    \
        return ctx.OpCompositeExtract(ctx.T[1], composite, {index});                               \
    }                                                                                              \
    Id EmitCompositeExtract##T##x3(EmitContext& ctx, Id composite, u32 index) {                    \
        return ctx.OpCompositeExtract(ctx.T[1], composite, {index});                               \
    }                                                                                              \
    Id EmitCompositeExtract##T##x4(EmitContext& ctx, Id composite, u32 index) {                    \
        return ctx.OpCompositeExtract(ctx.T[1], composite, {index});                               \
    }                                                                                              \
    Id EmitCompositeInsert##T##x2(EmitContext& ctx, Id composite, Id object, u32 index) {          \
        return ctx.OpCompositeInsert(ctx.T[2], object, composite, {index});                        \
    }                                                                                              \
    Id EmitCompositeInsert##T##x3(EmitContext& ctx, Id composite, Id object, u32 index) {          \
        return ctx.OpCompositeInsert(ctx.T[3], object, composite, {index});                        \
    }                                                                                              \
    Id EmitCompositeInsert##T##x4(EmitContext& ctx, Id composite, Id object, u32 index) {          \
        return ctx.OpCompositeInsert(ctx.T[4], object, composite, {index});                        \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x2(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,      \
                                   u32 comp1) {                                                    \
        return ctx.OpVectorShuffle(ctx.T[2], composite1, composite2, {comp0, comp1});              \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x3(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,      \
                                   u32 comp1, u32 comp2) {                                         \
        return ctx.OpVectorShuffle(ctx.T[3], composite1, composite2, {comp0, comp1, comp2});       \
    }                                                                                              \
    Id EmitCompositeShuffle##T##x4(EmitContext& ctx, Id composite1, Id composite2, u32 comp0,      \
                                   u32 comp1, u32 comp2, u32 comp3) {                              \
        return ctx.OpVectorShuffle(ctx.T[4], composite1, composite2,                               \
                                   {comp0, comp1, comp2, comp3});                                  \
    }

// Each expansion defines thirteen functions: four constructs, three extracts, three inserts and
// three shuffles. The argument must be the name of a type array in EmitContext. Extract and insert
// indices are literals in the instruction, so they must be known when the shader is emitted and
// lie below the size of the vector. A further element type needs only another line here, provided
// the context has an array of that name with entries 1 to 4.
TOVI_COMPOSITES(U32)
TOVI_COMPOSITES(F32)
#undef TOVI_COMPOSITES

} // namespace Shader::Backend::SPIRV
