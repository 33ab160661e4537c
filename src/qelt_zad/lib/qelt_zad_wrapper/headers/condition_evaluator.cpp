/*
 * Evaluates two small expression languages with Python's numbers: conditions, which end as a truth
 * value, and macro values, which end as text. A condition is split into tokens, parsed by
 * ConditionParser into a tree of nodes, and walked by evaluate. A macro value goes through
 * ValueParser into a list of products, which evaluate_macro_value subtracts from left to right. A
 * condition that fails is reported through a flag, while a macro value that fails raises a Python
 * exception. Limits on bit length and on nesting keep hostile or accidental sizes from costing
 * unbounded memory or stack. Both paths create and use Python objects, so the caller must hold the
 * GIL.
 */
#include "headers/condition_evaluator.hpp"
#include "runtime/python.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::headers {
namespace {

// Thrown for anything the condition evaluator does not accept; the caller
// turns it into "true".
struct Failure {};

// A newline is not a blank: it makes a condition fail, and in a macro value outside a string it is
// a syntax error.
bool is_blank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\f';
}
bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
bool is_hex_digit(char32_t c) {
    return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
bool is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_ascii_word(char32_t c) {
    return is_ascii_letter(c) || is_digit(c) || c == U'_';
}

std::string ascii(std::u32string_view text) {
    return std::string(text.begin(), text.end());
}

// Takes digits without their prefix. The callers pass base 16, 8 or 2, and the interpreter's digit
// limit does not apply to bases that are powers of two; decimal text goes through
// long_from_decimal.
py::object long_from(std::u32string_view digits, int base) {
    std::string narrow = ascii(digits);
    PyObject* value = PyLong_FromString(narrow.c_str(), nullptr, base);
    if (!value) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// Anything but an integer counts as 0 bits, so floats and strings pass the size checks built on
// this. The sign is ignored: -8 has 4 bits, like 8.
Py_ssize_t bit_length(py::handle value) {
    if (!PyLong_Check(value.ptr())) {
        return 0;
    }
    auto bits =
        py::reinterpret_steal<py::object>(PyObject_CallMethod(value.ptr(), "bit_length", nullptr));
    if (!bits) {
        throw py::error_already_set();
    }
    Py_ssize_t count = PyLong_AsSsize_t(bits.ptr());
    if (count < 0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return count;
}

// ---------------------------------------------------------------------------
// Decimal text and integers, converted here rather than by the interpreter,
// whose conversions refuse long texts past a process-wide digit limit
// (sys.set_int_max_str_digits): a value within the bit bounds must not
// depend on that setting.

// An unsigned magnitude in base 2^32, least significant limb first.
using Limbs = std::vector<uint32_t>;

// The largest power of ten below 2^32, so a nine-digit chunk or a remainder fits in one limb.
constexpr uint32_t decimal_chunk = 1000000000; // 10^9, nine digits per limb step

// Multiplies the number in place and adds to it. The 64-bit product cannot overflow: (2^32-1)^2
// plus a carry of at most 2^32-1 stays below 2^64. A limb is appended just for a nonzero carry, so
// the top limb stays nonzero, which the bit count in long_from_decimal relies on. Example:
// {3000000000} times 10 plus 5 is 30000000005, stored as {4230196229, 6}.
void multiply_add(Limbs& limbs, uint32_t factor, uint32_t addend) {
    uint64_t carry = addend;
    for (uint32_t& limb : limbs) {
        uint64_t product = uint64_t{limb} * factor + carry;
        limb = static_cast<uint32_t>(product);
        carry = product >> 32;
    }
    if (carry) {
        limbs.push_back(static_cast<uint32_t>(carry));
    }
}

// The integer that ASCII decimal `digits` spell, leading zeros allowed, or
// an empty object when it has more than `bits_max` bits.
py::object long_from_decimal(std::u32string_view digits, Py_ssize_t bits_max) {
    size_t first = digits.find_first_not_of(U'0');
    if (first == std::u32string_view::npos) {
        return py::int_(0);
    }
    // From here the first digit is nonzero, so the first chunk is too and limbs cannot stay empty;
    // limbs.back() below depends on that.
    digits.remove_prefix(first);
    // Every digit after the first adds more than three bits, so a longer
    // text is past the bound whatever its digits; spare the conversion.
    if ((digits.size() - 1) * 3 > static_cast<size_t>(bits_max)) {
        return {};
    }
    Limbs limbs;
    limbs.reserve(digits.size() / 9 + 1);
    // Chunks are taken from the left and the last may be short, so the scale follows its length:
    // "12345678901" is 123456789, then times 100 plus 1.
    for (size_t i = 0; i < digits.size(); i += 9) {
        size_t count = std::min<size_t>(9, digits.size() - i);
        uint32_t chunk = 0;
        uint32_t scale = 1;
        for (size_t k = 0; k < count; ++k) {
            chunk = chunk * 10 + static_cast<uint32_t>(digits[i + k] - U'0');
            scale *= 10;
        }
        multiply_add(limbs, scale, chunk);
    }
    // Limbs below the top count in full. 2^32 is held as {0, 1} and gives 32 + 1 = 33 bits.
    auto bits = static_cast<Py_ssize_t>((limbs.size() - 1) * 32 + std::bit_width(limbs.back()));
    if (bits > bits_max) {
        return {};
    }
    // Bytes are picked out by shifting, so the little-endian order given to from_bytes does not
    // depend on the host.
    std::string bytes(limbs.size() * 4, '\0');
    for (size_t i = 0; i < limbs.size(); ++i) {
        for (size_t b = 0; b < 4; ++b) {
            bytes[i * 4 + b] = static_cast<char>(limbs[i] >> (8 * b));
        }
    }
    auto long_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    return long_type.attr("from_bytes")(py::bytes(bytes), "little");
}

// The decimal text of an integer, with a leading "-" when negative.
std::string decimal_text(py::handle value) {
    bool negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1;
    auto magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(value.ptr()));
    if (!magnitude) {
        throw py::error_already_set();
    }
    Py_ssize_t bits = bit_length(magnitude);
    // Zero would produce no limbs and therefore no chunks, and chunks.back() needs at least one.
    if (bits == 0) {
        return "0";
    }
    // Rounds up to whole bytes: 9 bits take 2. The magnitude is not negative, so to_bytes needs no
    // room for a sign.
    size_t byte_count = static_cast<size_t>(bits + 7) / 8;
    py::bytes packed = magnitude.attr("to_bytes")(byte_count, "little");
    std::string_view bytes = packed;
    Limbs limbs((byte_count + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i) {
        limbs[i / 4] |= uint32_t{static_cast<unsigned char>(bytes[i])} << (8 * (i % 4));
    }
    // Nine digits at a time, least significant first.
    std::vector<uint32_t> chunks;
    // Each pass is a long division of the whole number by 10^9, from the top limb down; the
    // remainder is the next chunk and the quotient replaces the number. Dropping zero top limbs is
    // what ends the loop.
    while (!limbs.empty()) {
        uint64_t remainder = 0;
        for (size_t i = limbs.size(); i-- > 0;) {
            // The remainder is below 10^9, so the quotient of this 64-bit value fits back into 32
            // bits.
            uint64_t current = (remainder << 32) | limbs[i];
            limbs[i] = static_cast<uint32_t>(current / decimal_chunk);
            remainder = current % decimal_chunk;
        }
        chunks.push_back(static_cast<uint32_t>(remainder));
        while (!limbs.empty() && limbs.back() == 0) {
            limbs.pop_back();
        }
    }
    std::string text = negative ? "-" : "";
    text += std::to_string(chunks.back());
    for (size_t i = chunks.size() - 1; i-- > 0;) {
        // Chunks below the top need their leading zeros back: 5000000007 gives the chunks 7 and 5,
        // and without padding would read "57".
        std::string part = std::to_string(chunks[i]);
        text.append(9 - part.size(), '0');
        text += part;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Conditions

enum class Tok {
    number,
    // The logical operators are spelled as words. `&&` and `||` come out as two single-character
    // tokens each, which the parser then refuses.
    kw_and,
    kw_or,
    kw_not,
    plus,
    minus,
    star,
    slash,
    percent,
    shl,
    shr,
    amp,
    pipe,
    caret,
    tilde,
    lt,
    gt,
    le,
    ge,
    eq,
    ne,
    lparen,
    rparen,
    end,
};

struct Token {
    Tok kind;
    py::object value; // for numbers
};

// The whole text is tokenized before parsing starts, so an unacceptable character fails the
// condition even in an operand that evaluation would have skipped.
std::vector<Token> tokenize_condition(std::u32string_view text) {
    std::vector<Token> tokens;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char32_t c = text[i];
        if (is_blank(c)) {
            ++i;
            continue;
        }
        if (is_digit(c)) {
            size_t start = i;
            py::object value;
            if (c == U'0' && i + 1 < n && (text[i + 1] == U'x' || text[i + 1] == U'X')) {
                i += 2;
                size_t digits = i;
                while (i < n && is_hex_digit(text[i])) {
                    ++i;
                }
                // `0x` with no digit after it fails.
                if (i == digits) {
                    throw Failure{};
                }
                value = long_from(text.substr(digits, i - digits), 16);
            } else {
                while (i < n && is_digit(text[i])) {
                    ++i;
                }
                std::u32string_view digits = text.substr(start, i - start);
                // `0` and `00` pass, `010` does not: C reads it as 8, a plain decimal reading
                // would give 10.
                if (digits.size() > 1 && digits[0] == U'0' &&
                    digits.find_first_not_of(U'0') != std::u32string_view::npos) {
                    throw Failure{}; // no C octal
                }
                value = long_from_decimal(digits, condition_bits_max);
                if (!value) {
                    throw Failure{};
                }
            }
            // Scanning stops after `10` in `10L` and after `0` in `0b1`. Without this check a
            // literal could also run into a word, and `1and 2` would pass as `1 and 2`.
            if (i < n && (is_ascii_word(text[i]) || text[i] == U'.' || text[i] > 0x7f)) {
                throw Failure{}; // suffixes, fractions, other prefixes
            }
            // Decimal literals were measured during conversion; this is the check that bounds
            // hexadecimal ones.
            if (bit_length(value) > condition_bits_max) {
                throw Failure{};
            }
            tokens.push_back({Tok::number, std::move(value)});
            continue;
        }
        if (is_ascii_letter(c) || c == U'_') {
            size_t start = i;
            while (i < n && is_ascii_word(text[i])) {
                ++i;
            }
            if (i < n && text[i] > 0x7f) {
                throw Failure{};
            }
            std::u32string_view word = text.substr(start, i - start);
            if (word == U"and") {
                tokens.push_back({Tok::kw_and, {}});
            } else if (word == U"or") {
                tokens.push_back({Tok::kw_or, {}});
            } else if (word == U"not") {
                tokens.push_back({Tok::kw_not, {}});
            } else {
                // A name still present in the text, `defined` included, makes the condition fail;
                // it is not taken as 0 the way a C preprocessor would.
                throw Failure{};
            }
            continue;
        }
        // At the end of the text the lookahead is 0, which matches no operator. The two-character
        // forms are tried first, so `<<` is not read as two `<`.
        char32_t next = i + 1 < n ? text[i + 1] : 0;
        auto two = [&](Tok kind) {
            tokens.push_back({kind, {}});
            i += 2;
        };
        auto one = [&](Tok kind) {
            tokens.push_back({kind, {}});
            i += 1;
        };
        switch (c) {
        case U'<':
            if (next == U'<') {
                two(Tok::shl);
            } else if (next == U'=') {
                two(Tok::le);
            } else {
                one(Tok::lt);
            }
            break;
        case U'>':
            if (next == U'>') {
                two(Tok::shr);
            } else if (next == U'=') {
                two(Tok::ge);
            } else {
                one(Tok::gt);
            }
            break;
        case U'=':
            if (next != U'=') {
                throw Failure{};
            }
            two(Tok::eq);
            break;
        case U'!':
            if (next != U'=') {
                throw Failure{};
            }
            two(Tok::ne);
            break;
        case U'+':
            one(Tok::plus);
            break;
        case U'-':
            one(Tok::minus);
            break;
        case U'*':
            one(Tok::star);
            break;
        case U'/':
            one(Tok::slash);
            break;
        case U'%':
            one(Tok::percent);
            break;
        case U'&':
            one(Tok::amp);
            break;
        case U'|':
            one(Tok::pipe);
            break;
        case U'^':
            one(Tok::caret);
            break;
        case U'~':
            one(Tok::tilde);
            break;
        case U'(':
            one(Tok::lparen);
            break;
        case U')':
            one(Tok::rparen);
            break;
        default:
            throw Failure{};
        }
    }
    // The closing token lets the parser peek without a bounds check. It advances only past a token
    // of another kind that it has just recognised, so it cannot step beyond this one.
    tokens.push_back({Tok::end, {}});
    return tokens;
}

struct Node {
    enum class Kind { number, logic_or, logic_and, logic_not, compare, binary, unary } kind;
    py::object value; // number
    // One operand for logic_not and unary, none for a number, and at least two for the other
    // kinds, since a lone operand is passed up without a node around it.
    std::vector<std::unique_ptr<Node>> operands;
    // One between each two operands; logic_not and unary: the run of prefix
    // operators before the one operand, outermost first.
    std::vector<Tok> ops;
};

using NodePtr = std::unique_ptr<Node>;

NodePtr make_node(Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    return node;
}

// Recursive descent over the grammar, loosest binding first.
class ConditionParser {
  public:
    explicit ConditionParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // The text must be one expression to its end: `1 2` leaves a token over and fails.
    NodePtr parse() {
        NodePtr root = or_expr();
        if (peek() != Tok::end) {
            throw Failure{};
        }
        return root;
    }

  private:
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;

    // Counts the parentheses open at this point, for as long as each pair is being parsed. They
    // are the one way the grammar recurses into itself, so this limit also bounds the depth of the
    // tree, and with it the recursion of evaluate and of the nodes' destruction.
    struct Nest {
        explicit Nest(int& depth) : depth_(depth) {
            if (++depth_ > condition_depth_max) {
                throw Failure{};
            }
        }
        ~Nest() { --depth_; }
        int& depth_;
    };

    Tok peek() const { return tokens_[pos_].kind; }
    Token& take() { return tokens_[pos_++]; }

    // Collects a run of the same logical operator into one node: `1 or 0 or 2` becomes a logic_or
    // with three operands. No operators are stored, as the kind already tells which one it is.
    NodePtr chain(Node::Kind kind, Tok op, NodePtr (ConditionParser::*next)()) {
        NodePtr first = (this->*next)();
        if (peek() != op) {
            return first;
        }
        NodePtr node = make_node(kind);
        node->operands.push_back(std::move(first));
        while (peek() == op) {
            ++pos_;
            node->operands.push_back((this->*next)());
        }
        return node;
    }

    NodePtr or_expr() {
        return chain(Node::Kind::logic_or, Tok::kw_or, &ConditionParser::and_expr);
    }
    NodePtr and_expr() {
        return chain(Node::Kind::logic_and, Tok::kw_and, &ConditionParser::not_expr);
    }

    // A run of prefix operators is collected in a loop and kept in one node,
    // so its length costs no recursion depth.
    template <typename Accept>
    NodePtr prefixed(Node::Kind kind, Accept accept, NodePtr (ConditionParser::*next)()) {
        std::vector<Tok> ops;
        while (accept(peek())) {
            ops.push_back(take().kind);
        }
        NodePtr operand = (this->*next)();
        if (ops.empty()) {
            return operand;
        }
        NodePtr node = make_node(kind);
        node->ops = std::move(ops);
        node->operands.push_back(std::move(operand));
        return node;
    }

    // `not` binds looser than a comparison, as in Python: `not 1 == 2` is `not (1 == 2)`. C's `!`
    // would bind to the 1 alone.
    NodePtr not_expr() {
        return prefixed(
            Node::Kind::logic_not, [](Tok t) { return t == Tok::kw_not; },
            &ConditionParser::comparison);
    }

    static bool is_comparison(Tok t) {
        return t == Tok::lt || t == Tok::gt || t == Tok::le || t == Tok::ge || t == Tok::eq ||
               t == Tok::ne;
    }

    NodePtr comparison() {
        // The bitwise operators bind tighter than comparisons, again as in Python: `1 & 2 == 2`
        // compares 0 with 2 and is false, while C would compute `1 & (2 == 2)`.
        NodePtr first = bit_or();
        if (!is_comparison(peek())) {
            return first;
        }
        NodePtr node = make_node(Node::Kind::compare);
        node->operands.push_back(std::move(first));
        // Comparisons are kept as a chain, not nested, so that evaluate can give them Python's
        // meaning: `3 > 2 > 1` holds, where C would compare 1 > 1.
        while (is_comparison(peek())) {
            node->ops.push_back(take().kind);
            node->operands.push_back(bit_or());
        }
        return node;
    }

    // Operands joined by operators of one level, kept flat and applied left
    // to right, so a long sum costs no recursion depth.
    template <typename Accept>
    NodePtr left_assoc(Accept accept, NodePtr (ConditionParser::*next)()) {
        NodePtr first = (this->*next)();
        if (!accept(peek())) {
            return first;
        }
        // ops[i] stands between operands[i] and operands[i + 1]: `7 - 2 - 1` holds 7, 2, 1 with
        // two minus operators.
        NodePtr node = make_node(Node::Kind::binary);
        node->operands.push_back(std::move(first));
        while (accept(peek())) {
            node->ops.push_back(take().kind);
            node->operands.push_back((this->*next)());
        }
        return node;
    }

    // Precedence from here to product rests on which method each level names as the next tighter
    // one; reordering these references changes how expressions group.
    NodePtr bit_or() {
        return left_assoc([](Tok t) { return t == Tok::pipe; }, &ConditionParser::bit_xor);
    }
    NodePtr bit_xor() {
        return left_assoc([](Tok t) { return t == Tok::caret; }, &ConditionParser::bit_and);
    }
    NodePtr bit_and() {
        return left_assoc([](Tok t) { return t == Tok::amp; }, &ConditionParser::shift);
    }
    NodePtr shift() {
        return left_assoc([](Tok t) { return t == Tok::shl || t == Tok::shr; },
                          &ConditionParser::sum);
    }
    NodePtr sum() {
        return left_assoc([](Tok t) { return t == Tok::plus || t == Tok::minus; },
                          &ConditionParser::product);
    }
    NodePtr product() {
        return left_assoc(
            [](Tok t) { return t == Tok::star || t == Tok::slash || t == Tok::percent; },
            &ConditionParser::unary);
    }

    // Signs and `~` bind tighter than the binary operators, so `2 * -3` parses without
    // parentheses. `2 * not 1` fails, because `not` is accepted only at its own, looser level.
    NodePtr unary() {
        return prefixed(
            Node::Kind::unary,
            [](Tok t) { return t == Tok::plus || t == Tok::minus || t == Tok::tilde; },
            &ConditionParser::primary);
    }

    NodePtr primary() {
        if (peek() == Tok::number) {
            NodePtr node = make_node(Node::Kind::number);
            node->value = take().value;
            return node;
        }
        if (peek() == Tok::lparen) {
            Nest nest(depth_);
            ++pos_;
            // Parentheses restart at the loosest level, so any expression may stand inside; they
            // leave no node of their own.
            NodePtr inner = or_expr();
            if (peek() != Tok::rparen) {
                throw Failure{};
            }
            ++pos_;
            return inner;
        }
        // Reached where an operand is due and none follows, as after `1 +` or in `()`.
        throw Failure{};
    }
};

// Python's number operations give exactly the semantics wanted (unbounded
// integers, correctly rounded true division, floored remainder, exact mixed
// comparisons); any error they raise is an evaluation failure.
py::object checked(PyObject* result) {
    if (!result) {
        // The Python error is cleared before the C++ exception leaves, since a pending one would
        // confuse later calls into the interpreter.
        PyErr_Clear();
        throw Failure{};
    }
    return py::reinterpret_steal<py::object>(result);
}

bool is_zero(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        PyErr_Clear();
        throw Failure{};
    }
    return truth == 0;
}

// Division yields a float even when it comes out even, so `(4 / 2) & 1` fails here.
void require_integer(py::handle value) {
    if (!PyLong_Check(value.ptr())) {
        throw Failure{};
    }
}

py::object bounded(py::object value) {
    if (bit_length(value) > condition_bits_max) {
        throw Failure{};
    }
    return value;
}

py::object evaluate(const Node& node);

py::object evaluate_binary(Tok op, py::handle a, py::handle b) {
    switch (op) {
    case Tok::plus:
        return bounded(checked(PyNumber_Add(a.ptr(), b.ptr())));
    case Tok::minus:
        return bounded(checked(PyNumber_Subtract(a.ptr(), b.ptr())));
    case Tok::star:
        // A product has as many bits as its factors together, or one fewer: 7 * 7 = 49 has 6 bits,
        // 4 * 4 = 16 has 5. A sum above the limit plus one is therefore too large for certain and
        // is refused before multiplying; bounded settles the borderline case on the result.
        if (bit_length(a) + bit_length(b) > condition_bits_max + 1) {
            throw Failure{};
        }
        return bounded(checked(PyNumber_Multiply(a.ptr(), b.ptr())));
    case Tok::slash:
        // This is true division: `7 / 2` is 3.5, not C's 3. Division by zero raises in Python and
        // so becomes a failure.
        return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    case Tok::percent:
        // The result takes the sign of the divisor: `-7 % 3` is 2, where C gives -1.
        return checked(PyNumber_Remainder(a.ptr(), b.ptr()));
    case Tok::shl: {
        require_integer(a);
        require_integer(b);
        if (PyObject_RichCompareBool(b.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
            throw Failure{};
        }
        // Shifting zero adds no bits, so it is exempt from the size check.
        if (!is_zero(a)) {
            // Check the size before the shift is computed.
            int overflow = 0;
            long long count = PyLong_AsLongLongAndOverflow(b.ptr(), &overflow);
            // The count is compared on its own before it is added, so the sum cannot overflow. The
            // sum is exact: `1 << 10` has 1 + 10 = 11 bits.
            if (overflow || count > condition_bits_max ||
                bit_length(a) + count > condition_bits_max) {
                throw Failure{};
            }
        }
        return bounded(checked(PyNumber_Lshift(a.ptr(), b.ptr())));
    }
    // A right shift does not enlarge its operand, so no bound is needed. A negative count raises
    // in Python and becomes a failure.
    case Tok::shr:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_Rshift(a.ptr(), b.ptr()));
    case Tok::amp:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_And(a.ptr(), b.ptr()));
    case Tok::pipe:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_Or(a.ptr(), b.ptr()));
    case Tok::caret:
        require_integer(a);
        require_integer(b);
        return checked(PyNumber_Xor(a.ptr(), b.ptr()));
    default:
        throw Failure{};
    }
}

int compare_op(Tok op) {
    switch (op) {
    case Tok::lt:
        return Py_LT;
    case Tok::gt:
        return Py_GT;
    case Tok::le:
        return Py_LE;
    case Tok::ge:
        return Py_GE;
    case Tok::eq:
        return Py_EQ;
    // The parser stores just the six comparison tokens in a compare node, so what remains here is
    // `!=`.
    default:
        return Py_NE;
    }
}

py::object evaluate(const Node& node) {
    switch (node.kind) {
    case Node::Kind::number:
        return node.value;
    case Node::Kind::logic_or: {
        py::object value;
        // Gives the deciding operand itself, as Python does: `0 or 3` is 3. Operands after it are
        // not evaluated, so `1 or 1 / 0` does not fail.
        for (const auto& operand : node.operands) {
            value = evaluate(*operand);
            if (!is_zero(value)) {
                return value;
            }
        }
        return value;
    }
    case Node::Kind::logic_and: {
        py::object value;
        // The first zero operand is the result, and the rest stay unevaluated: `0 and 1 / 0` is 0.
        for (const auto& operand : node.operands) {
            value = evaluate(*operand);
            if (is_zero(value)) {
                return value;
            }
        }
        return value;
    }
    case Node::Kind::logic_not: {
        py::object value = evaluate(*node.operands[0]);
        // Each `not` flips the value and makes it 0 or 1: `not not 5` goes from 5 to 0 to 1.
        for (size_t count = node.ops.size(); count > 0; --count) {
            value = py::int_(is_zero(value) ? 1 : 0);
        }
        return value;
    }
    case Node::Kind::compare: {
        py::object left = evaluate(*node.operands[0]);
        // Each operand is evaluated once and then serves as the left side of the next comparison.
        // The first one that does not hold ends the chain, so in `1 > 2 > 1 / 0` the division is
        // not reached.
        for (size_t i = 0; i < node.ops.size(); ++i) {
            py::object right = evaluate(*node.operands[i + 1]);
            int holds = PyObject_RichCompareBool(left.ptr(), right.ptr(), compare_op(node.ops[i]));
            if (holds < 0) {
                PyErr_Clear();
                throw Failure{};
            }
            if (!holds) {
                return py::int_(0);
            }
            left = std::move(right);
        }
        return py::int_(1);
    }
    case Node::Kind::binary: {
        py::object value = evaluate(*node.operands[0]);
        // Folding from the left gives `7 - 2 - 1` as 5, then 4.
        for (size_t i = 0; i < node.ops.size(); ++i) {
            value = evaluate_binary(node.ops[i], value, evaluate(*node.operands[i + 1]));
        }
        return value;
    }
    case Node::Kind::unary: {
        // The innermost operator applies first.
        py::object value = evaluate(*node.operands[0]);
        // For `-~1` the operators are stored as minus, tilde; walking backwards inverts 1 to -2
        // and then negates it to 2.
        for (size_t i = node.ops.size(); i-- > 0;) {
            switch (node.ops[i]) {
            case Tok::plus:
                value = checked(PyNumber_Positive(value.ptr()));
                break;
            case Tok::minus:
                value = checked(PyNumber_Negative(value.ptr()));
                break;
            default:
                require_integer(value);
                // Inverting can add a bit, as ~7 is -8 and goes from 3 bits to 4, so the result is
                // measured again. Plus and minus leave the bit length as it was.
                value = bounded(checked(PyNumber_Invert(value.ptr())));
                break;
            }
        }
        return value;
    }
    }
    throw Failure{};
}

// ---------------------------------------------------------------------------
// Macro values

[[noreturn]] void value_error(PyObject* type, const std::string& message) {
    // Raises whichever exception type it is given, by setting the Python error and then throwing
    // the C++ object that picks it up.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void syntax_error(std::u32string_view text) {
    value_error(PyExc_SyntaxError, "invalid macro value: " + ascii(text));
}

struct ValueOperand {
    enum class Kind { number, string, name } kind;
    py::object value; // number or string contents
    // A name is accepted by the grammar but has no value: value_of raises NameError once
    // evaluation reaches it.
    std::string name; // for names
};

struct ValueTerm {
    int negations = 0;
    ValueOperand operand;
};

// expression: product ('-' product)*; product: term ('*' term)*
struct ValueExpr {
    // The first product is the starting value and the others are subtracted from it in turn:
    // `2*3-4` is held as {{2, 3}, {4}}.
    std::vector<std::vector<ValueTerm>> products;
};

class ValueParser {
  public:
    explicit ValueParser(std::u32string_view text) : text_(text) {}

    // Parsing finishes before anything is computed, so a syntax error late in the text comes ahead
    // of a NameError for an earlier name. Operators other than `-` and `*` are left over and end
    // as syntax errors.
    ValueExpr parse() {
        ValueExpr expr;
        expr.products.push_back(product());
        skip_blanks();
        // The first minus after a product subtracts, and further ones belong to the next term:
        // `1--2` is 1 minus -2, which is 3.
        while (at(U'-')) {
            ++pos_;
            expr.products.push_back(product());
            skip_blanks();
        }
        if (pos_ != text_.size()) {
            syntax_error(text_);
        }
        return expr;
    }

  private:
    std::u32string_view text_;
    size_t pos_ = 0;

    // False at the end of the text, so loops that test it need no bounds check of their own.
    bool at(char32_t c) const { return pos_ < text_.size() && text_[pos_] == c; }
    void skip_blanks() {
        while (pos_ < text_.size() && is_blank(text_[pos_])) {
            ++pos_;
        }
    }

    std::vector<ValueTerm> product() {
        std::vector<ValueTerm> terms;
        terms.push_back(term());
        skip_blanks();
        while (at(U'*')) {
            ++pos_;
            terms.push_back(term());
            skip_blanks();
        }
        return terms;
    }

    ValueTerm term() {
        ValueTerm t;
        skip_blanks();
        while (at(U'-')) {
            ++t.negations;
            ++pos_;
            skip_blanks();
        }
        t.operand = operand();
        return t;
    }

    ValueOperand operand() {
        if (pos_ >= text_.size()) {
            syntax_error(text_);
        }
        char32_t c = text_[pos_];
        if (c == U'"') {
            std::u32string contents;
            // Adjacent literals are joined as in C: `"ab" "cd"` gives abcd. The contents are taken
            // as written up to the next quote, and a backslash has no special meaning.
            while (at(U'"')) {
                size_t close = text_.find(U'"', pos_ + 1);
                if (close == std::u32string_view::npos) {
                    syntax_error(text_);
                }
                contents += text_.substr(pos_ + 1, close - pos_ - 1);
                pos_ = close + 1;
                skip_blanks();
            }
            auto value = py::reinterpret_steal<py::object>(PyUnicode_FromKindAndData(
                PyUnicode_4BYTE_KIND, contents.data(), static_cast<Py_ssize_t>(contents.size())));
            if (!value) {
                throw py::error_already_set();
            }
            return {ValueOperand::Kind::string, value, {}};
        }
        // A leading point counts as a number when a digit follows, so `.5` is accepted and a lone
        // `.` is a syntax error.
        if (is_digit(c) || (c == U'.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
            return number();
        }
        if (is_ascii_letter(c) || c == U'_') {
            size_t start = pos_;
            while (pos_ < text_.size() && is_ascii_word(text_[pos_])) {
                ++pos_;
            }
            return {ValueOperand::Kind::name, {}, ascii(text_.substr(start, pos_ - start))};
        }
        syntax_error(text_);
    }

    // Returns the first position at or after i whose character is not accepted. A result equal to
    // i means there were no digits, which callers check where at least one is required.
    size_t digits_from(size_t i, bool (*accept)(char32_t)) const {
        while (i < text_.size() && accept(text_[i])) {
            ++i;
        }
        return i;
    }

    ValueOperand number() {
        size_t start = pos_;
        char32_t prefix = pos_ + 1 < text_.size() ? text_[pos_ + 1] : 0;
        py::object value;
        if (text_[pos_] == U'0' && (prefix == U'x' || prefix == U'X' || prefix == U'o' ||
                                    prefix == U'O' || prefix == U'b' || prefix == U'B')) {
            int base = (prefix == U'x' || prefix == U'X')   ? 16
                       : (prefix == U'o' || prefix == U'O') ? 8
                                                            : 2;
            // The unary plus turns each lambda into a plain function pointer, giving the branches
            // of the conditional a common type.
            bool (*accept)(char32_t) = base == 16 ? is_hex_digit
                                       : base == 8
                                           ? +[](char32_t c) { return c >= U'0' && c <= U'7'; }
                                           : +[](char32_t c) { return c == U'0' || c == U'1'; };
            size_t end = digits_from(pos_ + 2, accept);
            if (end == pos_ + 2) {
                syntax_error(text_);
            }
            value = long_from(text_.substr(pos_ + 2, end - pos_ - 2), base);
            // Scanning stops at the first digit outside the base, so in `0b102` the 2 is left for
            // the check after the literal to refuse.
            pos_ = end;
        } else {
            size_t int_end = digits_from(pos_, is_digit);
            size_t end = int_end;
            bool real = false;
            if (end < text_.size() && text_[end] == U'.') {
                real = true;
                end = digits_from(end + 1, is_digit);
            }
            // An exponent makes the number a float even without a point: `1e5` is 100000.0. An `e`
            // with no digits after it is a syntax error.
            if (end < text_.size() && (text_[end] == U'e' || text_[end] == U'E')) {
                size_t exponent = end + 1;
                if (exponent < text_.size() && text_[exponent] == U'-') {
                    ++exponent;
                }
                size_t exponent_end = digits_from(exponent, is_digit);
                if (exponent_end == exponent) {
                    syntax_error(text_);
                }
                real = true;
                end = exponent_end;
            }
            std::u32string_view literal = text_.substr(start, end - start);
            if (real) {
                py::str literal_text(ascii(literal));
                value = py::reinterpret_steal<py::object>(PyFloat_FromString(literal_text.ptr()));
                if (!value) {
                    throw py::error_already_set();
                }
            } else {
                // The octal check applies to integers alone: `010` is refused and `00` is 0, but
                // `010.5` was already read as the float 10.5.
                if (literal.size() > 1 && literal[0] == U'0' &&
                    literal.find_first_not_of(U'0') != std::u32string_view::npos) {
                    syntax_error(text_); // a C octal literal
                }
                value = long_from_decimal(literal, macro_value_bits_max);
                if (!value) {
                    value_error(PyExc_OverflowError, "macro value too large");
                }
            }
            pos_ = end;
        }
        // Refuses `10L`, `1.2.3` and `1"a"`. A following minus or star passes, as it continues the
        // expression.
        if (pos_ < text_.size() &&
            (is_ascii_word(text_[pos_]) || text_[pos_] == U'.' || text_[pos_] == U'"')) {
            syntax_error(text_); // a C suffix, or a literal run into another
        }
        // Decimal integers were bounded during conversion and floats count as 0 bits, so this
        // matters for the prefixed bases.
        if (bit_length(value) > macro_value_bits_max) {
            value_error(PyExc_OverflowError, "macro value too large");
        }
        return {ValueOperand::Kind::number, value, {}};
    }
};

py::object value_of(const ValueOperand& operand) {
    if (operand.kind == ValueOperand::Kind::name) {
        value_error(PyExc_NameError, "name '" + operand.name + "' is not defined");
    }
    return operand.value;
}

// Python would repeat a string when multiplying it by an integer, so strings are refused by hand
// before each operator; a string can only be a whole value.
void require_number(py::handle value, const char* op) {
    if (PyUnicode_Check(value.ptr())) {
        value_error(PyExc_TypeError,
                    std::string("bad operand type for '") + op + "' in a macro value: 'str'");
    }
}

// Takes ownership of the new reference. Unlike checked, it lets Python's own error travel to the
// caller, so the reason for a failure is kept.
py::object value_checked(PyObject* result) {
    if (!result) {
        throw py::error_already_set();
    }
    auto value = py::reinterpret_steal<py::object>(result);
    if (bit_length(value) > macro_value_bits_max) {
        value_error(PyExc_OverflowError, "macro value too large");
    }
    return value;
}

py::object evaluate_term(const ValueTerm& term) {
    py::object value = value_of(term.operand);
    // Negations are applied one by one, so `- -5` becomes -5 and then 5, and even a single one
    // before a string is a TypeError.
    for (int i = 0; i < term.negations; ++i) {
        require_number(value, "-");
        value = value_checked(PyNumber_Negative(value.ptr()));
    }
    return value;
}

py::object evaluate_product(const std::vector<ValueTerm>& terms) {
    py::object value = evaluate_term(terms[0]);
    for (size_t i = 1; i < terms.size(); ++i) {
        py::object factor = evaluate_term(terms[i]);
        require_number(value, "*");
        require_number(factor, "*");
        // The same test before multiplying as in evaluate_binary: the factors' bits may exceed the
        // limit by one, since the product can be one bit shorter than their sum.
        if (bit_length(value) + bit_length(factor) > macro_value_bits_max + 1) {
            value_error(PyExc_OverflowError, "macro value too large");
        }
        value = value_checked(PyNumber_Multiply(value.ptr(), factor.ptr()));
    }
    return value;
}

} // namespace

std::u32string to_u32(py::handle text) {
    // The copy belongs to this function and comes from Python's memory allocator, so it must go
    // back through PyMem_Free. One element per code point is what lets the parsers index the text
    // directly.
    Py_UCS4* buffer = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buffer) {
        throw py::error_already_set();
    }
    std::u32string result(reinterpret_cast<char32_t*>(buffer),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buffer);
    return result;
}

// The result has meaning only when ok is set to true; on failure it is false whatever the text
// said. Neither a Failure nor a Python error leaves this function, so the caller must look at ok
// to tell a false condition from one that could not be evaluated.
bool evaluate_condition(std::u32string_view text, bool& ok) {
    try {
        ConditionParser parser(tokenize_condition(text));
        NodePtr root = parser.parse();
        bool truth = !is_zero(evaluate(*root));
        ok = true;
        return truth;
    } catch (Failure&) {
        ok = false;
        return false;
    } catch (py::error_already_set&) {
        // Only reached through a Python error in literal conversion.
        ok = false;
        return false;
    }
}

// Computes the value and returns it as text, so `2*3-1` gives "5". Errors of syntax, names, types
// and size reach the caller as Python exceptions.
py::str evaluate_macro_value(std::u32string_view text) {
    ValueExpr expr = ValueParser(text).parse();
    py::object value = evaluate_product(expr.products[0]);
    for (size_t i = 1; i < expr.products.size(); ++i) {
        py::object subtrahend = evaluate_product(expr.products[i]);
        require_number(value, "-");
        require_number(subtrahend, "-");
        value = value_checked(PyNumber_Subtract(value.ptr(), subtrahend.ptr()));
    }
    // A string arrives here only when no operator touched it, and its contents are returned
    // without quotes.
    if (PyUnicode_Check(value.ptr())) {
        return py::reinterpret_borrow<py::str>(value);
    }
    if (PyLong_Check(value.ptr())) {
        // str() on a long integer could run into the interpreter's digit limit, so the digits are
        // produced here.
        return py::str(decimal_text(value));
    }
    // A float as its shortest round-trip repr (inf, 1e-05, 1.5).
    return py::str(value);
}

} // namespace qz::headers
