#include "shader_recompiler/frontend/structured_control_flow.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/info.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Gcn {

namespace {

// Statement kinds, numbered as the fatal "Statement type" message prints them.
enum class StatementType : u32 {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Unreachable = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    SetVariable = 12,
    Variable = 13,
};

struct Statement;
using TreeHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<TreeHook>,
                                    boost::intrusive::constant_time_size<false>>;
using Node = Tree::iterator;

// An expression (Identity, Not, Or, Variable): a condition, or the value of
// an assignment. Expressions never sit in a child list, so they have nodes
// of their own, half a tree node's size and aligned to it, so that none
// spans two cache lines: a large goto-free tree holds more of them than of
// tree nodes.
struct alignas(kExpressionNodeBytes) Expression {
    explicit Expression(StatementType type_) : type{type_} {}

    StatementType type;
    IR::Condition guest_cond{};    // Identity
    u32 id = 0;                    // Variable
    const Expression* a = nullptr; // Not: operand; Or: first operand
    const Expression* b = nullptr; // Or: second operand
};

// One node of the statement tree, one cache line and aligned to it: a goto's
// removal walks up the tree from it and from its label, reading one line a
// statement.
struct alignas(kStatementNodeBytes) Statement : TreeHook {
    explicit Statement(StatementType type_, Statement* up_ = nullptr) : type{type_}, up{up_} {}

    // Left by the walks that find where a goto and its label meet: which
    // walk passed here, and how many steps from where it started.
    struct WalkMark {
        u32 mark;
        u32 steps;
    };

    StatementType type;
    Statement* up;                    // enclosing statement; null for the root
    const Expression* cond = nullptr; // Goto, If, Loop, Break; SetVariable: the value
    union {
        Block* code = nullptr; // Code
        Statement* label;      // Goto: its target Label
        u32 id;                // Label, SetVariable
        WalkMark walk;         // If, Loop, Function: only those are walked past
    };
    Tree children; // If, Loop, Function
};

static_assert(sizeof(Statement) == kStatementNodeBytes &&
              alignof(Statement) == kStatementNodeBytes);
static_assert(sizeof(Expression) == kExpressionNodeBytes &&
              alignof(Expression) == kExpressionNodeBytes);

// Statements come from one pool, which counts them with the steps taken.
class StatementPool {
public:
    explicit StatementPool(StructureWork& work_) : work{work_} {}

    Statement* Create(StatementType type, Statement* up = nullptr) {
        Count(type);
        return pool.Create(type, up);
    }
    Expression* CreateExpression(StatementType type) {
        Count(type);
        return expression_pool.Create(type);
    }

    StructureWork& Work() {
        return work;
    }

    // Counts `count` steps over the tree.
    void Step(u64 count = 1) {
        work.steps += count;
    }

private:
    void Count(StatementType type) {
        ++work.statements;
        ++work.made[static_cast<u32>(type)];
    }

    Common::ObjectPool<Statement> pool{64};
    // A far-branching program makes millions of expressions: their nodes
    // come in chunks of 32 KB rather than one allocation per 64.
    Common::ObjectPool<Expression> expression_pool{1024};
    StructureWork& work;
};

// Builds the goto-free statement tree of a graph.
class GotoPass {
public:
    GotoPass(CFG& cfg, StatementPool& pool_) : pool{pool_} {
        root = pool.Create(StatementType::Function);
        false_expr = Identity(IR::Condition::False);
        BuildTree(cfg);
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& Root() {
        return *root;
    }

private:
    const Expression* Identity(IR::Condition cond) {
        Expression* expr = pool.CreateExpression(StatementType::Identity);
        expr->guest_cond = cond;
        return expr;
    }
    const Expression* Not(const Expression* operand) {
        Expression* expr = pool.CreateExpression(StatementType::Not);
        expr->a = operand;
        return expr;
    }
    const Expression* Or(const Expression* a, const Expression* b) {
        Expression* expr = pool.CreateExpression(StatementType::Or);
        expr->a = a;
        expr->b = b;
        return expr;
    }
    // A label's variable: expressions are only read once made, so every
    // reader of one label's variable shares one node.
    const Expression* Var(const Statement* label) {
        const Expression*& var = label_vars[label->id];
        if (!var) {
            Expression* expr = pool.CreateExpression(StatementType::Variable);
            expr->id = label->id;
            var = expr;
        }
        return var;
    }
    Statement* Set(Statement* up, const Statement* label, const Expression* value) {
        Statement* stmt = pool.Create(StatementType::SetVariable, up);
        stmt->id = label->id;
        stmt->cond = value;
        return stmt;
    }
    Statement* Goto(Statement* up, Statement* label, const Expression* cond) {
        Statement* stmt = pool.Create(StatementType::Goto, up);
        stmt->label = label;
        stmt->cond = cond;
        return stmt;
    }
    Statement* Compound(StatementType type, Statement* up, const Expression* cond) {
        Statement* stmt = pool.Create(type, up);
        stmt->cond = cond;
        return stmt;
    }

    void BuildTree(CFG& cfg) {
        std::unordered_map<const Block*, Statement*> labels;
        u32 next_id = 0;
        for (Block& block : cfg.blocks) {
            pool.Step();
            Statement* label = pool.Create(StatementType::Label, root);
            label->id = next_id++;
            root->children.push_back(*label);
            labels.emplace(&block, label);
        }
        label_vars.assign(next_id, nullptr);
        const auto label_of = [&](const Block* target, const Block& from) {
            const auto it = labels.find(target);
            ASSERT_MSG(it != labels.end(),
                       "Block at {:#x} has a conditional edge without a target block", from.begin);
            return it->second;
        };
        for (Block& block : cfg.blocks) {
            pool.Step();
            Statement* label = labels.at(&block);
            const Node next = std::next(root->children.iterator_to(*label));
            root->children.push_front(*Set(root, label, false_expr));
            root->children.insert(next, *Set(root, label, false_expr));
            Statement* code = pool.Create(StatementType::Code, root);
            code->code = &block;
            root->children.insert(next, *code);
            if (block.end_class == EndClass::Exit) {
                root->children.insert(next, *pool.Create(StatementType::Return, root));
                continue;
            }
            const Expression* true_expr = Identity(IR::Condition::True);
            const auto add_goto = [&](Statement* target, const Expression* cond) {
                Statement* stmt = Goto(root, target, cond);
                root->children.insert(next, *stmt);
                gotos.push_back(stmt);
            };
            if (block.cond == IR::Condition::True) {
                add_goto(label_of(block.branch_true, block), true_expr);
            } else if (block.cond == IR::Condition::False) {
                add_goto(label_of(block.branch_false, block), true_expr);
            } else {
                add_goto(label_of(block.branch_true, block), Identity(block.cond));
                add_goto(label_of(block.branch_false, block), true_expr);
            }
        }
    }

    // Whether `target` comes before `from` in `tree` (both are in it). Walks
    // away from `from` in both directions at once, so the cost is bounded by
    // the distance to `target` or to the nearer end, not by the list's length.
    bool ComesBefore(Tree& tree, const Statement& target, Node from) {
        Node back = from;
        Node forward = from;
        for (;; pool.Step()) {
            if (back == tree.begin()) {
                return false;
            }
            --back;
            if (&*back == &target) {
                return true;
            }
            if (forward != tree.end()) {
                ++forward;
                if (forward == tree.end()) {
                    return true;
                }
                if (&*forward == &target) {
                    return false;
                }
            }
        }
    }

    // Finds the lowest statement that holds both the goto and its label.
    // Leaves in `label_path` the way from it down to the label (the label
    // last) and returns how many statements lie between it and the goto
    // (0: the goto sits right inside it). It walks up from both at once, a
    // step on each side in turn, and stops where one walk reaches a
    // statement the other has passed: it costs what lies between the two
    // and not the depth of the tree, which can be thousands of levels.
    u32 FindMeeting(Statement* goto_stmt, Statement* label) {
        walk_mark += 2;
        const u32 label_side = walk_mark;
        const u32 goto_side = walk_mark + 1;
        label_path.clear();
        label_path.push_back(label);
        Statement* up_from_label = label;
        Statement* up_from_goto = goto_stmt->up;
        u32 goto_steps = 0;
        for (;;) {
            pool.Step();
            if (up_from_goto) {
                if (up_from_goto->walk.mark == label_side) {
                    label_path.resize(up_from_goto->walk.steps + 1);
                    break;
                }
                up_from_goto->walk.mark = goto_side;
                up_from_goto->walk.steps = goto_steps++;
                up_from_goto = up_from_goto->up;
            }
            if (up_from_label->up) {
                up_from_label = up_from_label->up;
                label_path.push_back(up_from_label);
                if (up_from_label->walk.mark == goto_side) {
                    goto_steps = up_from_label->walk.steps;
                    break;
                }
                up_from_label->walk.mark = label_side;
                up_from_label->walk.steps = static_cast<u32>(label_path.size() - 1);
            }
        }
        std::reverse(label_path.begin(), label_path.end());
        return goto_steps;
    }

    // Moving the goto outward while it and its label are indirectly related,
    // and then, when it is the deeper one, until their levels agree, leaves
    // it in the lowest statement that holds both: FindMeeting finds that one
    // at once, without counting levels. From there the goto moves inward
    // along the label's ancestors, after a lift when the label lies before
    // it. A goto deeper than its label that meets it in the label's own list
    // only moves outward (no lift: a backward jump then becomes a loop).
    void RemoveGoto(Statement* goto_stmt) {
        Statement* const label = goto_stmt->label;
        u32 outward = FindMeeting(goto_stmt, label);
        const bool deeper_than_label = outward > 0 && label_path.size() == 2;
        for (; outward > 0; --outward) {
            goto_stmt = MoveOutward(goto_stmt);
        }
        if (!deeper_than_label) {
            // label_path[at] is the goto's parent, label_path[at + 1] its
            // sibling that holds the label (or the label itself).
            std::size_t at = 0;
            Statement* const sibling = label_path[1];
            Tree& tree = goto_stmt->up->children;
            if (ComesBefore(tree, *sibling, tree.iterator_to(*goto_stmt))) {
                goto_stmt = Lift(goto_stmt, sibling);
                label_path.insert(label_path.begin() + 1, goto_stmt->up);
                at = 1;
            }
            for (; at + 2 < label_path.size(); ++at) {
                goto_stmt = MoveInward(goto_stmt, label_path[at + 1]);
            }
        }
        // Siblings now.
        Statement* const parent = goto_stmt->up;
        ASSERT(parent == label->up);
        Tree& tree = parent->children;
        const Node goto_pos = tree.iterator_to(*goto_stmt);
        const Node label_pos = tree.iterator_to(*label);
        if (std::next(goto_pos) == label_pos) {
            tree.erase(goto_pos);
            return;
        }
        const bool label_first = ComesBefore(tree, *label, goto_pos);
        if (label_first) {
            // A backward jump: the statements from the label up to the goto
            // repeat while the goto's condition holds.
            Statement* loop = Compound(StatementType::Loop, parent, goto_stmt->cond);
            loop->children.splice(loop->children.end(), tree, label_pos, goto_pos);
            for (Statement& s : loop->children) {
                s.up = loop;
                pool.Step();
            }
            tree.insert(goto_pos, *loop);
            tree.erase(goto_pos);
        } else {
            // A forward jump: the statements it skips run only when it is not taken.
            Statement* if_stmt = Compound(StatementType::If, parent, Not(goto_stmt->cond));
            if_stmt->children.splice(if_stmt->children.end(), tree, std::next(goto_pos), label_pos);
            for (Statement& s : if_stmt->children) {
                s.up = if_stmt;
                pool.Step();
            }
            tree.insert(goto_pos, *if_stmt);
            tree.erase(goto_pos);
        }
    }

    // Moves the statements from `sibling` up to the goto into a loop headed by
    // a copy of the goto, so that the goto's target lies after it.
    Statement* Lift(Statement* goto_stmt, Statement* sibling) {
        ++pool.Work().lifts;
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& tree = parent->children;
        const Node sibling_pos = tree.iterator_to(*sibling);
        const Node goto_pos = tree.iterator_to(*goto_stmt);
        for (Node it = sibling_pos; it != goto_pos; ++it) {
            pool.Step();
            if (it->type == StatementType::Break) {
                UNREACHABLE_MSG("Capturing statement with break nodes");
            }
        }
        Statement* loop = Compound(StatementType::Loop, parent, Var(label));
        loop->children.splice(loop->children.end(), tree, sibling_pos, goto_pos);
        for (Statement& s : loop->children) {
            s.up = loop;
            pool.Step();
        }
        tree.insert(goto_pos, *loop);
        Statement* new_goto = Goto(loop, label, Var(label));
        loop->children.push_front(*new_goto);
        loop->children.push_back(*Set(loop, label, goto_stmt->cond));
        tree.erase(goto_pos);
        return new_goto;
    }

    Statement* MoveOutward(Statement* goto_stmt) {
        ++pool.Work().outward_moves;
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& tree = parent->children;
        const Node goto_pos = tree.iterator_to(*goto_stmt);
        switch (parent->type) {
        case StatementType::Loop:
            tree.insert(goto_pos, *Set(parent, label, goto_stmt->cond));
            tree.insert(goto_pos, *Compound(StatementType::Break, parent, Var(label)));
            break;
        case StatementType::If: {
            tree.insert(goto_pos, *Set(parent, label, goto_stmt->cond));
            // An empty conditional would leave its body without a block.
            if (std::next(goto_pos) != tree.end()) {
                Statement* if_stmt = Compound(StatementType::If, parent, Not(Var(label)));
                if_stmt->children.splice(if_stmt->children.end(), tree, std::next(goto_pos),
                                         tree.end());
                for (Statement& s : if_stmt->children) {
                    s.up = if_stmt;
                    pool.Step();
                }
                tree.insert(goto_pos, *if_stmt);
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
        tree.erase(goto_pos);
        Statement* const grand = parent->up;
        Statement* new_goto = Goto(grand, label, Var(label));
        grand->children.insert(std::next(grand->children.iterator_to(*parent)), *new_goto);
        return new_goto;
    }

    // `sibling` is the goto's sibling that holds its label.
    Statement* MoveInward(Statement* goto_stmt, Statement* sibling) {
        ++pool.Work().inward_moves;
        Statement* const parent = goto_stmt->up;
        Statement* const label = goto_stmt->label;
        Tree& tree = parent->children;
        const Node goto_pos = tree.iterator_to(*goto_stmt);
        const Node sibling_pos = tree.iterator_to(*sibling);

        tree.insert(goto_pos, *Set(parent, label, goto_stmt->cond));
        if (std::next(goto_pos) != sibling_pos) {
            Statement* if_stmt = Compound(StatementType::If, parent, Not(Var(label)));
            if_stmt->children.splice(if_stmt->children.end(), tree, std::next(goto_pos),
                                     sibling_pos);
            for (Statement& s : if_stmt->children) {
                s.up = if_stmt;
                pool.Step();
            }
            tree.insert(goto_pos, *if_stmt);
        }
        tree.erase(goto_pos);
        switch (sibling->type) {
        case StatementType::If:
            sibling->cond = Or(Var(label), sibling->cond);
            break;
        case StatementType::Loop:
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Statement* new_goto = Goto(sibling, label, Var(label));
        sibling->children.push_front(*new_goto);
        return new_goto;
    }

    StatementPool& pool;
    Statement* root{};
    const Expression* false_expr{};
    std::vector<Statement*> gotos;
    std::vector<const Expression*> label_vars; // by label id, made when first read
    std::vector<Statement*> label_path; // from where the goto and its label meet to the label
    u32 walk_mark = 0;
};

// Walks the goto-free tree: makes IR blocks, translates the basic blocks and
// emits the syntax list.
class TranslatePass {
public:
    TranslatePass(Common::ObjectPool<IR::Inst>& inst_pool_,
                  Common::ObjectPool<IR::Block>& block_pool_, StatementPool& stmt_pool_,
                  std::span<const GcnInst> inst_list_, BlockTranslator& translator_,
                  IR::AbstractSyntaxList& syntax_list_)
        : inst_pool{inst_pool_}, block_pool{block_pool_}, stmt_pool{stmt_pool_},
          inst_list{inst_list_}, translator{translator_}, syntax_list{syntax_list_} {}

    void Run(Statement& root) {
        syntax_list.reserve(NodesAtMost(stmt_pool.Work()));
        Visit(root, nullptr, nullptr);
    }

private:
    IR::AbstractSyntaxNode& Append(IR::AbstractSyntaxNode::Type type) {
        IR::AbstractSyntaxNode& node = syntax_list.emplace_back();
        node.type = type;
        return node;
    }
    void AppendBlock(IR::Block* block) {
        Append(IR::AbstractSyntaxNode::Type::Block).data.block = block;
    }
    IR::Block* NewBlock() {
        return block_pool.Create(inst_pool);
    }

    // At most the nodes the walk appends for a tree of the statements made
    // so far: a conditional appends four (the block that holds its
    // condition, itself, its end and its merge block), a loop five, a break
    // or a return three, anything else at most the block it starts, and the
    // root's end one. The list of a large tree is sized once instead of
    // being copied as it doubles; the pages reserved beyond its end are
    // never touched.
    static std::size_t NodesAtMost(const StructureWork& made) {
        const auto count = [&](StatementType type) { return made.made[static_cast<u32>(type)]; };
        return 4 * count(StatementType::If) + 5 * count(StatementType::Loop) +
               3 * (count(StatementType::Break) + count(StatementType::Return)) +
               2 * count(StatementType::Unreachable) + count(StatementType::Code) +
               count(StatementType::SetVariable) + 1;
    }

    IR::U1 VisitExpr(IR::IREmitter& ir, const Expression& expr) {
        switch (expr.type) {
        case StatementType::Identity:
            return ir.Condition(expr.guest_cond);
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(ir, *expr.a));
        case StatementType::Or:
            return ir.LogicalOr(VisitExpr(ir, *expr.a), VisitExpr(ir, *expr.b));
        case StatementType::Variable:
            return ir.GetGotoVariable(expr.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(expr.type));
        }
    }

    IR::Block* BlockOfNode(std::size_t index) const {
        ASSERT_MSG(index < syntax_list.size(), "empty structured statement");
        return syntax_list[index].data.block;
    }

    // What an If or a Loop keeps across the walk of its children.
    struct Opened {
        IR::Block* merge;
        IR::Block* other; // If: the block before it; Loop: its continue block
        IR::Block* header;
        std::size_t node_index;
        std::size_t body_index;
    };

    // The walk recurses once for each level of nesting, so its own frame
    // holds only what it keeps across a child's walk; the work of each
    // statement is done out of line (a hostile program nests thousands deep).
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        IR::Block* current_block = nullptr;
        Tree& tree = parent.children;
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            stmt_pool.Step();
            // The next statement's node, a compound statement's first child
            // and the statement's condition are fetched while this one is
            // translated: in a large tree they are rarely in the cache. (An
            // empty list's first node is its own header, inside the
            // statement; a statement without a condition fetches nothing.)
            if (const Node next = std::next(it); next != tree.end()) {
                __builtin_prefetch(&*next);
            }
            Statement& stmt = *it;
            __builtin_prefetch(stmt.children.begin().pointed_node());
            __builtin_prefetch(stmt.cond);
            switch (stmt.type) {
            case StatementType::Label:
                break;
            case StatementType::If: {
                const Opened opened = OpenIf(stmt, current_block);
                Visit(stmt, break_block, opened.merge);
                current_block = CloseIf(stmt, opened);
                break;
            }
            case StatementType::Loop: {
                const Opened opened = OpenLoop(current_block);
                Visit(stmt, opened.merge, opened.other);
                current_block = CloseLoop(stmt, opened);
                break;
            }
            default:
                current_block = VisitSimple(stmt, current_block, break_block);
                break;
            }
        }
        if (current_block) {
            if (fallthrough_block) {
                current_block->AddBranch(fallthrough_block);
            } else {
                Append(IR::AbstractSyntaxNode::Type::Unreachable);
            }
        }
    }

    IR::Block* EnsureBlock(IR::Block* current_block) {
        if (!current_block) {
            current_block = NewBlock();
            AppendBlock(current_block);
        }
        return current_block;
    }

    // A statement without children; returns the current block after it.
    [[gnu::noinline]] IR::Block* VisitSimple(Statement& stmt, IR::Block* current_block,
                                             IR::Block* break_block) {
        switch (stmt.type) {
        case StatementType::Code: {
            current_block = EnsureBlock(current_block);
            const Block& block = *stmt.code;
            current_block->cfg_block = stmt.code;
            translator.Translate(
                current_block, block.begin,
                inst_list.subspan(block.begin_index, block.end_index - block.begin_index + 1));
            return current_block;
        }
        case StatementType::SetVariable: {
            current_block = EnsureBlock(current_block);
            IR::IREmitter ir{*current_block};
            ir.SetGotoVariable(stmt.id, VisitExpr(ir, *stmt.cond));
            return current_block;
        }
        case StatementType::Break: {
            current_block = EnsureBlock(current_block);
            IR::Block* const skip_block = NewBlock();
            IR::IREmitter ir{*current_block};
            const IR::U1 cond{ir.ConditionRef(VisitExpr(ir, *stmt.cond))};
            current_block->AddBranch(break_block);
            current_block->AddBranch(skip_block);
            IR::AbstractSyntaxNode& node = Append(IR::AbstractSyntaxNode::Type::Break);
            node.data.break_node.cond = cond;
            node.data.break_node.merge = break_block;
            node.data.break_node.skip = skip_block;
            AppendBlock(skip_block);
            return skip_block;
        }
        case StatementType::Return: {
            current_block = EnsureBlock(current_block);
            IR::Block* const return_block = NewBlock();
            IR::IREmitter{*return_block}.Epilogue();
            current_block->AddBranch(return_block);
            AppendBlock(return_block);
            Append(IR::AbstractSyntaxNode::Type::Return);
            return nullptr;
        }
        case StatementType::Unreachable:
            EnsureBlock(current_block);
            Append(IR::AbstractSyntaxNode::Type::Unreachable);
            return nullptr;
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
        }
    }

    // An If before its children: the condition read into the block before it.
    [[gnu::noinline]] Opened OpenIf(Statement& stmt, IR::Block* current_block) {
        current_block = EnsureBlock(current_block);
        IR::Block* const merge_block = NewBlock();
        IR::IREmitter ir{*current_block};
        const IR::U1 cond{ir.ConditionRef(VisitExpr(ir, *stmt.cond))};
        const std::size_t if_index = syntax_list.size();
        syntax_list.emplace_back();
        syntax_list[if_index].data.if_node.cond = cond;
        return {merge_block, current_block, nullptr, if_index, syntax_list.size()};
    }

    // An If after its children; returns its merge block.
    [[gnu::noinline]] IR::Block* CloseIf(Statement&, const Opened& opened) {
        IR::Block* const body_block = BlockOfNode(opened.body_index);
        opened.other->AddBranch(body_block);
        opened.other->AddBranch(opened.merge);
        IR::AbstractSyntaxNode& if_node = syntax_list[opened.node_index];
        if_node.type = IR::AbstractSyntaxNode::Type::If;
        if_node.data.if_node.body = body_block;
        if_node.data.if_node.merge = opened.merge;
        Append(IR::AbstractSyntaxNode::Type::EndIf).data.end_if.merge = opened.merge;
        AppendBlock(opened.merge);
        return opened.merge;
    }

    // A Loop before its children: its header, continue and merge blocks.
    [[gnu::noinline]] Opened OpenLoop(IR::Block* current_block) {
        IR::Block* const loop_header = NewBlock();
        if (current_block) {
            current_block->AddBranch(loop_header);
        }
        AppendBlock(loop_header);
        IR::Block* const continue_block = NewBlock();
        IR::Block* const merge_block = NewBlock();
        const std::size_t loop_index = syntax_list.size();
        syntax_list.emplace_back();
        return {merge_block, continue_block, loop_header, loop_index, syntax_list.size()};
    }

    // A Loop after its children: the repeat condition read into its
    // continue block; returns its merge block.
    [[gnu::noinline]] IR::Block* CloseLoop(Statement& stmt, const Opened& opened) {
        IR::Block* const continue_block = opened.other;
        IR::Block* const merge_block = opened.merge;
        IR::IREmitter ir{*continue_block};
        const IR::U1 cond{ir.ConditionRef(VisitExpr(ir, *stmt.cond))};
        IR::Block* const body_block = BlockOfNode(opened.body_index);
        opened.header->AddBranch(body_block);
        continue_block->AddBranch(opened.header);
        continue_block->AddBranch(merge_block);
        IR::AbstractSyntaxNode& loop_node = syntax_list[opened.node_index];
        loop_node.type = IR::AbstractSyntaxNode::Type::Loop;
        loop_node.data.loop.body = body_block;
        loop_node.data.loop.continue_block = continue_block;
        loop_node.data.loop.merge = merge_block;
        AppendBlock(continue_block);
        IR::AbstractSyntaxNode& repeat = Append(IR::AbstractSyntaxNode::Type::Repeat);
        repeat.data.repeat.cond = cond;
        repeat.data.repeat.loop_header = opened.header;
        repeat.data.repeat.merge = merge_block;
        AppendBlock(merge_block);
        return merge_block;
    }

    Common::ObjectPool<IR::Inst>& inst_pool;
    Common::ObjectPool<IR::Block>& block_pool;
    StatementPool& stmt_pool;
    std::span<const GcnInst> inst_list;
    BlockTranslator& translator;
    IR::AbstractSyntaxList& syntax_list;
};

// The text is written straight into the output: a large tree prints
// gigabytes, every line indented by its depth.
void ExprText(const Expression& expr, std::string& out) {
    const auto put = std::back_inserter(out);
    switch (expr.type) {
    case StatementType::Identity:
        fmt::format_to(put, "{}", expr.guest_cond);
        break;
    case StatementType::Not:
        out += "Not(";
        ExprText(*expr.a, out);
        out += ')';
        break;
    case StatementType::Or:
        out += "Or(";
        ExprText(*expr.a, out);
        out += ", ";
        ExprText(*expr.b, out);
        out += ')';
        break;
    case StatementType::Variable:
        fmt::format_to(put, "Var(L{})", expr.id);
        break;
    default:
        fmt::format_to(put, "<statement type {}>", static_cast<u32>(expr.type));
        break;
    }
}

void TreeText(const Statement& parent, u32 depth, std::string& out) {
    const auto put = std::back_inserter(out);
    for (const Statement& stmt : parent.children) {
        out.append(2 * depth, ' ');
        switch (stmt.type) {
        case StatementType::Code:
            fmt::format_to(put, "Code {:#x}\n", stmt.code->begin);
            break;
        case StatementType::Goto:
            fmt::format_to(put, "Goto L{} if ", stmt.label->id);
            ExprText(*stmt.cond, out);
            out += '\n';
            break;
        case StatementType::Label:
            fmt::format_to(put, "L{}:\n", stmt.id);
            break;
        case StatementType::If:
        case StatementType::Loop:
            out += stmt.type == StatementType::If ? "If " : "Loop ";
            ExprText(*stmt.cond, out);
            out += " {\n";
            TreeText(stmt, depth + 1, out);
            out.append(2 * depth, ' ');
            out += "}\n";
            break;
        case StatementType::Break:
            out += "Break if ";
            ExprText(*stmt.cond, out);
            out += '\n';
            break;
        case StatementType::Return:
            out += "Return\n";
            break;
        case StatementType::Unreachable:
            out += "Unreachable\n";
            break;
        case StatementType::SetVariable:
            fmt::format_to(put, "Set L{} = ", stmt.id);
            ExprText(*stmt.cond, out);
            out += '\n';
            break;
        default:
            fmt::format_to(put, "<statement type {}>\n", static_cast<u32>(stmt.type));
            break;
        }
    }
}

} // namespace

IR::AbstractSyntaxList BuildASL(Common::ObjectPool<IR::Inst>& inst_pool,
                                Common::ObjectPool<IR::Block>& block_pool, CFG& cfg, Info& info,
                                BlockTranslator& translator, StructureWork* work) {
    StructureWork counted;
    StatementPool stmt_pool{work ? *work : counted};
    std::optional<GotoPass> structured;
    {
        // The structure follows from the code alone.
        const Common::RefusalScope code_only{Common::RefusalKind::Code};
        structured.emplace(cfg, stmt_pool);
    }
    GotoPass& goto_pass = *structured;
    IR::AbstractSyntaxList syntax_list;
    TranslatePass translate_pass{inst_pool,     block_pool, stmt_pool,
                                 cfg.inst_list, translator, syntax_list};
    translate_pass.Run(goto_pass.Root());
    ASSERT_MSG(!syntax_list.empty(), "Shader translation produced no code");
    translator.EmitPrologue(syntax_list.front().data.block);
    {
        // Instructions the translator refused (each named in its Error
        // line): their encodings have no translation, whatever the data.
        const Common::RefusalScope code_only{Common::RefusalKind::Code};
        ASSERT_MSG(!info.translation_failed, "Shader translation has failed");
    }
    return syntax_list;
}

std::string DumpStructuredTree(CFG& cfg) {
    StructureWork work;
    StatementPool stmt_pool{work};
    GotoPass goto_pass{cfg, stmt_pool};
    std::string text;
    TreeText(goto_pass.Root(), 0, text);
    return text;
}

StructureWork RemoveGotos(CFG& cfg) {
    StructureWork work;
    StatementPool stmt_pool{work};
    GotoPass goto_pass{cfg, stmt_pool};
    return work;
}

} // namespace Shader::Gcn
