#!/usr/bin/env python3
"""Writes the instruction methods of Sirit::Module from the SPIR-V grammar.

Every SPIR-V instruction of the core grammar becomes one method named after
its opname (OpIAdd, OpTypeInt, OpDecorate, ...); every instruction of the
listed extended-instruction sets becomes one method that writes OpExtInst with
that set (OpFAbs, OpFMin3AMD, OpDebugPrintf, ...). The method's section and
whether its declaration is merged with an equal one follow from the
instruction's class in the grammar.

Usage: gen_sirit.py <grammar dir> <spirv.hpp11> <out .inc> <out .cpp>
"""

import json
import os
import re
import sys

# Instructions the module writes by hand (they keep extra state) or that the
# generator cannot express.
HAND_WRITTEN = {
    "OpCapability", "OpExtension", "OpExtInstImport", "OpMemoryModel",
    "OpFunction", "OpFunctionEnd", "OpLabel", "OpVariable", "OpPhi",
    "OpConstant", "OpSpecConstant", "OpSpecConstantOp", "OpExtInst",
}

# Extended instruction sets: grammar file, import name, extension needed.
EXT_SETS = [
    ("extinst.glsl.std.450.grammar.json", "GLSL.std.450", None),
    ("extinst.spv-amd-shader-trinary-minmax.grammar.json", "SPV_AMD_shader_trinary_minmax",
     "SPV_AMD_shader_trinary_minmax"),
    ("extinst.spv-amd-shader-explicit-vertex-parameter.grammar.json",
     "SPV_AMD_shader_explicit_vertex_parameter", "SPV_AMD_shader_explicit_vertex_parameter"),
    ("extinst.spv-amd-gcn-shader.grammar.json", "SPV_AMD_gcn_shader", "SPV_AMD_gcn_shader"),
    ("extinst.nonsemantic.debugprintf.grammar.json", "NonSemantic.DebugPrintf",
     "SPV_KHR_non_semantic_info"),
]

KEYWORDS = {
    "default", "return", "delete", "new", "class", "operator", "signed", "unsigned",
    "int", "float", "double", "char", "void", "const", "register", "template", "this",
    "union", "struct", "enum", "auto", "case", "switch", "break", "continue", "do",
    "else", "for", "if", "while", "goto", "static", "extern", "inline", "and", "or",
    "not", "xor", "bool", "true", "false", "volatile", "namespace", "using", "typename",
    "result_type", "result", "asm", "export", "module", "import", "requires", "concept",
    "inst", "set", "private", "public", "protected", "friend", "virtual", "explicit",
}


def snake(name, fallback):
    name = name.strip("'") if name else ""
    name = re.sub(r"[^A-Za-z0-9]+", "_", name).strip("_").lower()
    if not name:
        name = fallback
    if name[0].isdigit():
        name = "_" + name
    if name in KEYWORDS:
        name += "_"
    return name


def kind_snake(kind):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", kind).lower()


class Generator:
    def __init__(self, grammar_dir, spirv_hpp):
        with open(os.path.join(grammar_dir, "spirv.core.grammar.json")) as f:
            self.core = json.load(f)
        with open(spirv_hpp) as f:
            hpp = f.read()
        self.cpp_enums = set(re.findall(r"^enum class (\w+)", hpp, re.M))
        self.cpp_ops = set(re.findall(r"^\s+(Op\w+) = \d+,", hpp, re.M))
        self.kinds = {k["kind"]: k for k in self.core["operand_kinds"]}
        self.grammar_dir = grammar_dir

    def has_params(self, kind):
        info = self.kinds[kind]
        return any("parameters" in e for e in info.get("enumerants", []))

    def enum_type(self, kind):
        info = self.kinds[kind]
        name = kind + ("Mask" if info["category"] == "BitEnum" else "")
        if name not in self.cpp_enums:
            return None
        return "spv::" + name

    # Returns a list of (cpp type, name, default or None, encoder) or None when
    # the instruction cannot be expressed.
    def params(self, operands):
        params = []
        used = set()

        def unique(name):
            base, n = name, 2
            while name in used:
                name = f"{base}_{n}"
                n += 1
            used.add(name)
            return name

        for index, op in enumerate(operands):
            kind = op["kind"]
            quant = op.get("quantifier", "")
            if kind in ("IdResultType", "IdResult"):
                continue
            name = snake(op.get("name"), kind_snake(kind))
            if quant == "*" and re.search(r"_\d", name):
                # 'Member 0 type', +'member 1 type', ... -> members
                name = re.split(r"_\d", name)[0].rstrip("_") + "s"
            name = unique(name)
            if kind in ("IdRef", "IdScope", "IdMemorySemantics"):
                if quant == "":
                    params.append(("Id", name, None, f"inst.Add({name});"))
                elif quant == "?":
                    params.append(("std::optional<Id>", name, "std::nullopt",
                                   f"if ({name}) {{ inst.Add(*{name}); }}"))
                else:
                    params.append(("ListView<Id>", name, "{}", f"inst.Add({name});"))
            elif kind in ("LiteralInteger", "LiteralExtInstInteger"):
                if quant == "":
                    params.append(("u32", name, None, f"inst.Add({name});"))
                elif quant == "*":
                    params.append(("ListView<u32>", name, "{}", f"inst.Add({name});"))
                else:
                    params.append(("std::optional<u32>", name, "std::nullopt",
                                   f"if ({name}) {{ inst.Add(*{name}); }}"))
            elif kind == "LiteralString":
                if quant == "":
                    params.append(("std::string_view", name, None, f"inst.Add({name});"))
                else:
                    params.append(("std::optional<std::string_view>", name, "std::nullopt",
                                   f"if ({name}) {{ inst.Add(*{name}); }}"))
            elif kind == "LiteralSpecConstantOpInteger":
                params.append(("spv::Op", name, None, f"inst.Add(static_cast<u32>({name}));"))
            elif kind.startswith("Pair"):
                params.append(("ListView<Word>", name, "{}", f"inst.Add({name});"))
            elif kind in self.kinds and self.kinds[kind]["category"] in ("ValueEnum", "BitEnum"):
                cpp = self.enum_type(kind)
                if cpp is None:
                    return None
                if quant == "":
                    params.append((cpp, name, None, f"inst.Add(static_cast<u32>({name}));"))
                elif quant == "?":
                    params.append((f"std::optional<{cpp}>", name, "std::nullopt",
                                   f"if ({name}) {{ inst.Add(static_cast<u32>(*{name})); }}"))
                else:
                    return None
                if self.has_params(kind):
                    extra = unique(name + "_operands")
                    params.append(("ListView<Word>", extra, "{}", f"inst.Add({extra});"))
            else:
                return None
        # Defaults only where every later parameter has one too.
        out = []
        seen_required = False
        for cpp, name, default, enc in reversed(params):
            if default is None:
                seen_required = True
            out.append((cpp, name, None if seen_required else default, enc))
        return list(reversed(out))

    def section(self, inst):
        """The section an instruction is written to, and whether an equal
        declaration written before is merged with it."""
        cls = inst["class"]
        name = inst["opname"]
        kinds = [o["kind"] for o in inst.get("operands", [])]
        if name == "OpTypeForwardPointer":
            return "Section::Declarations", False
        # Type declarations of extensions are classed Reserved or @exclude:
        # they are declarations all the same.
        if cls == "Type-Declaration" or (name.startswith("OpType") and "IdResult" in kinds):
            return "Section::Declarations", True
        if cls == "Constant-Creation" or name.startswith(("OpConstant", "OpSpecConstant")):
            return "Section::Declarations", not name.startswith("OpSpec")
        if name.startswith("OpAlias") and name.endswith("DeclINTEL"):
            return "Section::Declarations", False
        if cls == "Annotation":
            # Each decoration group is an object of its own.
            return "Section::Annotations", name != "OpDecorationGroup"
        if cls == "Debug":
            if name in ("OpName", "OpMemberName"):
                return "Section::DebugNames", False
            if name == "OpString":
                return "Section::DebugStrings", True
            if name in ("OpSource", "OpSourceContinued", "OpSourceExtension"):
                return "Section::DebugStrings", False
            if name == "OpModuleProcessed":
                return "Section::DebugModuleProcessed", False
            if name in ("OpLine", "OpNoLine"):
                return "Section::Lines", False
            raise SystemExit(f"debug instruction {name} has no section")
        if cls == "Mode-Setting" or name == "OpSamplerImageAddressingModeNV":
            if name == "OpEntryPoint":
                return "Section::EntryPoints", False
            if name.startswith("OpExecutionMode"):
                return "Section::ExecutionModes", False
            return "Section::ModeSetting", False
        return "Section::Code", False

    def generate(self):
        decls = []
        defs = []
        count = 0
        for inst in self.core["instructions"]:
            name = inst["opname"]
            if name in HAND_WRITTEN or name not in self.cpp_ops:
                continue
            section, unique = self.section(inst)
            operands = inst.get("operands", [])
            kinds = [o["kind"] for o in operands]
            has_type = "IdResultType" in kinds
            has_result = "IdResult" in kinds
            params = self.params(operands)
            if params is None:
                raise SystemExit(f"instruction {name} has operands the generator cannot write")
            sig = []
            if has_type:
                sig.append(("Id", "result_type", None))
            sig += [(cpp, n, d) for cpp, n, d, _ in params]
            ret = "Id" if has_result else "void"
            decl_args = ", ".join(f"{c} {n}" + (f" = {d}" if d else "") for c, n, d in sig)
            def_args = ", ".join(f"{c} {n}" for c, n, d in sig)
            decls.append(f"{ret} {name}({decl_args});")
            has_operands = has_type or has_result or bool(params)
            body = [("InstructionBuilder& inst = " if has_operands else "") +
                    f"Begin(spv::Op::{name}, {section});"]
            if has_type:
                body.append("inst.Add(result_type);")
            if has_result:
                body.append("inst.AddResultSlot();")
            body += [enc for _, _, _, enc in params]
            commit = f"Commit({'true' if unique else 'false'})"
            body.append(f"return {commit};" if has_result else f"{commit};")
            defs.append(f"{ret} Module::{name}({def_args}) {{\n    " + "\n    ".join(body) + "\n}\n")
            count += 1

        core_names = {i["opname"] for i in self.core["instructions"]}
        set_decls = []
        for index, (fname, import_name, extension) in enumerate(EXT_SETS):
            with open(os.path.join(self.grammar_dir, fname)) as f:
                grammar = json.load(f)
            ext_text = '"' + extension + '"' if extension else "nullptr"
            set_decls.append('{"' + import_name + '", ' + ext_text + '},')
            for inst in grammar["instructions"]:
                name = "Op" + inst["opname"]
                if name in core_names:
                    raise SystemExit(f"extended instruction {name} collides with a core one")
                params = self.params(inst.get("operands", []))
                if params is None:
                    continue
                sig = [("Id", "result_type", None)] + [(c, n, d) for c, n, d, _ in params]
                decl_args = ", ".join(f"{c} {n}" + (f" = {d}" if d else "") for c, n, d in sig)
                def_args = ", ".join(f"{c} {n}" for c, n, d in sig)
                decls.append(f"Id {name}({decl_args});")
                body = ["const Id set = ExtInstSet(" + str(index) + ");",
                        "InstructionBuilder& inst = Begin(spv::Op::OpExtInst, Section::Code);",
                        "inst.Add(result_type);", "inst.AddResultSlot();", "inst.Add(set);",
                        f"inst.Add(u32{{{inst['opcode']}}});"]
                body += [enc for _, _, _, enc in params]
                body.append("return Commit(false);")
                defs.append(f"Id Module::{name}({def_args}) {{\n    " + "\n    ".join(body) + "\n}\n")
                count += 1
        return decls, defs, set_decls, count


def main():
    grammar_dir, spirv_hpp, out_inc, out_cpp = sys.argv[1:5]
    decls, defs, set_decls, count = Generator(grammar_dir, spirv_hpp).generate()
    header = "// Generated by tools/sirit_gen/gen_sirit.py from the SPIR-V grammar. Do not edit.\n"
    inc = [header, f"// {count} instruction methods.\n"]
    inc += [d + "\n" for d in decls]
    cpp = [header, '#include "shader_recompiler/backend/sirit/sirit.h"\n\nnamespace Sirit {\n\n',
           "const std::array<Module::ExtInstSetInfo, Module::NumExtInstSets> Module::ext_inst_sets{{\n"]
    cpp += ["    " + s + "\n" for s in set_decls]
    cpp += ["}};\n\n"]
    cpp += defs
    cpp += ["} // namespace Sirit\n"]
    for path, lines in ((out_inc, inc), (out_cpp, cpp)):
        text = "".join(lines)
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        if old != text:
            with open(path, "w") as f:
                f.write(text)


if __name__ == "__main__":
    main()
